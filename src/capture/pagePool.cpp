#include "capture/pagePool.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <algorithm>

#include <boost/asio/detached.hpp>

#include "capture/bidiDriver.h"
#include "capture/cdpDriver.h"
#include "logging/logConfig.h"
#include "platform/browserProcess.h"
#include "platform/desktop.h"
#include "platform/presence.h"
#include "platform/host.h"
#include "platform/settings.h"

namespace qp::capture {
namespace {

std::string what(const std::exception_ptr& e) { return logging::exception_text(e, "unknown error"); }

const char* const kRetired = "页面池已被替换（浏览器已重新启动），请重试";

std::string join_ids(const std::vector<int>& ids) {
    std::string s = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + std::to_string(ids[i]);
    return s + "]";
}

LaunchSettings settings_for(const std::filesystem::path& exe, const BrowserConfig& cfg) {
    LaunchSettings launch;
    launch.executable = exe;
    launch.args = cfg.args;
    launch.headless = cfg.headless;
    launch.limit = Millis(cfg.timeout);
    return launch;
}

// Tries each location in turn; the last failure is the one reported.
template <class Launch>
awaitable<BrowserPtr> first_that_starts(std::vector<std::filesystem::path> where, const BrowserConfig& cfg,
                                        const std::string& missing, Launch launch) {
    if (where.empty()) throw DriverError(missing);
    std::exception_ptr last;
    for (const auto& exe : where) {
        try {
            co_return co_await launch(settings_for(exe, cfg));
        } catch (...) {
            last = std::current_exception();
        }
    }
    std::rethrow_exception(last);
}

}  // namespace

platform::ProcessSlot<std::string>& browser_executable_slot() {
    static platform::ProcessSlot<std::string> slot("the browser setting", std::string());
    return slot;
}

BrowserLaunchers default_launchers() {
    BrowserLaunchers l;
    l.edge = [](const BrowserConfig& cfg) -> awaitable<BrowserPtr> {
        co_return co_await first_that_starts(platform::browser_locations(platform::BrowserFamily::Edge), cfg,
                                             "找不到 Microsoft Edge 浏览器", launch_chromium);
    };
    l.chromium = [](const BrowserConfig& cfg) -> awaitable<BrowserPtr> {
        // The `browser` setting names the executable of this step when set.
        std::vector<std::filesystem::path> where;
        const std::string chosen = browser_executable_slot().get();
        if (!chosen.empty()) where.push_back(platform::path_from_utf8(chosen));
        else where = platform::browser_locations(platform::BrowserFamily::Chromium);
        co_return co_await first_that_starts(where, cfg, "找不到 Chromium 浏览器", launch_chromium);
    };
    l.firefox = [](const BrowserConfig& cfg) -> awaitable<BrowserPtr> {
        co_return co_await first_that_starts(platform::browser_locations(platform::BrowserFamily::Firefox), cfg,
                                             "找不到 Firefox 浏览器", launch_firefox);
    };
    return l;
}

PagePool::PagePool(BrowserConfig bc, PagePoolConfig pc, BrowserLaunchers launchers)
    : browser_config(std::move(bc)), pool_config(pc), launchers_(std::move(launchers)) {}

PagePool::~PagePool() = default;

std::vector<int> PagePool::queued_ids() const {
    if (!page_queue_) return {};
    return {page_queue_->items().begin(), page_queue_->items().end()};
}

namespace {

// How often at most the user is told there is no browser. A program that
// captures every minute must not open a download page every minute.
std::chrono::milliseconds no_browser_notice_every() {
    static const std::chrono::milliseconds every = [] {
        if (const auto ms = platform::test_time_setting("QUILLPOST_NO_BROWSER_NOTICE_MS")) return *ms;
        return std::chrono::milliseconds(std::chrono::minutes(10));
    }();
    return every;
}

// No browser at all: tell the user and offer the download page once the box
// is confirmed, at most once every ten minutes (captures in between fail at
// once with their record). The box waits for a click, so it has a thread of
// its own (the capture loop goes on); while one box is up no second one is
// shown.
void tell_user_no_browser() {
    static std::atomic<bool> showing{false};
    static std::mutex last_mutex;
    static std::optional<std::chrono::steady_clock::time_point> last;
    {
        std::lock_guard lk(last_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (last && now - *last < no_browser_notice_every()) {
            log::info("未找到浏览器的提示在十分钟内已显示过，本次不再显示");
            return;
        }
        if (showing.exchange(true)) return;
        last = now;
    }
    try {
        std::thread([] {
            try {
                platform::desktop().error_box("浏览器打开失败", "请检查是否安装IE浏览器是否安装！");
                showing = false;  // confirmed: the next failure may show it again
                platform::presence().open_in_browser(EDGE_DOWNLOAD_PAGE);
            } catch (const std::exception& e) {
                showing = false;
                log::error(std::string("显示错误弹窗时出错: ") + e.what());
            }
        }).detach();
    } catch (const std::exception& e) {
        showing = false;
        log::error(std::string("显示错误弹窗时出错: ") + e.what());
    }
}

}  // namespace

awaitable<BrowserPtr> PagePool::launch_browser() {
    std::exception_ptr failure;
    try {
        auto b = co_await launchers_.edge(browser_config);
        log::info(" 使用系统 Edge 启动成功");
        co_return b;
    } catch (...) {
        failure = std::current_exception();
    }
    log::warning("\xEF\xB8\x8F 无法启动 msedge: " + what(failure));
    try {
        auto b = co_await launchers_.chromium(browser_config);
        log::info(" 使用 Chromium 启动成功");
        co_return b;
    } catch (...) {
        failure = std::current_exception();
    }
    log::error(" 无法启动 Chromium: " + what(failure));
    try {
        auto b = co_await launchers_.firefox(browser_config);
        log::info(" 使用 Firefox 启动成功");
        co_return b;
    } catch (...) {
        failure = std::current_exception();
    }
    tell_user_no_browser();
    log::error(" 无法启动任何浏览器: " + what(failure));
    std::rethrow_exception(failure);
}

awaitable<void> PagePool::initialize() {
    auto self = shared_from_this();
    auto guard = co_await init_lock_.scoped();
    if (initialized_) co_return;
    if (retired_) throw DriverError(kRetired);
    std::exception_ptr failure;
    try {
        log::info("🚀 初始化页面池...");
        browser_ = co_await launch_browser();
        page_queue_ = std::make_unique<AsyncQueue<int>>(static_cast<std::size_t>(std::max(pool_config.max_pages, 0)));
        const int first = std::min(pool_config.min_pages, pool_config.max_pages);
        for (int i = 0; i < first; ++i) co_await _create_new_page(true);
        initialized_ = true;
        sweep_stop_ = false;
        sweep_running_ = true;
        asio::co_spawn(co_await asio::this_coro::executor, _cleanup_idle_pages(), asio::detached);
        log::info("✅ 页面池初始化完成，初始页面数: " + std::to_string(active_pages_.size()));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    log::error("❌ 页面池初始化失败: " + what(failure));
    co_await _cleanup();
    std::rethrow_exception(failure);
}

awaitable<std::tuple<int, ContextPtr, PagePtr>> PagePool::_create_new_page(bool add_to_queue) {
    try {
        if (!browser_) throw DriverError(retired_ ? kRetired : "浏览器未启动");
        const ViewportSize viewport{browser_config.viewport_width, browser_config.viewport_height};
        ContextPtr context = co_await browser_->new_context(viewport, browser_config.user_agent);
        PagePtr page;
        std::exception_ptr page_failure;
        try {
            page = co_await context->new_page();
        } catch (...) {
            page_failure = std::current_exception();
        }
        if (page_failure) {
            try {
                co_await context->close();
            } catch (...) {
            }
            std::rethrow_exception(page_failure);
        }
        page->set_default_timeout(Millis(browser_config.timeout));
        const int id = page_counter_++;
        const double now = clock_seconds();
        active_pages_[id] = PageRecord{id, page, context, now, now, 0};
        ++stats_.total_created;
        stats_.current_active = static_cast<long>(active_pages_.size());
        stats_.max_active = std::max(stats_.max_active, stats_.current_active);
        if (add_to_queue && page_queue_->try_put(id)) lendable_.notify_all();
        log::debug("📄 创建新页面 ID: " + std::to_string(id));
        co_return std::tuple{id, context, page};
    } catch (const std::exception& e) {
        log::error(std::string("❌ 创建新页面失败: ") + e.what());
        ++stats_.errors;
        throw;
    }
}

const PagePool::Borrower* PagePool::next_borrower() const {
    const Borrower* best = nullptr;
    int best_held = 0;
    for (const auto& b : borrowers_) {
        const auto it = held_by_job_.find(b.job);
        const int held = it == held_by_job_.end() ? 0 : it->second;
        if (!best || held < best_held || (held == best_held && (b.job < best->job ||
                                                                (b.job == best->job && b.seq < best->seq)))) {
            best = &b;
            best_held = held;
        }
    }
    return best;
}

bool PagePool::room_for_a_page() const {
    return static_cast<int>(active_pages_.size()) + pages_being_made_ < std::max(pool_config.max_pages, 1);
}

void PagePool::note_lent(int page_id, long job) {
    job_of_page_[page_id] = job;
    ++held_by_job_[job];
}

void PagePool::note_back(int page_id) {
    const auto it = job_of_page_.find(page_id);
    if (it == job_of_page_.end()) return;
    if (--held_by_job_[it->second] <= 0) held_by_job_.erase(it->second);
    job_of_page_.erase(it);
}

awaitable<std::tuple<int, ContextPtr, PagePtr>> PagePool::get_page(long job,
                                                                    std::optional<CaptureClock::time_point> deadline) {
    auto self = shared_from_this();
    if (retired_) throw DriverError(kRetired);
    if (!initialized_) co_await initialize();
    const auto until = deadline ? *deadline : CaptureClock::now() + LEND_LIMIT;
    const auto warn_at = CaptureClock::now() + std::chrono::seconds(pool_config.queue_timeout);
    bool warned = false;
    const long seq = borrower_seq_++;
    auto me = borrowers_.insert(borrowers_.end(), Borrower{job, seq});
    bool waiting = true;
    // Leaving the line, by any path, may make another borrower the next one.
    struct Leave {
        PagePool* pool;
        std::list<Borrower>::iterator& me;
        bool& waiting;
        void operator()() {
            if (!waiting) return;
            waiting = false;
            pool->borrowers_.erase(me);
            pool->lendable_.notify_all();
        }
        ~Leave() { (*this)(); }
    } leave{this, me, waiting};

    for (;;) {
        // The pool may have been replaced while this borrower waited: its
        // pages and browser are gone, and this request fails instead of
        // using them.
        if (retired_) throw DriverError(kRetired);
        if (next_borrower() == &*me) {
            if (auto id = page_queue_->try_get()) {
                leave();
                auto it = active_pages_.find(*id);
                if (it != active_pages_.end() && it->second.page->is_closed()) {
                    // A page whose renderer or browser went away cannot serve
                    // anyone: it goes, and the borrower gets a fresh one like
                    // for a stale id.
                    co_await _destroy_page(*id);
                    it = active_pages_.end();
                }
                std::tuple<int, ContextPtr, PagePtr> lent;
                if (it != active_pages_.end()) {
                    it->second.last_used = clock_seconds();
                    ++it->second.use_count;
                    ++stats_.total_reused;
                    lent = {it->first, it->second.context, it->second.page};
                    note_lent(it->first, job);
                } else {
                    log::warning("⚠️ 页面 " + std::to_string(*id) + " 已被清理，创建新页面");
                    if (!room_for_a_page()) {
                        // Others took the room while the page went: back in
                        // line, in the same place.
                        me = borrowers_.insert(borrowers_.end(), Borrower{job, seq});
                        waiting = true;
                        continue;
                    }
                    lent = co_await make_page_for(job);
                }
                log::debug("🔧 获取页面 ID: " + std::to_string(std::get<0>(lent)) + ", 队列剩余: " +
                           join_ids(queued_ids()));
                co_return lent;
            }
            if (room_for_a_page()) {
                leave();
                co_return co_await make_page_for(job);
            }
        }
        const bool before_warning = !warned && warn_at < until;
        if (!co_await lendable_.wait_until(before_warning ? warn_at : until)) {
            if (CaptureClock::now() >= until) throw DriverError("等待空闲页面超时");
            if (before_warning) {
                // Every page is lent and the pool is at its size: the borrower
                // waits on for one to come back rather than add a page.
                log::warning("⚠️ 页面池已满（" + std::to_string(active_pages_.size()) + " 个页面都在使用），继续等待空闲页面");
                warned = true;
            }
        }
    }
}

awaitable<std::tuple<int, ContextPtr, PagePtr>> PagePool::make_page_for(long job) {
    ++pages_being_made_;
    ++held_by_job_[job];
    std::exception_ptr failure;
    std::tuple<int, ContextPtr, PagePtr> lent;
    try {
        lent = co_await _create_new_page(false);
    } catch (...) {
        failure = std::current_exception();
    }
    --pages_being_made_;
    if (--held_by_job_[job] <= 0) held_by_job_.erase(job);
    if (failure) {
        lendable_.notify_all();  // the room it held is free again
        std::rethrow_exception(failure);
    }
    note_lent(std::get<0>(lent), job);
    co_return lent;
}

awaitable<void> PagePool::return_page(int page_id) {
    auto self = shared_from_this();
    std::string failure;
    try {
        auto it = active_pages_.find(page_id);
        if (it == active_pages_.end()) {
            log::warning("⚠️ 页面 " + std::to_string(page_id) + " 不存在或已被清理");
            co_return;
        }
        note_back(page_id);
        PagePtr page = it->second.page;
        ContextPtr context = it->second.context;
        if (!page->is_closed()) {
            std::string reset_error;
            try {
                co_await page->navigate("about:blank", WaitUntil::Load, Millis(5000));
                co_await context->clear_cookies();
            } catch (const std::exception& e) {
                reset_error = e.what();
            }
            if (!reset_error.empty()) {
                log::warning("⚠️ 重置页面 " + std::to_string(page_id) + " 状态失败: " + reset_error);
                // A page that cannot even leave its document (an endless
                // script, a hung renderer) would fail every later borrower:
                // it goes, and a fresh page takes its place in the queue.
                co_await _destroy_page(page_id);
                if (retired_) co_return;
                const auto [fresh_id, fresh_context, fresh_page] = co_await _create_new_page(false);
                const bool queued = co_await page_queue_->put(fresh_id);
                lendable_.notify_all();
                if (queued)
                    log::info("🔁 页面 " + std::to_string(page_id) + " 已关闭，由新页面 " + std::to_string(fresh_id) +
                              " 替换");
                co_return;
            }
        }
        it = active_pages_.find(page_id);  // the sweep may have run meanwhile
        if (it != active_pages_.end()) it->second.last_used = clock_seconds();
        co_await page_queue_->put(page_id);
        lendable_.notify_all();
        log::debug("↩️ 归还页面 ID: " + std::to_string(page_id) + ", 队列大小: " + std::to_string(page_queue_->size()));
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log::error("❌ 归还页面 " + std::to_string(page_id) + " 失败: " + failure);
    ++stats_.errors;
}

awaitable<void> PagePool::_cleanup_idle_pages() {
    auto self = shared_from_this();
    while (!sweep_stop_) {
        co_await sweep_wake_.wait_until(CaptureClock::now() + std::chrono::seconds(pool_config.check_interval));
        if (sweep_stop_) break;
        if (!initialized_) continue;
        co_await _cleanup_idle_pages_once();
    }
    sweep_running_ = false;
    sweep_done_.notify_all();
}

awaitable<void> PagePool::_cleanup_idle_pages_once() {
    std::string failure;
    try {
        const double now = clock_seconds();
        std::vector<int> marked;
        const std::size_t total = active_pages_.size();
        for (const auto& [id, rec] : active_pages_) {
            if (now - rec.last_used > pool_config.idle_timeout &&
                total - marked.size() > static_cast<std::size_t>(std::max(pool_config.min_pages, 0))) {
                marked.push_back(id);
                _remove_page_from_queue(id);
            }
        }
        for (int id : marked) co_await _destroy_page(id);
        if (!marked.empty()) log::info("🧹 清理了 " + std::to_string(marked.size()) + " 个空闲页面");
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log::error("❌ 清理空闲页面失败: " + failure);
}

void PagePool::_remove_page_from_queue(int page_id) {
    if (!page_queue_) return;
    std::vector<int> keep;
    while (auto id = page_queue_->try_get())
        if (*id != page_id) keep.push_back(*id);
    for (int id : keep) page_queue_->try_put(id);
}

awaitable<void> PagePool::_destroy_page(int page_id) {
    auto it = active_pages_.find(page_id);
    if (it == active_pages_.end()) co_return;
    PageRecord rec = std::move(it->second);
    active_pages_.erase(it);
    note_back(page_id);
    lendable_.notify_all();  // room for a page again
    if (!browser_alive()) {  // ended with the browser: nothing left to close
        stats_.current_active = static_cast<long>(active_pages_.size());
        log::debug("🗑️ 销毁页面 ID: " + std::to_string(page_id));
        co_return;
    }
    std::string failure;
    try {
        if (!rec.page->is_closed()) co_await rec.page->close();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The context goes even when the page would not close: disposing of it
    // ends its pages without running their unload handlers.
    try {
        co_await rec.context->close();
    } catch (const std::exception& e) {
        if (failure.empty()) failure = e.what();
    }
    if (failure.empty()) {
        stats_.current_active = static_cast<long>(active_pages_.size());
        log::debug("🗑️ 销毁页面 ID: " + std::to_string(page_id));
        co_return;
    }
    stats_.current_active = static_cast<long>(active_pages_.size());
    log::error("❌ 销毁页面 " + std::to_string(page_id) + " 失败: " + failure);
    ++stats_.errors;
}

awaitable<void> PagePool::_cleanup() {
    auto self = shared_from_this();
    std::string failure;
    try {
        if (sweep_running_) {
            sweep_stop_ = true;
            sweep_wake_.notify_all();
            while (sweep_running_) co_await sweep_done_.wait();
        }
        std::vector<int> ids;
        for (const auto& [id, _] : active_pages_) ids.push_back(id);
        for (int id : ids) co_await _destroy_page(id);
        if (browser_) {
            co_await browser_->close();
            browser_.reset();
        }
        initialized_ = false;
        log::info("🧹 页面池资源已清理");
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log::error("❌ 清理资源失败: " + failure);
}

void PagePool::retire(bool end_browser) {
    retired_ = true;
    if (page_queue_) page_queue_->close();
    lendable_.notify_all();
    if (end_browser && browser_) browser_->terminate();
}

awaitable<bool> PagePool::browser_answers(Millis limit) {
    if (!browser_) co_return false;
    try {
        co_await browser_->ping(limit);
        co_return true;
    } catch (const TimeoutError&) {
        co_return false;
    } catch (const DriverError&) {
        co_return browser_alive();  // an error answer is still an answer
    }
}

nlohmann::ordered_json PagePool::get_stats() const {
    return {{"total_created", stats_.total_created},
            {"total_reused", stats_.total_reused},
            {"current_active", stats_.current_active},
            {"max_active", stats_.max_active},
            {"errors", stats_.errors},
            {"pool_size", active_pages_.size()},
            {"queue_size", page_queue_ ? page_queue_->size() : 0},
            {"config",
             {{"min_pages", pool_config.min_pages},
              {"max_pages", pool_config.max_pages},
              {"idle_timeout", pool_config.idle_timeout}}}};
}

// --- the unit's pool ------------------------------------------------------

namespace {
std::shared_ptr<PagePool> _page_pool;
AsyncMutex _pool_lock;
std::optional<BrowserLaunchers> g_launchers;
}  // namespace

void set_pool_launchers(std::optional<BrowserLaunchers> launchers) { g_launchers = std::move(launchers); }
void reset_page_pool() { _page_pool.reset(); }

Millis browser_answer_limit() {
    static const Millis limit = [] {
        const auto ms = platform::test_time_setting("QUILLPOST_BROWSER_ANSWER_MS");
        return ms ? std::chrono::duration_cast<Millis>(*ms) : BROWSER_ANSWER_LIMIT;
    }();
    return limit;
}

awaitable<std::shared_ptr<PagePool>> get_page_pool() {
    auto guard = co_await _pool_lock.scoped();
    if (_page_pool && _page_pool->initialized()) {
        auto old = _page_pool;
        bool replace = false;
        if (!old->browser_alive()) {
            // The browser died under the pool: start over with a new one.
            log::warning("⚠️ 浏览器已断开，重新启动浏览器");
            old->retire(false);
            replace = true;
        } else if (!co_await old->browser_answers(browser_answer_limit())) {
            if (!old->browser_alive()) {
                // It died just now: the loop learnt of it from the question.
                log::warning("⚠️ 浏览器已断开，重新启动浏览器");
                old->retire(false);
            } else {
                // A browser that no longer answers (stopped, hung) would hold
                // every capture until its time limits run out: it is ended.
                log::warning("⚠️ 浏览器 " + std::to_string(browser_answer_limit().count() / 1000) +
                             " 秒内无响应，结束并重新启动浏览器");
                old->retire(true);
            }
            replace = true;
        }
        if (replace) {
            co_await old->_cleanup();
            if (_page_pool == old) _page_pool.reset();
        }
    }
    if (!_page_pool || !_page_pool->initialized()) {
        _page_pool = std::make_shared<PagePool>(BrowserConfig{}, PagePoolConfig{5, 20, 300, 60, 30},
                                                g_launchers ? *g_launchers : default_launchers());
        co_await _page_pool->initialize();
    }
    co_return _page_pool;
}

}  // namespace qp::capture
