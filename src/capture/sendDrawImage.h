// Section capture: PNG screenshots (base64) of the direct child divs of a
// page element, for one URL or a list captured ten at a time.
//
// All browser work runs on one capture thread with its own event loop,
// started at load; request threads hand whole jobs to it and wait.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/asyncKit.h"
#include "capture/driver.h"
#include "capture/pagePool.h"

namespace qp::capture {

// Creates the capture loop and starts the thread that runs it for the life
// of the process. A second call does nothing.
void start_capture_loop();
// The loop's executor (starts the loop when it is not running yet).
asio::any_io_executor capture_executor();

// The action "sendDrawIamge": blocks the calling thread up to 180 s. Its
// answer accounts for every requested URL, in request order:
//   {"result": [[base64, ...], ...], "failed": [{"url", "error", "code"}, ...]}
// "result" holding the screenshot lists of the URLs that succeeded ("failed"
// empty when all did; the route leaves it out of the answer then); when
// none did, {"status": "error", "message": ALL_CAPTURES_FAILED, "code":
// "all_captures_failed", "failed": [...]}; a request that cannot be read,
// {"status": "error", "message": ..., "code": ...}.
// Never throws.
inline constexpr const char* ALL_CAPTURES_FAILED = "截图全部失败";
// A urlList of more entries is refused whole before any page is loaded
// ({"status": "error", "message": "内容过多: 最多 20 项"}): each entry costs a
// page load of up to 30 s.
inline constexpr std::size_t MAX_CAPTURE_URLS = 20;
// Whether the caller still waits for the answer; asked on the capture loop,
// so it must stay callable after the request has ended. Once it says no
// (or the caller's wait ran out), no further URL of the job is loaded: each
// is answered CALLER_LEFT without a page.
using CallerGone = std::function<bool()>;
inline constexpr const char* CALLER_LEFT = "调用方已断开，未加载";
nlohmann::ordered_json sendDrawImage(const nlohmann::json& request, CallerGone caller_gone = {});
// Refuses a field of the wrong type (net::CodedError, invalid_field) before
// any page is loaded: url, screenId, completeId not text; urlList not a list,
// or an entry that is neither text nor empty.
void check_capture_fields(const nlohmann::json& request);
// The same with another waiting limit (tests).
nlohmann::ordered_json send_draw_image_within(const nlohmann::json& request, std::chrono::milliseconds limit,
                                              CallerGone caller_gone = {});

// The job and its steps, on the capture loop.
// A job's URLs borrow their pages as job `job` until `deadline` (see
// PagePool::get_page); the default is a new job that may wait LEND_LIMIT.
awaitable<std::vector<nlohmann::ordered_json>> process_urls_concurrently(
    nlohmann::json request, std::optional<CaptureClock::time_point> deadline = std::nullopt,
    CallerGone caller_gone = {});
awaitable<nlohmann::ordered_json> process_single_url(std::shared_ptr<PagePool> pool, nlohmann::json request,
                                                     long job = 0,
                                                     std::optional<CaptureClock::time_point> deadline = std::nullopt,
                                                     CallerGone caller_gone = {});
awaitable<bool> wait_for_element(PagePtr page, std::string selector, Millis limit = Millis(5500));
awaitable<std::vector<std::string>> take_screenshots(PagePtr page, std::string screen_id);

// take_screenshots with the way chosen: `Auto` photographs all children in
// one screenshot and cuts it where the browser and the page allow it
// (sectionCut.h), and otherwise each child by itself, as `EachChild` always
// does. The result says which way was taken, and why not the cut.
enum class ShotWay { Auto, EachChild };
struct ChildShots {
    std::vector<std::string> texts;
    bool cut = false;
    std::string why_each;  // why the children were photographed one by one under Auto
};
awaitable<ChildShots> take_child_screenshots(PagePtr page, std::string screen_id, ShotWay way);
awaitable<void> adjust_viewport_for_element(PagePtr page, ElementPtr element);

// Whether the URL may be captured: http and https only (any case).
bool is_web_url(const std::string& url);

// The viewport a child of this box needs, or none when the current one will
// do: taller boxes get their height plus 200, and at least their width plus
// 200.
std::optional<ViewportSize> enlarged_viewport(ViewportSize current, Box box);

}  // namespace qp::capture
