// A wall-clock time in the machine's time zone (daylight saving decided by
// the zone), for tests that put clocks at given local times.
#pragma once

#include <chrono>
#include <ctime>

namespace qp::test {

inline std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s = 0, int us = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(us);
}

}  // namespace qp::test
