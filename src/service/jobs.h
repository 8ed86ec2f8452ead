// Background jobs: a small scheduler on Asio timers, and the jobs the service
// runs on a clock (temporary-file cleanup, failure-window sweep, daily update
// check) plus the one-off update check after start-up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qp::service {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// Where the scheduler reads the time: the wall clock (daily jobs) and the
// steady clock (interval jobs, which a clock set back or forward must not
// stop or hurry). Tests move a manual clock by hand and call
// JobScheduler::wake() after each move.
class JobClock {
public:
    virtual ~JobClock() = default;
    virtual SysTime now() const = 0;
    virtual SteadyTime steady_now() const = 0;
};
std::shared_ptr<JobClock> system_job_clock();

// The first local hh:mm strictly after `after`, read in the process's time
// zone. Days that begin or end daylight saving time are 23 or 25 hours long;
// this follows the wall clock, not a fixed 24 hours.
SysTime next_local_time_of_day(SysTime after, int hour, int minute);

// Runs jobs on a few worker threads. A job that is due while its previous run
// is still going skips that run; missed runs are not made up (one run, then
// the schedule goes on from now). Errors escaping a job are dropped: the
// scheduler's own logging is silenced. Interval jobs count on the steady
// clock. When the wall clock jumps (set back or forward, by more than a few
// seconds against the steady clock), a daily job is not run for the jump:
// it runs once at its next time of day after it.
class JobScheduler {
public:
    explicit JobScheduler(std::shared_ptr<JobClock> clock = system_job_clock(), unsigned workers = 3);
    ~JobScheduler();
    JobScheduler(const JobScheduler&) = delete;
    JobScheduler& operator=(const JobScheduler&) = delete;

    // Every `every`; first at `first_run` when given, else one interval after
    // the scheduler starts.
    void add_interval_job(std::string name, std::function<void()> fn, std::chrono::milliseconds every,
                          std::optional<SysTime> first_run = std::nullopt);
    // Every day at hour:minute local time; first at the next such time.
    void add_daily_job(std::string name, std::function<void()> fn, int hour, int minute);

    void start();
    // Looks at the clock again now (after a manual clock was moved).
    void wake();
    // Waits until the scheduler has nothing to do: every look at the clock
    // asked for is done and no job is running but `except_job`, when named
    // (tests, after moving a manual clock). False when `timeout` passed first
    // or the scheduler is stopped.
    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10), const std::string& except_job = {});
    // Stops the timers and joins the workers (tests; the service never stops it).
    void stop();

    std::optional<SysTime> next_run_time(const std::string& name) const;
    SysTime now() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The update job: ask the update server, and hand a found address to the
// self-update with the service's clean-up. Never throws.
void auto_check_update_task();

// Main sequence steps 12 and 13: create the scheduler, add its three jobs,
// start it, then start the one-off update check on a thread of its own.
// Throws when the scheduler cannot be set up (a start-up failure).
void start_background_jobs();

// Used by the background jobs; replaceable for tests of the wiring.
struct BackgroundJobFunctions {
    std::function<void()> cleanup_temp_files;
    std::function<void()> sweep;
    std::function<void()> update_check;
};
BackgroundJobFunctions default_job_functions();
// Adds the three jobs in their order to `scheduler`, the cleanup's first run
// at the scheduler clock's now.
void add_background_jobs(JobScheduler& scheduler, const BackgroundJobFunctions& fns);

}  // namespace qp::service
