#include "service/timeText.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/host.h"

namespace qp::service {

std::string format_local_time(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    const std::tm tm = platform::local_time(tt);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string format_duration(std::chrono::microseconds d) {
    // Negative durations follow the usual rule: days absorb the sign and the
    // rest is always a positive time of day.
    constexpr long long us_per_day = 86'400'000'000LL;
    long long total = d.count();
    long long days = total / us_per_day;
    long long rest = total % us_per_day;
    if (rest < 0) { rest += us_per_day; --days; }
    const long long us = rest % 1'000'000;
    const long long secs = rest / 1'000'000;
    std::string out;
    if (days != 0) out = fmt::format("{} day{}, ", days, (days == 1 || days == -1) ? "" : "s");
    out += fmt::format("{}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);
    if (us != 0) out += fmt::format(".{:06}", us);
    return out;
}

}  // namespace qp::service
