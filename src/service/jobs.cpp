#include "service/jobs.h"
#include "service/alerts.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <spdlog/details/os.h>

#include "capture/browserProfile.h"
#include "delivery/tempFileRegistry.h"
#include "logging/logConfig.h"
#include "logging/shortenForLog.h"
#include "service/globalResources.h"
#include "service/press.h"
#include "update/update.h"
#include "wecom/closeQywxFail.h"

namespace qp::service {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

class SystemJobClock final : public JobClock {
public:
    SysTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};

// Longest the scheduler sleeps without looking at the clock again, so that a
// changed wall clock (or a computer waking up) is noticed within a minute.
constexpr auto MAX_WAIT = 60s;
// A change of the wall clock against the steady clock larger than this is a
// jump (a clock set by hand or by time sync), not drift.
constexpr auto JUMP_TOLERANCE = 5s;

}  // namespace

std::shared_ptr<JobClock> system_job_clock() { return std::make_shared<SystemJobClock>(); }

SysTime next_local_time_of_day(SysTime after, int hour, int minute) {
    const std::time_t t = std::chrono::system_clock::to_time_t(after);
    const std::tm day = spdlog::details::os::localtime(t);
    for (int add = 0; add < 3; ++add) {
        std::tm want = day;
        want.tm_mday += add;
        want.tm_hour = hour;
        want.tm_min = minute;
        want.tm_sec = 0;
        want.tm_isdst = -1;  // let the zone rules decide for that day
        const std::time_t c = std::mktime(&want);
        if (c == static_cast<std::time_t>(-1)) continue;
        const SysTime cand = std::chrono::system_clock::from_time_t(c);
        if (cand > after) return cand;
    }
    throw std::runtime_error("无法计算下一次运行时间");
}

struct JobScheduler::Impl {
    struct Job {
        std::string name;
        std::function<void()> fn;
        bool daily = false;
        std::chrono::milliseconds every{0};
        int hour = 0, minute = 0;
        std::optional<SysTime> first_run;
        SysTime next_wall{};    // daily jobs
        SteadyTime next_steady{};  // interval jobs
        bool running = false;
    };

    std::shared_ptr<JobClock> clock;
    unsigned workers;
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
    asio::steady_timer timer{ioc};
    mutable std::mutex mu;
    // Handlers posted and not yet finished (looks at the clock, job runs);
    // zero is idle. Guarded by mu.
    int busy = 0;
    std::condition_variable idle_cv;
    std::vector<std::shared_ptr<Job>> jobs;
    std::vector<std::thread> threads;
    bool started = false;
    bool stopped = false;
    // Wall time minus steady time at the last look: a change beyond the
    // tolerance is a jump of the wall clock.
    std::optional<SysTime::duration> wall_offset;

    static SysTime::duration offset_of(SysTime wall, SteadyTime steady) {
        return wall.time_since_epoch() - std::chrono::duration_cast<SysTime::duration>(steady.time_since_epoch());
    }

    void schedule_first(Job& j, SysTime wall, SteadyTime steady) {
        if (j.daily)
            j.next_wall = next_local_time_of_day(wall, j.hour, j.minute);
        else
            j.next_steady = j.first_run ? steady + std::chrono::duration_cast<SteadyTime::duration>(*j.first_run - wall)
                                        : steady + j.every;
    }

    void advance(Job& j, SysTime wall, SteadyTime steady) {
        if (j.daily) {
            j.next_wall = next_local_time_of_day(wall, j.hour, j.minute);
            return;
        }
        const auto step = std::chrono::duration_cast<SteadyTime::duration>(j.every);
        j.next_steady += step;
        if (j.next_steady <= steady) {
            const auto behind = (steady - j.next_steady) / step + 1;
            j.next_steady += behind * step;
        }
    }

