#include <gtest/gtest.h>

#include <chrono>

#include "service/timeText.h"

using namespace std::chrono;
using qp::service::format_duration;

TEST(DurationText, MatchesTheStandardDurationForm) {
    struct Case {
        microseconds d;
        const char* text;
    };
    const Case cases[] = {
        {seconds(0), "0:00:00"},
        {seconds(3) + microseconds(123456), "0:00:03.123456"},
        {minutes(5) + seconds(12) + microseconds(345678), "0:05:12.345678"},
        {hours(10) + minutes(1), "10:01:00"},
        {hours(23) + minutes(59) + seconds(59) + microseconds(999999), "23:59:59.999999"},
        {hours(24), "1 day, 0:00:00"},
        {hours(26) + minutes(3) + seconds(4) + microseconds(5), "1 day, 2:03:04.000005"},
        {hours(48) + microseconds(1), "2 days, 0:00:00.000001"},
        {hours(24 * 400) + seconds(1), "400 days, 0:00:01"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
}

TEST(DurationText, NegativeDurationsKeepAPositiveTimeOfDay) {
    // A clock set back makes the uptime negative; the text stays well formed.
    EXPECT_EQ(format_duration(-seconds(1)), "-1 day, 23:59:59");
}

TEST(LocalTimeText, UsesSecondsAndNoFraction) {
    const std::string t = qp::service::format_local_time(system_clock::now());
    ASSERT_EQ(t.size(), 19u) << t;
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], ' ');
    EXPECT_EQ(t[13], ':');
}
