#include "capture/driver.h"

#include <algorithm>
#include <cmath>

namespace qp::capture {
namespace {

// Pause between two looks. If the looks themselves took no time, a limit of 250 ms would give
// looks at 0, 100, 200 and 250 ms, the last pause being cut to 50.
constexpr Millis kPollInterval{100};

// Looks only at the first match in the document: if that one is hidden, the result is null even
// when a later match is visible. Any state other than 'visible' asks only that the element exists.
const char* kFindFn = R"JS((selector, state) => {
  const e = document.querySelector(selector);
  if (!e) return null;
  if (state === 'visible') {
    const s = getComputedStyle(e), r = e.getBoundingClientRect();
    if (s.visibility === 'hidden' || r.width <= 0 || r.height <= 0) return null;
  }
  return e;
})JS";

// A handle can outlive its element's place in the document; a detached element counts as not
// visible rather than as an error.
const char* kVisibleFn = R"JS((e) => {
  if (!e.isConnected) return false;
  const s = getComputedStyle(e), r = e.getBoundingClientRect();
  return s.visibility !== 'hidden' && r.width > 0 && r.height > 0;
})JS";

const char* kQueryAllFn = R"JS((root, selector) => Array.from(root.querySelectorAll(selector)))JS";

// An element taller than the window is aligned at its top, others are centred: in a window 800
// high, one of 1000 gets 'start'. Such a tall element never counts as in view, so it is scrolled
// on each call.
const char* kScrollFn = R"JS((e) => {
  if (!e.isConnected) throw new Error('Element is not attached to the DOM');
  const r = e.getBoundingClientRect();
  const inView = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
  if (!inView) e.scrollIntoView({block: r.height > innerHeight ? 'start' : 'center', inline: 'nearest', behavior: 'instant'});
  return true;
})JS";

// Scrolls the element into view when needed and returns its box in document
// coordinates.
const char* kShotFn = R"JS((e) => {
  if (!e.isConnected || e.getClientRects().length === 0) return null;
  let r = e.getBoundingClientRect();
  const inView = (b) => b.top >= 0 && b.left >= 0 && b.bottom <= innerHeight && b.right <= innerWidth;
  if (!inView(r)) {
    e.scrollIntoView({block: r.height > innerHeight ? 'start' : 'center', inline: 'nearest', behavior: 'instant'});
    r = e.getBoundingClientRect();
  }
  return {x: r.x + scrollX, y: r.y + scrollY, width: r.width, height: r.height};
})JS";

// Gives window coordinates, or document coordinates when page is true: with the page scrolled down
// 500, an element 20 below the window's top has y 20 or 520. An element without a rendered box,
// such as one under display: none, gives null.
const char* kBoxFn = R"JS((e, page) => {
  if (!e.isConnected || e.getClientRects().length === 0) return null;
  const r = e.getBoundingClientRect();
  const dx = page ? scrollX : 0, dy = page ? scrollY : 0;
  return {x: r.x + dx, y: r.y + dy, width: r.width, height: r.height};
})JS";

std::string limit_text(Millis limit) { return "Timeout " + std::to_string(limit.count()) + "ms exceeded."; }

}  // namespace

// Rounds to whole pixels and keeps each side at least 1, so a width of 100.4 becomes 100 and one
// of 0.3 becomes 1 instead of 0.
Box screenshot_clip(Box box) {
    Box clip;
    clip.x = std::round(box.x);
    clip.y = std::round(box.y);
    clip.width = std::max(1.0, std::round(box.width));
    clip.height = std::max(1.0, std::round(box.height));
    return clip;
}

awaitable<ElementPtr> Page::wait_for_selector(std::string selector, ElementState state, Millis limit) {
    const auto deadline = CaptureClock::now() + limit;
    const char* state_text = state == ElementState::Visible ? "visible" : "attached";
    std::string last_error;
    for (;;) {
        // Checked on each round, because the errors of a closed page would otherwise be taken for
        // passing ones and retried until the deadline.
        if (is_closed()) throw DriverError("Target page, context or browser has been closed");
        try {
            std::vector<Arg> args{Arg(selector), Arg(state_text)};
            auto found = co_await call_for_elements(kFindFn, std::move(args));
            if (!found.empty()) co_return found.front();
        } catch (const TimeoutError&) {
            // TimeoutError is a DriverError, so this handler has to stand before the general one;
            // a command that used up its own limit is not retried.
            throw;
        } catch (const DriverError& e) {
            // A selector the page cannot parse will not get better; anything
            // else (a navigation in between) is worth another look.
            const std::string what = e.what();
            if (what.find("SyntaxError") != std::string::npos || what.find("not a valid selector") != std::string::npos)
                throw;
            last_error = what;
        }
        // Tested after the look, so even a limit of zero gets one look, and the shortened last
        // pause is followed by a final one.
        if (CaptureClock::now() >= deadline) break;
        co_await sleep_for(std::min<CaptureClock::duration>(kPollInterval, deadline - CaptureClock::now()));
    }
    throw TimeoutError(limit_text(limit) + "\nwaiting for locator('" + selector + "') to be " + state_text);
}

