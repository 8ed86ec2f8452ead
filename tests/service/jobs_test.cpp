// The background job scheduler on a manual clock, and the local-time rule of
// the daily job across daylight-saving changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "service/jobs.h"
#include "support/localTime.h"
#include "support/eventually.h"

namespace qp::service {
namespace {
using namespace std::chrono_literals;

// Time passes on both clocks; set_wall() moves the wall clock alone, as a
// person or time sync setting the clock does.
class ManualClock final : public JobClock {
public:
    explicit ManualClock(SysTime t) : t_(t) {}
    SysTime now() const override {
        std::lock_guard lk(mu_);
        return t_;
    }
    SteadyTime steady_now() const override {
        std::lock_guard lk(mu_);
        return steady_;
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard lk(mu_);
        t_ += d;
        steady_ += d;
    }
    void set_wall(SysTime t) {
        std::lock_guard lk(mu_);
        t_ = t;
    }

private:
    mutable std::mutex mu_;
    SysTime t_;
    SteadyTime steady_{std::chrono::hours(1000)};
};

// Runs a test body in a given time zone and puts the old one back.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
    return test::eventually(cond, timeout);
}

TEST(NextLocalTimeOfDay, FollowsTheWallClockAcrossDaylightSaving) {
    ZoneGuard tz("Europe/Berlin");
    const struct {
        const char* name;
        SysTime after;
        SysTime expected;
        std::chrono::minutes gap;
    } cases[] = {
        {"same evening", test::local_time(2026, 12, 14, 22, 0), test::local_time(2026, 12, 14, 23, 0), 60min},
        {"exactly at 23:00 goes to the next day", test::local_time(2026, 12, 14, 23, 0), test::local_time(2026, 12, 15, 23, 0), 24h},
        {"clocks go forward overnight", test::local_time(2026, 3, 28, 23, 30), test::local_time(2026, 3, 29, 23, 0), 22h + 30min},
        {"clocks go back overnight", test::local_time(2026, 10, 24, 23, 30), test::local_time(2026, 10, 25, 23, 0), 24h + 30min},
        {"end of year", test::local_time(2026, 12, 31, 23, 59), test::local_time(2027, 1, 1, 23, 0), 23h + 1min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SysTime got = next_local_time_of_day(c.after, 23, 0);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::minutes>(got - c.after), c.gap);
    }
}

struct Counters {
    std::atomic<int> cleanup{0}, sweep{0}, update{0};
};

class SchedulerTest : public ::testing::Test {
protected:
    ZoneGuard tz{"Europe/Berlin"};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(test::local_time(2026, 12, 14, 22, 58, 30));
    Counters n;
    JobScheduler scheduler{clock, 3};

