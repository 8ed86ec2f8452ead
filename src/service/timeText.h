// Time as the service shows it: instants as "%Y-%m-%d %H:%M:%S" in local time,
// durations as "H:MM:SS[.ffffff]", led by "N day, " / "N days, " from one day on.
#pragma once

#include <chrono>
#include <string>

namespace qp::service {

std::string format_local_time(std::chrono::system_clock::time_point t);
std::string format_duration(std::chrono::microseconds d);

}  // namespace qp::service