    // How long from now until the job is due (zero or less: due).
    static SteadyTime::duration until_due(const Job& j, SysTime wall, SteadyTime steady) {
        if (j.daily) return std::chrono::duration_cast<SteadyTime::duration>(j.next_wall - wall);
        return j.next_steady - steady;
    }

    void run_job(const std::shared_ptr<Job>& j) {
        try {
            j->fn();
        } catch (...) {
            // The scheduler's own logging is silenced: nothing is written.
        }
        std::lock_guard lk(mu);
        j->running = false;
        finished_one_locked();
    }

    void finished_one_locked() {
        --busy;
        idle_cv.notify_all();  // a waiter may allow one job to stay running
    }
    void finished_one() {
        std::lock_guard lk(mu);
        finished_one_locked();
    }

    // Runs what is due and sets the timer for the next job.
    void evaluate() {
        std::lock_guard lk(mu);
        if (stopped) return;
        const SysTime wall = clock->now();
        const SteadyTime steady = clock->steady_now();
        const auto offset = offset_of(wall, steady);
        if (wall_offset && (offset - *wall_offset > JUMP_TOLERANCE || *wall_offset - offset > JUMP_TOLERANCE)) {
            // The wall clock was set: daily jobs go to their next time of day
            // from the new time, without a run for the jump itself.
            for (auto& j : jobs)
                if (j->daily) j->next_wall = next_local_time_of_day(wall, j->hour, j->minute);
        }
        wall_offset = offset;
        auto wait = std::chrono::duration_cast<SteadyTime::duration>(MAX_WAIT);
        for (auto& j : jobs) {
            if (until_due(*j, wall, steady) <= SteadyTime::duration::zero()) {
                if (!j->running) {
                    j->running = true;
                    ++busy;
                    asio::post(ioc, [this, j] { run_job(j); });
                }
                advance(*j, wall, steady);
            }
            wait = std::min(wait, until_due(*j, wall, steady));
        }
        timer.expires_after(wait);
        timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            {
                std::lock_guard lk(mu);
                ++busy;
            }
            evaluate();
            finished_one();
        });
    }

    std::optional<SysTime> wall_time_of(const Job& j) const {
        if (j.daily) return j.next_wall;
        return clock->now() + std::chrono::duration_cast<SysTime::duration>(j.next_steady - clock->steady_now());
    }
};

JobScheduler::JobScheduler(std::shared_ptr<JobClock> clock, unsigned workers) : impl_(std::make_unique<Impl>()) {
    impl_->clock = clock ? std::move(clock) : system_job_clock();
    impl_->workers = workers == 0 ? 1 : workers;
}

JobScheduler::~JobScheduler() { stop(); }

void JobScheduler::add_interval_job(std::string name, std::function<void()> fn, std::chrono::milliseconds every,
                                    std::optional<SysTime> first_run) {
    if (every <= 0ms) throw std::invalid_argument("任务间隔必须大于零: " + name);
    auto j = std::make_shared<Impl::Job>();
    j->name = std::move(name);
    j->fn = std::move(fn);
    j->every = every;
    j->first_run = first_run;
    std::lock_guard lk(impl_->mu);
    if (impl_->started) impl_->schedule_first(*j, impl_->clock->now(), impl_->clock->steady_now());
    impl_->jobs.push_back(std::move(j));
}

void JobScheduler::add_daily_job(std::string name, std::function<void()> fn, int hour, int minute) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) throw std::invalid_argument("时间无效: " + name);
    auto j = std::make_shared<Impl::Job>();
    j->name = std::move(name);
    j->fn = std::move(fn);
    j->daily = true;
    j->hour = hour;
    j->minute = minute;
    std::lock_guard lk(impl_->mu);
    if (impl_->started) impl_->schedule_first(*j, impl_->clock->now(), impl_->clock->steady_now());
    impl_->jobs.push_back(std::move(j));
}

