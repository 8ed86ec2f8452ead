// The pool of ready browser pages the section capture borrows from: one
// browser, launched on first use, and pages that each live in a browser
// context of their own. Lives on the capture loop; nothing here takes a lock
// beyond the two async locks of creation and initialisation.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/asyncKit.h"
#include "capture/driver.h"
#include "platform/browserProcess.h"
#include "platform/processSlot.h"

namespace qp::capture {

struct BrowserConfig {
    bool headless = true;
    int viewport_width = 1920;
    int viewport_height = 1080;
    int timeout = 30000;  // ms, default limit of every page operation
    std::string user_agent =
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36";
    std::vector<std::string> args = default_args(platform::browser_sandbox_usable());

    // The launch arguments. "--no-sandbox" only where the browser's sandbox
    // cannot work (Linux as root): everywhere else pages stay confined.
    static std::vector<std::string> default_args(bool sandbox_usable) {
        std::vector<std::string> args;
        if (!sandbox_usable) args.push_back("--no-sandbox");
        for (const char* a : {"--disable-gpu", "--disable-dev-shm-usage", "--disable-setuid-sandbox",
                              "--disable-web-security", "--disable-features=IsolateOrigins,site-per-process",
                              "--disable-blink-features=AutomationControlled", "--disable-infobars",
                              "--window-position=0,0"})
            args.push_back(a);
        return args;
    }
};

struct PagePoolConfig {
    int min_pages = 5;
    int max_pages = 20;
    int idle_timeout = 300;   // seconds
    int check_interval = 60;  // seconds
    int queue_timeout = 30;   // seconds
};

struct PageRecord {
    int page_id = 0;
    PagePtr page;
    ContextPtr context;
    double created_at = 0;  // capture-clock seconds
    double last_used = 0;
    int use_count = 0;
};

// How the pool starts each kind of browser. The default ones look for the
// installed browsers; tests put their own in.
struct BrowserLaunchers {
    std::function<awaitable<BrowserPtr>(const BrowserConfig&)> edge;
    std::function<awaitable<BrowserPtr>(const BrowserConfig&)> chromium;
    std::function<awaitable<BrowserPtr>(const BrowserConfig&)> firefox;
};
BrowserLaunchers default_launchers();
// The `browser` setting: the executable the Chromium step starts (set by the
// runtime; empty until then: the installed Chromium is looked for).
platform::ProcessSlot<std::string>& browser_executable_slot();

struct PoolStats {
    long total_created = 0;
    long total_reused = 0;
    long current_active = 0;
    long max_active = 0;
    long errors = 0;
};

class PagePool : public std::enable_shared_from_this<PagePool> {
public:
    PagePool(BrowserConfig browser_config = {}, PagePoolConfig pool_config = {},
             BrowserLaunchers launchers = default_launchers());
    ~PagePool();

    awaitable<void> initialize();
    // Lends a page to one URL of capture job `job`. An idle page is lent at
    // once; with none idle, a new page is made while the pool holds fewer
    // than max_pages, else the borrower waits for a page to come back. The
    // pages that come back go to the waiting job that holds the fewest pages
    // (the earliest job first among equals, then the earliest borrower), so
    // concurrent jobs share the pool and a small job is not stuck behind a
    // large one. Fails once `deadline` (default: LEND_LIMIT from now) passes.
    awaitable<std::tuple<int, ContextPtr, PagePtr>> get_page(
        long job = 0, std::optional<CaptureClock::time_point> deadline = std::nullopt);
    awaitable<void> return_page(int page_id);
    nlohmann::ordered_json get_stats() const;

    bool initialized() const { return initialized_; }
    // False once the browser has gone away (crashed, killed).
    bool browser_alive() const { return browser_ && browser_->connected(); }
    // Whether the browser answers a cheap command within the limit.
    awaitable<bool> browser_answers(Millis limit);

    // Takes the pool out of service for good, before its resources go:
    // borrowers waiting for a page fail at once, later ones at their call,
    // and it never launches a browser again. `end_browser` ends the browser
    // without asking it first (it may be hung).
    void retire(bool end_browser);
    bool retired() const { return retired_; }

    // Internal steps, public for the tests that check them one by one.
    awaitable<std::tuple<int, ContextPtr, PagePtr>> _create_new_page(bool add_to_queue);
    awaitable<void> _cleanup_idle_pages_once();
    void _remove_page_from_queue(int page_id);
    awaitable<void> _destroy_page(int page_id);
    awaitable<void> _cleanup();

    const BrowserConfig browser_config;
    const PagePoolConfig pool_config;
    const std::map<int, PageRecord>& active_pages() const { return active_pages_; }
    std::vector<int> queued_ids() const;
    const PoolStats& stats() const { return stats_; }

private:
    awaitable<BrowserPtr> launch_browser();
    awaitable<void> _cleanup_idle_pages();

    // Lending: who waits, who holds what.
    struct Borrower {
        long job = 0;
        long seq = 0;
    };
    // The waiting borrower the next page goes to.
    const Borrower* next_borrower() const;
    bool room_for_a_page() const;
    // A page made for the borrower and lent to it at once (never queued).
    awaitable<std::tuple<int, ContextPtr, PagePtr>> make_page_for(long job);
    void note_lent(int page_id, long job);
    void note_back(int page_id);
    std::list<Borrower> borrowers_;
    long borrower_seq_ = 0;
    int pages_being_made_ = 0;
    std::map<long, int> held_by_job_;
    std::map<int, long> job_of_page_;
    Signal lendable_;  // a page came back, was destroyed or a borrower left

    BrowserLaunchers launchers_;
    BrowserPtr browser_;
    std::unique_ptr<AsyncQueue<int>> page_queue_;
    std::map<int, PageRecord> active_pages_;
    int page_counter_ = 0;
    bool initialized_ = false;
    bool retired_ = false;
    AsyncMutex init_lock_;
    // The idle sweep: stop_ ends it, sweep_wake_ cuts its sleep short,
    // sweep_done_ says it has ended.
    bool sweep_running_ = false;
    bool sweep_stop_ = false;
    Signal sweep_wake_;
    Signal sweep_done_;
    PoolStats stats_;
};

// The one pool of the process, initialised; fails when it cannot be. A pool
// whose browser went away or does not answer within browser_answer_limit()
// is retired and replaced by a new one with a new browser.
awaitable<std::shared_ptr<PagePool>> get_page_pool();
inline constexpr Millis BROWSER_ANSWER_LIMIT{10000};
// How long a borrower waits in all for a page when none is given.
inline constexpr std::chrono::seconds LEND_LIMIT{180};
// BROWSER_ANSWER_LIMIT, or QUILLPOST_BROWSER_ANSWER_MS on the Linux build
// (tests of a stopped browser), read once.
Millis browser_answer_limit();
// Tests: the launchers the next pool is built with, and a clean slate.
void set_pool_launchers(std::optional<BrowserLaunchers> launchers);
void reset_page_pool();

// The address opened in the default browser after the no-browser box.
inline constexpr const char* EDGE_DOWNLOAD_PAGE = "https://www.microsoft.com/zh-cn/edge";

}  // namespace qp::capture