awaitable<bool> Page::is_visible(ElementPtr e) {
    std::vector<Arg> args{Arg(e)};
    const json v = co_await call(kVisibleFn, std::move(args));
    co_return v.is_boolean() && v.get<bool>();
}

awaitable<void> Page::wait_for_function(std::string function, json arg, Millis limit) {
    const auto deadline = CaptureClock::now() + limit;
    for (;;) {
        if (is_closed()) throw DriverError("Target page, context or browser has been closed");
        try {
            std::vector<Arg> args{Arg(arg)};
            const json v = co_await call(function, std::move(args));
            // Null, false and 0 mean another round; an empty array or object ends the wait, as
            // both are truthy in JavaScript too.
            const bool truthy = !(v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
                                  (v.is_number() && v.get<double>() == 0.0) || (v.is_string() && v.empty()));
            if (truthy) co_return;
        } catch (const TimeoutError&) {
            throw;
        } catch (const DriverError& e) {
            const std::string what = e.what();
            // Only a syntax error is passed on. Other driver errors are dropped and the function
            // is run again, so a caller whose function keeps failing sees just the timeout.
            if (what.find("SyntaxError") != std::string::npos) throw;
        }
        if (CaptureClock::now() >= deadline) break;
        co_await sleep_for(std::min<CaptureClock::duration>(kPollInterval, deadline - CaptureClock::now()));
    }
    throw TimeoutError(limit_text(limit));
}

awaitable<json> Page::evaluate(std::string function, json arg) {
    std::vector<Arg> args{Arg(arg)};
    co_return co_await call(function, std::move(args));
}

awaitable<std::vector<ElementPtr>> Page::query_all(ElementPtr root, std::string selector) {
    std::vector<Arg> args{Arg(root), Arg(selector)};
    co_return co_await call_for_elements(kQueryAllFn, std::move(args));
}

awaitable<void> Page::scroll_into_view_if_needed(ElementPtr e) {
    std::vector<Arg> args{Arg(e)};
    co_await call(kScrollFn, std::move(args));
}

awaitable<std::optional<Box>> Page::bounding_box(ElementPtr e) {
    // False asks for window coordinates, so the box is only good until the page scrolls;
    // screenshot() uses document coordinates instead.
    std::vector<Arg> args{Arg(e), Arg(false)};
    const json b = co_await call(kBoxFn, std::move(args));
    if (!b.is_object()) co_return std::nullopt;
    co_return Box{b.value("x", 0.0), b.value("y", 0.0), b.value("width", 0.0), b.value("height", 0.0)};
}

awaitable<std::string> Page::screenshot(ElementPtr e) {
    std::vector<Arg> args{Arg(e)};
    const json b = co_await call(kShotFn, std::move(args));
    if (!b.is_object()) throw DriverError("Element is not visible");
    const double x = b.value("x", 0.0), y = b.value("y", 0.0);
    const double w = b.value("width", 0.0), h = b.value("height", 0.0);
    // Has to come before screenshot_clip, which would raise a size of zero to one pixel and hide
    // the failure.
    if (w <= 0 || h <= 0) throw DriverError("Element has no size to capture");
    co_return co_await capture_png(screenshot_clip(Box{x, y, w, h}));
}

platform::ProcessSlot<std::vector<unsigned short>>& blocked_loopback_ports_slot() {
    static platform::ProcessSlot<std::vector<unsigned short>> slot("the blocked loopback ports", {});
    return slot;
}

const std::vector<unsigned short>& blocked_loopback_ports() { return blocked_loopback_ports_slot().get(); }

}  // namespace qp::capture
