#include "capture/sendDrawImage.h"

#include <atomic>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "capture/browserProfile.h"
#include "capture/sectionCut.h"

#include "logging/logConfig.h"
#include "net/errorCode.h"
#include "logging/shortenForLog.h"
#include "platform/pace.h"
#include "platform/text.h"

namespace qp::capture {
using ojson = nlohmann::ordered_json;

namespace {

constexpr int MAX_RETRIES = 3;                     // navigation attempts per URL
constexpr int BATCH_SIZE = 10;                     // URLs captured together
constexpr Millis NAVIGATION_TIMEOUT{10000};
constexpr Millis ELEMENT_TIMEOUT{5500};
constexpr std::chrono::seconds REQUEST_TIMEOUT{180};

// The capture loop and its thread.
asio::io_context* loop = nullptr;
std::once_flag loop_once;

// The work guard keeps run() from returning when the loop is idle, so the thread stays ready for
// later requests. An exception that escapes a handler ends run() but does not stop the context, so
// run() can simply be called again.
void start_loop(asio::io_context* io) {
    auto guard = asio::make_work_guard(*io);
    for (;;) {
        try {
            io->run();
            return;
        } catch (const std::exception& e) {
            // A job's failure is caught inside the job; this is a last guard
            // so the loop keeps serving.
            log::error_with_trace(std::string("❌ 截图事件循环出错: ") + e.what(),
                                  logging::stack_text(e, "start_loop"));
        }
    }
}

// Caller-supplied text (URLs, ids, the failures that quote them) as log
// lines and failure texts show it: shortened, so one request cannot flood
// the log.
std::string shown(const std::string& text) { return logging::shorten_for_log(text); }


// A request field as text: absent (or null) counts as empty; anything but
// text fails.
std::string text_field(const nlohmann::json& request, const char* name) {
    const auto it = request.find(name);
    if (it == request.end() || it->is_null()) return "";
    if (!it->is_string())
        throw std::invalid_argument(std::string(name) + " 必须是字符串，收到的是 " + shown(it->dump()));
    return std::string(platform::trim_unicode_space(it->get_ref<const std::string&>()));
}

bool is_empty_entry(const nlohmann::json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    if (v.is_string()) return platform::trim_unicode_space(v.get_ref<const std::string&>()).empty();
    if (v.is_array() || v.is_object()) return v.empty();
    return false;
}

std::string literal(const nlohmann::json& v) {
    if (v.is_string()) return "'" + v.get<std::string>() + "'";
    // The replace handler puts a substitute character in place of invalid UTF-8, where the default
    // handler would throw while a log line is being built.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string what(const std::exception_ptr& e) { return logging::exception_text(e, "unknown error"); }

const char* const NO_VALID_URL = "没有有效的URL";

// The URLs of a urlList, blanks skipped; throws for an entry that is not text.
std::vector<std::string> list_entries(const nlohmann::json& list, bool log_skipped) {
    std::vector<std::string> urls;
    for (const auto& entry : list) {
        if (is_empty_entry(entry)) {
            if (log_skipped) log::warning("⚠️ 跳过空的 url: " + shown(literal(entry)));
            continue;
        }
        if (!entry.is_string()) throw std::invalid_argument("urlList 的条目必须是字符串，收到的是 " + shown(entry.dump()));
        urls.emplace_back(platform::trim_unicode_space(entry.get_ref<const std::string&>()));
    }
    return urls;
}

// The URLs a request asks for, in its order (read again on the request
// thread, so an answer can name each one even when the job never ended).
std::vector<std::string> requested_urls(const nlohmann::json& request) {
    const auto list_it = request.find("urlList");
    // The same test as in process_urls_concurrently, so both agree on when the single "url" field
    // is used. The two must change together, or a timeout answer would name other URLs than the
    // job handled.
    if (list_it == request.end() || !list_it->is_array() || list_it->empty()) return {text_field(request, "url")};
    return list_entries(*list_it, false);
}

ojson failure_record(const std::string& url, const std::string& error, std::string_view code) {
    return ojson{{"url", url}, {"error", error}, {"code", code}};
}

// A URL's record that failed, as process_single_url gives it.
ojson failed_url(const std::string& url, const std::string& error, net::ErrorCode code) {
    return ojson{{"url", url}, {"error", error}, {"code", net::code_name(code)}, {"success", false}};
}

// The action's answer: the screenshot lists of the URLs that succeeded in
// "result", a record for each URL that did not in "failed"; all failed:
// an error with the same records.
ojson capture_answer(ojson result, ojson failed) {
    if (result.empty())
        return ojson{{"status", "error"},
                     {"message", ALL_CAPTURES_FAILED},
                     {"code", net::code_name(net::ErrorCode::all_captures_failed)},
                     {"failed", std::move(failed)}};
    // Room for both members first: an ordered object that grows copies its
    // members, and "result" holds every screenshot of the answer.
    ojson answer = ojson::object();
    answer.get_ref<ojson::object_t&>().reserve(2);
    answer["result"] = std::move(result);
    answer["failed"] = std::move(failed);
    return answer;
}

// Every requested URL failed for one reason.
ojson all_failed(const std::vector<std::string>& urls, const std::string& error, net::ErrorCode code) {
    ojson failed = ojson::array();
    for (const auto& url : urls) failed.push_back(failure_record(url, error, net::code_name(code)));
    return capture_answer(ojson::array(), std::move(failed));
}


}  // namespace

bool is_web_url(const std::string& url) {
    auto starts = [&](std::string_view scheme) {
        if (url.size() < scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
        // The cast to unsigned char in the loop matters because tolower is undefined for negative
        // values, which bytes above 127 can have as plain char.
        return true;
    };
    return starts("http://") || starts("https://");
}

namespace {

// Page-side check used by the second and third element strategies.
const char* kElementExists = "(selector) => document.querySelector(selector) !== null";

// What the pause after a page has loaded stands for: its fonts loaded and two
// frames painted with them. Bounded in the page itself, so a page that never
// paints costs no more than the limit.
const char* kPageSettled =
    "(limit) => Promise.race([new Promise(r => setTimeout(() => r(false), limit)),"
    " document.fonts.ready.then(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))))])";

// The pause between a page's load and its screenshots: 0.8 s, or with
// `pace = events` the page's fonts and two painted frames (the network has
// settled already), waited for at most the pause plus the grace.
awaitable<void> settle_after_load(const PagePtr& page) {
    if (platform::pace() != platform::Pace::events) {
        co_await fixed_pause(Millis(800));
        co_return;
    }
    const Millis limit = platform::event_limit(0.8);
    std::string failure;
    try {
        const auto settled = co_await page->evaluate(kPageSettled, limit.count());
        if (settled.is_boolean() && settled.get<bool>()) co_return;
        failure = "超过 " + std::to_string(limit.count()) + " ms";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The shots that follow show what the page has by now.
    log::debug("⏳ 等待页面字体和绘制未完成: " + shown(failure));
}

}  // namespace

void start_capture_loop() {
    std::call_once(loop_once, [] {
        // The hint of 1 tells asio that a single thread runs this context. The pointer is set
        // inside call_once, so whoever returns from start_capture_loop can read it without a lock.
        loop = new asio::io_context(1);  // lives as long as the process
        // Profile folders of browsers from a run that was killed go first.
        asio::post(*loop, [] { remove_stale_profiles(); });
        // Started after the cleanup is posted, so the cleanup is first in the queue. The thread is
        // detached and the context is not deleted, which keeps the raw pointer valid.
        std::thread(start_loop, loop).detach();
    });
}

asio::any_io_executor capture_executor() {
    start_capture_loop();
    return loop->get_executor();
}

// Only height triggers growth; a box that is merely too wide, or exactly as tall as the viewport,
// changes nothing. For a 1280x720 viewport and a 1000x1500.7 box the fraction is cut off and 200
// added, giving height 1700, while width stays at max(1280, 1200) = 1280. The width is never
// reduced.
std::optional<ViewportSize> enlarged_viewport(ViewportSize current, Box box) {
    if (!(box.height > current.height)) return std::nullopt;
    const int height = static_cast<int>(box.height) + 200;
    const int width = std::max(current.width, static_cast<int>(box.width) + 200);
    return ViewportSize{width, height};
}

// Best effort: a standard exception is logged and swallowed, so the caller goes on to its
// screenshot with the viewport as it is. A later child is measured against the viewport left by
// earlier ones, since nothing here restores the old size.
awaitable<void> adjust_viewport_for_element(PagePtr page, ElementPtr element) {
    std::string failure;
    try {
        const auto box = co_await page->bounding_box(element);
        // An element without a box has no size to fit, so the viewport is left alone.
        if (!box) co_return;
        const auto next = enlarged_viewport(page->viewport_size(), *box);
        if (!next) co_return;
        co_await page->set_viewport_size(*next);
        log::debug("🔄 调整视口为: " + std::to_string(next->width) + "x" + std::to_string(next->height) + "px");
        co_await fixed_pause(Millis(500));
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log::warning("⚠️ 调整视口失败: " + failure);
}

// Tries three ways in turn and returns true on the first that finds the element. The first two may
// each use the full limit, so with 5500 ms a missing element can take about 11 seconds before the
// direct look. Standard exceptions end as a logged false, which lets the caller treat the wait as
// optional.
awaitable<bool> wait_for_element(PagePtr page, std::string selector, Millis limit) {
    std::string outer;
    try {
        log::info("⏳ 等待元素: " + shown(selector));
        // 1. attached to the document, visible or not
        std::string failure;
        ElementPtr found;
        try {
            found = co_await page->wait_for_selector(selector, ElementState::Attached, limit);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // A null result without an exception is handled like a failure and falls through to the
        // second way.
        if (found) {
            log::info("✅ 元素已附加到DOM: " + shown(selector));
            std::string visible_failure;
            try {
                // Visibility is only reported. An invisible element, or a failed check, still
                // counts as found.
                const bool visible = co_await page->is_visible(found);
                log::info(std::string("🔍 元素可见状态: ") + (visible ? "True" : "False"));
                if (!visible) log::warning("⚠️ 元素存在但不可见，继续执行: " + shown(selector));
            } catch (const std::exception& e) {
                visible_failure = e.what();
            }
            if (!visible_failure.empty()) log::warning("⚠️ 检查元素可见性失败: " + shown(visible_failure));
            co_return true;
        }
        if (!failure.empty()) log::warning("⚠️ 等待元素附加失败，尝试其他方法: " + shown(failure));

        // 2. poll a page-side check
        failure.clear();
        try {
            co_await page->wait_for_function(kElementExists, selector, limit);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure.empty()) {
            log::info("✅ 元素已确认存在: " + shown(selector));
            co_return true;
        }
        log::warning("⚠️ 等待元素存在检查失败: " + shown(failure));

        // 3. one direct look
        failure.clear();
        bool exists = false;
        try {
            const auto v = co_await page->evaluate(kElementExists, selector);
            // Any answer that is not a boolean is taken as "absent", so get<bool>() cannot throw
            // on an unexpected type.
            exists = v.is_boolean() && v.get<bool>();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            log::error("❌ 检查元素失败: " + shown(failure));
            co_return false;
        }
        if (exists) {
            log::info("✅ 元素存在（通过直接检查）: " + shown(selector));
            co_return true;
        }
        log::warning("⚠️ 元素不存在: " + shown(selector));
        co_return false;
    } catch (const std::exception& e) {
        outer = e.what();
    }
    log::error("❌ 等待元素 " + shown(selector) + " 失败: " + shown(outer));
    co_return false;
}

awaitable<ChildShots> take_child_screenshots(PagePtr page, std::string screen_id, ShotWay way) {
    const std::string selector = "#" + screen_id;
    ElementPtr container;
    std::string failure;
    try {
        container = co_await page->wait_for_selector(selector, ElementState::Attached, ELEMENT_TIMEOUT);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        throw net::CodedError(net::ErrorCode::element_not_found,
                              "❌ 未找到 id=" + shown(screen_id) + " 的元素: " + shown(failure));
    if (!container) throw net::CodedError(net::ErrorCode::element_not_found, "❌ 未找到 id=" + shown(screen_id) + " 的元素");

    const auto children = co_await page->query_all(container, ":scope > div");
    if (children.empty())
        throw net::CodedError(net::ErrorCode::element_not_found, "⚠️ id=" + shown(screen_id) + " 下未找到任何子 div 元素");
    log::info("🔍 找到 " + std::to_string(children.size()) + " 个子 div，开始截图");

    ChildShots result;
    if (way == ShotWay::Auto) {
        if (page->has_fast_capture()) {
            CutShots cut = co_await take_cut_screenshots(page, container, children);
            if (cut.shots) {
                for (std::size_t i = 0; i < cut.shots->size(); ++i)
                    log::info("📸 第 " + std::to_string(i + 1) + " 个 div 截图成功");
                log::info("✅ 截图完成，共成功 " + std::to_string(cut.shots->size()) + " 个");
                result.texts = std::move(*cut.shots);
                result.cut = true;
                co_return result;
            }
            result.why_each = std::move(cut.why_not);
        } else {
            result.why_each = "浏览器不支持整体截图";
        }
        log::debug("🔁 改为逐个截图: " + result.why_each);
    }

    std::vector<std::string>& shots = result.texts;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        std::string shot_failure;
        try {
            co_await page->scroll_into_view_if_needed(children[i]);
            co_await adjust_viewport_for_element(page, children[i]);
            co_await fixed_pause(Millis(200));
            // The browser's base64 goes out as it came: no decoding on the way.
            shots.push_back(co_await page->screenshot(children[i]));
            log::info("📸 第 " + n + " 个 div 截图成功");
        } catch (const std::exception& e) {
            shot_failure = e.what();
        }
        if (!shot_failure.empty()) {
            log::error("❌ 第 " + n + " 个 div 截图失败: " + shown(shot_failure));
            throw std::runtime_error("❌ 截图失败（id=" + shown(screen_id) + ", 第 " + n + " 个子元素）: " + shown(shot_failure));
        }
    }
    log::info("✅ 截图完成，共成功 " + std::to_string(shots.size()) + " 个");
    co_return result;
}

awaitable<std::vector<std::string>> take_screenshots(PagePtr page, std::string screen_id) {
    ChildShots shots = co_await take_child_screenshots(std::move(page), std::move(screen_id), ShotWay::Auto);
    co_return std::move(shots.texts);
}

awaitable<ojson> process_single_url(std::shared_ptr<PagePool> pool, nlohmann::json request, long job,
                                    std::optional<CaptureClock::time_point> deadline, CallerGone caller_gone) {
    const std::string url = text_field(request, "url");
    const std::string screen_id = text_field(request, "screenId");
    const std::string complete_id = text_field(request, "completeId");
    if (url.empty()) co_return failed_url("", "缺少或空的 url 参数", net::ErrorCode::missing_field);
    if (screen_id.empty()) co_return failed_url(url, "缺少或空的 screenId 参数", net::ErrorCode::missing_field);
    if (!is_web_url(url)) {
        // file:, data:, chrome: and the like would show the machine's own
        // files and the browser's internals to whoever asked.
        const std::string error = "只支持 http 和 https 网址: " + shown(url);
        log::error("❌ 处理URL " + shown(url) + " 失败: " + error);
        co_return failed_url(url, error, net::ErrorCode::invalid_field);
    }

    const auto left = [&] { return caller_gone && caller_gone(); };
    const auto not_loaded = [&] {
        log::info("⏹️ 调用方已断开，不再加载: " + shown(url));
        return failed_url(url, CALLER_LEFT, net::ErrorCode::caller_gone);
    };
    if (left()) co_return not_loaded();

    std::optional<int> page_id;
    std::string failure;
    net::ErrorCode code = net::ErrorCode::capture_failed;
    int http_status = 0;
    try {
        auto [id, context, page] = co_await pool->get_page(job, deadline);
        page_id = id;
        if (left()) {  // it may have waited long for its page
            page_id.reset();
            co_await pool->return_page(id);
            co_return not_loaded();
        }
        log::info("🌐 开始处理: " + shown(url));

        for (int attempt = 1;; ++attempt) {
            std::string nav_failure;
            bool timed_out = false;
            try {
                co_await page->navigate(url, WaitUntil::NetworkIdle, NAVIGATION_TIMEOUT);
            } catch (const PageHttpError&) {
                throw;  // the server's answer: trying again would get the same
            } catch (const TimeoutError& e) {
                nav_failure = e.what();
                timed_out = true;
            } catch (const std::exception& e) {
                nav_failure = e.what();
            }
            if (nav_failure.empty()) {
                log::info("页面加载完成: " + shown(url));
                break;
            }
            const std::string n = "(" + std::to_string(attempt) + "/" + std::to_string(MAX_RETRIES) + ")";
            log::warning(timed_out ? "页面加载超时，正在重试... " + n : "页面加载出错，正在重试... " + n);
            if (attempt >= MAX_RETRIES) {
                log::error("页面加载失败，已达到最大重试次数: " + shown(url));
                throw std::runtime_error(nav_failure);
            }
            if (left()) throw net::CodedError(net::ErrorCode::caller_gone, CALLER_LEFT);
            co_await fixed_pause(Millis(2000));
        }

        if (!complete_id.empty()) {
            const std::string selector = "#" + complete_id;
            if (co_await wait_for_element(page, selector, ELEMENT_TIMEOUT))
                log::info("✅ 页面准备完成元素已确认存在: " + shown(selector));
            else
                log::warning("⚠️ 页面准备元素未找到，继续执行: " + shown(selector));
        } else {
            log::info("⚙️ 未传入 completeId，跳过页面加载等待");
        }
        co_await settle_after_load(page);

        auto shots = co_await take_screenshots(page, screen_id);
        page_id.reset();
        co_await pool->return_page(id);
        ojson texts = ojson::array();
        for (auto& shot : shots) texts.push_back(std::move(shot));
        // Member by member into room made first: an ordered object that grows
        // copies its members (their keys are const, so they cannot move), and
        // this one holds megabytes.
        ojson record = ojson::object();
        record.get_ref<ojson::object_t&>().reserve(3);
        record["url"] = url;
        record["screenshots"] = std::move(texts);
        record["success"] = true;
        co_return record;
    } catch (const PageHttpError& e) {
        failure = e.what();
        code = net::ErrorCode::page_http_error;
        http_status = e.status;
    } catch (const std::exception& e) {
        failure = e.what();
        code = net::code_of(e, net::ErrorCode::capture_failed);
    }
    log::error("❌ 处理URL " + shown(url) + " 失败: " + shown(failure));
    if (page_id) {
        try {
            co_await pool->return_page(*page_id);
        } catch (...) {
        }
    }
    ojson record = failed_url(url, failure, code);
    if (http_status) record["status"] = http_status;
    co_return record;
}

awaitable<std::vector<ojson>> process_urls_concurrently(nlohmann::json request,
                                                        std::optional<CaptureClock::time_point> deadline,
                                                        CallerGone caller_gone) {
    // Jobs are numbered in the order they reach the loop: the pool serves
    // the earlier of two jobs that hold as many pages.
    static long next_job = 1;
    const long job = next_job++;
    const auto list_it = request.find("urlList");
    if (list_it == request.end() || !list_it->is_array() || list_it->empty()) {
        auto pool = co_await get_page_pool();
        ojson record = co_await process_single_url(pool, request, job, deadline, caller_gone);
        std::vector<ojson> one;
        one.push_back(std::move(record));
        co_return one;
    }

    const std::vector<std::string> urls = list_entries(*list_it, true);
    if (urls.empty())
        co_return std::vector<ojson>{
            ojson{{"error", NO_VALID_URL}, {"code", net::code_name(net::ErrorCode::missing_field)}, {"success", false}}};

    log::info("🚀 开始并发处理 " + std::to_string(urls.size()) + " 个URL");
    auto pool = co_await get_page_pool();

    std::vector<ojson> records;
    const std::size_t batch = std::min<std::size_t>(BATCH_SIZE, urls.size());
    for (std::size_t start = 0; start < urls.size(); start += batch) {
        const std::size_t end = std::min(urls.size(), start + batch);
        std::vector<awaitable<ojson>> tasks;
        for (std::size_t i = start; i < end; ++i) {
            nlohmann::json one = request;
            one["url"] = urls[i];
            tasks.push_back(process_single_url(pool, std::move(one), job, deadline, caller_gone));
        }
        auto outcomes = co_await run_together(std::move(tasks));
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (outcomes[i].value) {
                records.push_back(std::move(*outcomes[i].value));
                continue;
            }
            const std::string& url = urls[start + i];
            const std::string err = what(outcomes[i].error);
            log::error("❌ 处理URL " + shown(url) + " 时出现异常: " + shown(err));
            records.push_back(failed_url(url, err, net::ErrorCode::capture_failed));
        }
    }

    try {
        log::info("📊 页面池统计: " + pool->get_stats().dump(-1, ' ', false));
    } catch (...) {
    }
    std::size_t successes = 0;
    for (const auto& r : records)
        if (r.value("success", false)) ++successes;
    log::info("✅ 所有URL处理完成，成功: " + std::to_string(successes) + "/" + std::to_string(records.size()));
    co_return records;
}

ojson send_draw_image_within(const nlohmann::json& request, std::chrono::milliseconds limit, CallerGone caller_gone) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::vector<ojson> records;
        std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    std::vector<std::string> urls;
    try {
        if (const auto list = request.find("urlList");
            list != request.end() && list->is_array() && list->size() > MAX_CAPTURE_URLS) {
            const std::string most = "最多 " + std::to_string(MAX_CAPTURE_URLS) + " 项";
            log::warning("内容过多（" + std::to_string(list->size()) + " 项），已拒绝: " + most);
            return ojson{{"status", "error"},
                         {"message", "内容过多: " + most},
                         {"code", net::code_name(net::ErrorCode::too_many_items)}};
        }
        urls = requested_urls(request);
        // The job borrows pages no longer than its caller waits for it, and
        // loads no further URL once nobody waits: the caller left, or its
        // wait ran out.
        const auto deadline = CaptureClock::now() + limit;
        auto abandoned = std::make_shared<std::atomic<bool>>(false);
        const CallerGone nobody_waits = [abandoned, caller_gone] {
            return abandoned->load() || (caller_gone && caller_gone());
        };
        asio::co_spawn(capture_executor(), process_urls_concurrently(request, deadline, nobody_waits),
                       [shared](std::exception_ptr e, std::vector<ojson> records) {
                           std::lock_guard lk(shared->m);
                           shared->error = e;
                           shared->records = std::move(records);
                           shared->done = true;
                           shared->cv.notify_all();
                       });
        std::unique_lock lk(shared->m);
        // Looked at now and then: a caller that left frees this thread too.
        const auto wait_end = std::chrono::steady_clock::now() + limit;
        while (!shared->done && std::chrono::steady_clock::now() < wait_end && !(caller_gone && caller_gone()))
            shared->cv.wait_until(lk, std::min(wait_end, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
        if (!shared->done) {
            // The job finishes the pages it has open and returns them; its
            // records are dropped.
            abandoned->store(true);
            lk.unlock();
            if (caller_gone && caller_gone()) {
                log::info("⏹️ 调用方已断开，截图任务不再加载后续网址");
                return all_failed(urls, CALLER_LEFT, net::ErrorCode::caller_gone);
            }
            log::error("❌ 请求处理超时");
            return all_failed(urls, "请求处理超时", net::ErrorCode::timeout);
        }
        if (shared->error) {
            // The job as a whole failed (no browser could be started): each
            // URL failed with that reason.
            const std::string err = what(shared->error);
            log::error("❌ 执行 sendDrawImage 出错: " + shown(err));
            return all_failed(urls, err, net::ErrorCode::capture_failed);
        }
        if (shared->records.size() == 1 && !shared->records[0].contains("url"))
            return ojson{{"status", "error"},
                         {"message", shared->records[0].value("error", NO_VALID_URL)},
                         {"code", shared->records[0].value("code", std::string(net::code_name(net::ErrorCode::missing_field)))}};
        ojson result = ojson::array();
        ojson failed = ojson::array();
        for (auto& r : shared->records) {
            const auto it = r.find("screenshots");
            if (r.value("success", false) && it != r.end() && it->is_array() && !it->empty())
                result.push_back(std::move(*it));
            else
            {
                failed.push_back(failure_record(r.value("url", ""), r.value("error", "截图失败"),
                                                r.value("code", std::string(net::code_name(net::ErrorCode::capture_failed)))));
                if (const auto s = r.find("status"); s != r.end()) failed.back()["status"] = *s;
            }
        }
        shared->records.clear();
        return capture_answer(std::move(result), std::move(failed));
    } catch (const std::exception& e) {
        log::error_with_trace(std::string("❌ 执行 sendDrawImage 出错: ") + e.what(),
                              logging::stack_text(e, "sendDrawImage"));
        return ojson{{"status", "error"}, {"message", e.what()}, {"code", net::code_name(net::ErrorCode::capture_failed)}};
    }
}

void check_capture_fields(const nlohmann::json& request) {
    if (!request.is_object()) return;
    const auto refuse = [](const std::string& why) {
        log::info("❌ 错误：" + why);
        throw net::CodedError(net::ErrorCode::invalid_field, why);
    };
    for (const char* name : {"url", "screenId", "completeId"})
        if (const auto it = request.find(name); it != request.end() && !it->is_null() && !it->is_string())
            refuse(std::string(name) + " 应为字符串类型，实际为 " + shown(it->dump()));
    const auto list = request.find("urlList");
    if (list == request.end() || list->is_null()) return;
    if (!list->is_array()) refuse("urlList 应为列表类型，实际为 " + shown(list->dump()));
    // Empty entries (null, "", 0, false) stay skipped.
    for (std::size_t i = 0; i < list->size(); ++i)
        if (!(*list)[i].is_string() && !is_empty_entry((*list)[i]))
            refuse("urlList[" + std::to_string(i) + "] 应为字符串类型，实际为 " + shown((*list)[i].dump()));
}

ojson sendDrawImage(const nlohmann::json& request, CallerGone caller_gone) {
    return send_draw_image_within(request, std::chrono::duration_cast<std::chrono::milliseconds>(REQUEST_TIMEOUT),
                                  std::move(caller_gone));
}

}  // namespace qp::capture