    void SetUp() override {
        BackgroundJobFunctions f;
        f.cleanup_temp_files = [this] { ++n.cleanup; };
        f.sweep = [this] { ++n.sweep; };
        f.update_check = [this] { ++n.update; };
        add_background_jobs(scheduler, f);
    }
    // Moves the clock and waits until every run it made due has ended.
    void step(std::chrono::milliseconds d) {
        clock->advance(d);
        scheduler.wake();
        ASSERT_TRUE(scheduler.wait_idle());
    }
};

TEST_F(SchedulerTest, CleanupAtOnceAndEveryMinuteSweepEveryThreeSeconds) {
    const SysTime t0 = clock->now();
    scheduler.start();
    ASSERT_TRUE(scheduler.wait_idle());
    EXPECT_EQ(n.cleanup, 1);
    EXPECT_EQ(n.sweep, 0);  // the sweep's first run is one interval after start
    EXPECT_EQ(scheduler.next_run_time("close_wechat_work_windows"), t0 + 3s);
    EXPECT_EQ(scheduler.next_run_time("periodic_temp_file_cleanup"), t0 + 60s);

    for (int i = 1; i <= 20; ++i) {
        step(1s);
        step(1s);
        EXPECT_EQ(n.sweep, i - 1) << "sweep ran early at step " << i;
        step(1s);
        ASSERT_EQ(n.sweep, i) << "step " << i;
    }
    EXPECT_EQ(n.cleanup, 2);  // at t0 + 60 s
    EXPECT_EQ(scheduler.next_run_time("periodic_temp_file_cleanup"), t0 + 120s);
}

TEST_F(SchedulerTest, UpdateCheckRunsDailyAtTwentyThree) {
    scheduler.start();
    EXPECT_EQ(scheduler.next_run_time("auto_check_update"), test::local_time(2026, 12, 14, 23, 0));
    step(89s);  // 22:59:59
    EXPECT_EQ(n.update, 0);
    step(1s);  // 23:00:00
    EXPECT_EQ(n.update, 1);
    EXPECT_EQ(scheduler.next_run_time("auto_check_update"), test::local_time(2026, 12, 15, 23, 0));
    step(std::chrono::hours(24));
    EXPECT_EQ(n.update, 2);  // a whole day passed at once: one run, not several
}

// The clock set back or forward: the interval jobs keep their pace, and the
// daily job runs once, at the first 23:00 the new wall clock reaches.
TEST_F(SchedulerTest, AClockSetBackOrForwardKeepsIntervalJobsAndRunsTheDailyJobOnceAtTwentyThree) {
    const struct {
        const char* name;
        SysTime set_to;          // at 22:58:30 the clock is set to this
        std::chrono::seconds until_23;  // from there to the next 23:00
    } cases[] = {
        {"one hour back", test::local_time(2026, 12, 14, 21, 58, 30), 3690s},
        {"one day back", test::local_time(2026, 12, 13, 22, 58, 30), 90s},
        {"an hour forward past 23:00", test::local_time(2026, 12, 14, 23, 58, 30), 23 * 3600s + 90s},
        {"a day forward", test::local_time(2026, 12, 15, 22, 58, 30), 90s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>(test::local_time(2026, 12, 14, 22, 58, 30));
        Counters runs;
        JobScheduler s(clock, 3);
        BackgroundJobFunctions f;
        f.cleanup_temp_files = [&] { ++runs.cleanup; };
        f.sweep = [&] { ++runs.sweep; };
        f.update_check = [&] { ++runs.update; };
        add_background_jobs(s, f);
        const auto step = [&](std::chrono::milliseconds d) {
            clock->advance(d);
            s.wake();
            ASSERT_TRUE(s.wait_idle());
        };
        s.start();
        ASSERT_TRUE(s.wait_idle());
        ASSERT_EQ(runs.cleanup, 1);
        clock->set_wall(c.set_to);
        s.wake();
        ASSERT_TRUE(s.wait_idle());
        // 300 s in steps of 1 s: a sweep every third, a cleanup each minute.
        for (int i = 1; i <= 100; ++i) {
            for (int second = 0; second < 3; ++second) step(1s);
            ASSERT_EQ(runs.sweep, i) << "sweep " << i;
        }
        EXPECT_EQ(runs.cleanup, 6);
        const int expected_update = c.until_23 <= 300s ? 1 : 0;
        EXPECT_EQ(runs.update, expected_update) << "no run for the jump itself";
        if (c.until_23 > 300s) {
            step(std::chrono::duration_cast<std::chrono::milliseconds>(c.until_23 - 300s - 1s));
            EXPECT_EQ(runs.update, 0) << "a second before 23:00";
            step(1s);
        }
        EXPECT_EQ(runs.update, 1);
        s.stop();
    }
}

TEST(JobScheduler, MissedRunsAreNotMadeUpAndAJobNeverOverlapsItself) {
    auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
    JobScheduler s(clock, 3);
    std::atomic<int> started{0}, finished{0};
    std::atomic<bool> release{false};
    s.add_interval_job("slow", [&] {
        ++started;
        while (!release) std::this_thread::sleep_for(1ms);
        ++finished;
    }, 3s, clock->now());
    std::atomic<int> other{0};
    s.add_interval_job("other", [&] { ++other; }, 3s);
    struct ReleaseAtExit {
        std::atomic<bool>& release;
        ~ReleaseAtExit() { release = true; }  // a failed assertion must not leave stop() joining a spinning job
    } release_at_exit{release};
    s.start();
    ASSERT_TRUE(eventually([&] { return started == 1; }));  // its run is posted; wait until it began
    for (int i = 0; i < 3; ++i) {
        clock->advance(3s);
        s.wake();
        ASSERT_TRUE(s.wait_idle(10s, "slow"));
        ASSERT_EQ(other, i + 1);  // others still run
    }
    EXPECT_EQ(started, 1);  // the busy job skipped its due runs
    release = true;
    ASSERT_TRUE(s.wait_idle());
    ASSERT_EQ(finished, 1);
    clock->advance(30s);  // ten intervals missed at once
    s.wake();
    ASSERT_TRUE(s.wait_idle());
    EXPECT_EQ(started, 2);
}

TEST(JobScheduler, AnEscapingErrorKeepsTheJobOnItsSchedule) {
    auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
    JobScheduler s(clock, 2);
    std::atomic<int> runs{0};
    s.add_interval_job("throws", [&] {
        ++runs;
        throw std::runtime_error("EnumWindows failed");
    }, 3s);
    s.start();
    for (int i = 1; i <= 3; ++i) {
        clock->advance(3s);
        s.wake();
        ASSERT_TRUE(s.wait_idle());
        ASSERT_EQ(runs, i);
    }
}

TEST(JobScheduler, RealClockRunsAShortIntervalJob) {
    JobScheduler s;  // the system clock and real Asio timers
    std::atomic<int> runs{0};
    s.add_interval_job("fast", [&] { ++runs; }, 20ms, std::chrono::system_clock::now());
    s.start();
    EXPECT_TRUE(eventually([&] { return runs >= 3; }));
}

}  // namespace
}  // namespace qp::service
