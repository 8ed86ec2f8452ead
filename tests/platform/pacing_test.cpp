// The wait the events pace is built on, in process on a fast-forwarded clock.
#include <gtest/gtest.h>

#include "platform/pace.h"
#include "platform/sleeper.h"

namespace qp::platform {
namespace {
using std::chrono::milliseconds;

TEST(WaitForEvent, ReturnsWhenTheEventComesAndGivesUpAtItsLimit) {
    set_fast_sleep(true);
    struct Case {
        const char* name;
        int ready_at_question;  // 0: never
        milliseconds limit;
        bool result;
        milliseconds waited;
    };
    const Case cases[] = {
        {"already there: no wait at all", 1, milliseconds(2500), true, milliseconds(0)},
        {"comes on the fourth question", 4, milliseconds(2500), true, milliseconds(15)},
        {"never comes: exactly its limit", 0, milliseconds(2300), false, milliseconds(2300)},
        {"comes too late", 1000, milliseconds(100), false, milliseconds(100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int questions = 0;
        const auto before = paused_total();
        EXPECT_EQ(wait_for_event(c.limit, [&] { return ++questions == c.ready_at_question; }), c.result);
        EXPECT_EQ(paused_total() - before, c.waited);
    }
    EXPECT_EQ(event_limit(0.5), milliseconds(2500));
    EXPECT_EQ(event_limit(0.3), milliseconds(2300));
}

TEST(WaitForEvent, AnErrorOfTheQuestionReachesTheCaller) {
    set_fast_sleep(true);
    EXPECT_THROW(wait_for_event(milliseconds(100), []() -> bool { throw std::runtime_error("gone"); }),
                 std::runtime_error);
}

TEST(PaceSetting, OnlyTheTwoNamesAreKnown) {
    EXPECT_EQ(parse_pace("fixed"), Pace::fixed);
    EXPECT_EQ(parse_pace("events"), Pace::events);
    for (const char* odd : {"", "Events", "fast", "events "}) EXPECT_FALSE(parse_pace(odd).has_value()) << odd;
    EXPECT_STREQ(pace_name(Pace::events), "events");
    EXPECT_STREQ(pace_name(Pace::fixed), "fixed");
}

}  // namespace
}  // namespace qp::platform