void JobScheduler::start() {
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->started) return;
        impl_->started = true;
        const SysTime wall = impl_->clock->now();
        const SteadyTime steady = impl_->clock->steady_now();
        for (auto& j : impl_->jobs) impl_->schedule_first(*j, wall, steady);
        for (unsigned i = 0; i < impl_->workers; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
    }
    wake();
}

void JobScheduler::wake() {
    {
        std::lock_guard lk(impl_->mu);
        ++impl_->busy;
    }
    asio::post(impl_->ioc, [this] {
        impl_->evaluate();
        impl_->finished_one();
    });
}

bool JobScheduler::wait_idle(std::chrono::milliseconds timeout, const std::string& except_job) {
    std::unique_lock lk(impl_->mu);
    const auto idle = [&] {
        int allowed = 0;
        for (const auto& j : impl_->jobs)
            if (j->running && !except_job.empty() && j->name == except_job) ++allowed;
        return impl_->stopped || impl_->busy == allowed;
    };
    return impl_->idle_cv.wait_for(lk, timeout, idle) && !impl_->stopped;
}

void JobScheduler::stop() {
    if (!impl_) return;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    impl_->idle_cv.notify_all();
    impl_->guard.reset();
    impl_->ioc.stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
}

std::optional<SysTime> JobScheduler::next_run_time(const std::string& name) const {
    std::lock_guard lk(impl_->mu);
    for (const auto& j : impl_->jobs)
        if (j->name == name && impl_->started) return impl_->wall_time_of(*j);
    return std::nullopt;
}

SysTime JobScheduler::now() const { return impl_->clock->now(); }

void auto_check_update_task() {
    try {
        if (update::host().update_url.empty()) {
            // A build and a settings file without an update address: nothing
            // to ask, said once per run rather than an error at every check.
            static std::atomic<bool> told{false};
            if (!told.exchange(true)) log::info("未配置更新地址（设置文件 quillpost.ini 的 update_url），跳过自动检查更新");
            return;
        }
        const auto url = update::check_for_updates(CURRENT_VERSION);
        if (url && !url->empty()) {
            log::info("触发自动更新，下载地址: " + logging::shorten_for_log(*url));
            update::update_program(*url, cleanup_resources);
        }
    } catch (const std::exception& e) {
        log::error(std::string("自动检查更新任务执行失败: ") + e.what());
    } catch (...) {
        log::error("自动检查更新任务执行失败: 未知错误");
    }
}

BackgroundJobFunctions default_job_functions() {
    BackgroundJobFunctions f;
    f.cleanup_temp_files = [] {
        delivery::_perform_cleanup();
        // What the service itself left elsewhere: interrupted updates'
        // folders, browser profiles that could not be removed at once.
        update::remove_leftovers();
        capture::remove_stale_profiles();
    };
    f.sweep = [] { wecom::close_wechat_work_windows(); };
    f.update_check = auto_check_update_task;
    return f;
}

void add_background_jobs(JobScheduler& scheduler, const BackgroundJobFunctions& fns) {
    scheduler.add_interval_job("periodic_temp_file_cleanup", fns.cleanup_temp_files, 60s, scheduler.now());
    scheduler.add_interval_job("close_wechat_work_windows", fns.sweep, 3s);
    scheduler.add_daily_job("auto_check_update", fns.update_check, 23, 0);
}

void start_background_jobs() {
    // Lives as long as the process; the exit ends its threads.
    static JobScheduler* scheduler = nullptr;
    if (!scheduler) {
        auto s = std::make_unique<JobScheduler>();
        add_background_jobs(*s, default_job_functions());
        JobScheduler* jobs = s.get();
        configure_alerts([jobs](std::function<void()> check, std::chrono::milliseconds every) {
            jobs->add_interval_job("alerts", std::move(check), every);
        });
        s->start();
        scheduler = s.release();
    }
    log::info("程序启动，执行首次自动检查更新...");
    std::thread(auto_check_update_task).detach();
}

}  // namespace qp::service
