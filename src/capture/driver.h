// The typed operations the page pool and the capture need from a browser:
// a browser with isolated contexts, pages in them, navigation with a wait
// condition, element waits and queries, viewports and element screenshots.
// Two implementations: the DevTools protocol (Chromium family, over the pipe)
// and WebDriver BiDi (Firefox). Everything runs on the capture loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/asyncKit.h"
#include "capture/connection.h"
#include "platform/processSlot.h"

namespace qp::capture {

// A reference to a node inside a page, as the protocol names it.
struct Element {
    json ref;
};
using ElementPtr = std::shared_ptr<Element>;

struct Box {
    double x = 0, y = 0, width = 0, height = 0;
};
struct ViewportSize {
    int width = 0, height = 0;
};

// The rectangle an element screenshot takes of a box (document
// coordinates): whole pixels, the position rounded, the size rounded and at
// least 1, so an element at a fractional offset comes out at its own size.
Box screenshot_clip(Box box);

enum class WaitUntil { Load, NetworkIdle };
enum class ElementState { Attached, Visible };

// One argument of a page-side function: a JSON value or an element.
struct Arg {
    json value;
    ElementPtr element;
    Arg(json v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
    Arg(const char* s) : value(s) {}      // NOLINT
    Arg(ElementPtr e) : element(std::move(e)) {}  // NOLINT
};

class Page {
public:
    virtual ~Page() = default;

    // --- what each protocol provides ---
    virtual awaitable<void> navigate(std::string url, WaitUntil until, Millis limit) = 0;
    virtual bool is_closed() const = 0;
    virtual awaitable<void> close() = 0;
    // Calls a page-side function with the arguments; its value comes back as
    // JSON (a promise is awaited).
    virtual awaitable<json> call(std::string function, std::vector<Arg> args) = 0;
    // Like call, for a function that returns an element, null, or a list of
    // elements; the elements come back as references.
    virtual awaitable<std::vector<ElementPtr>> call_for_elements(std::string function, std::vector<Arg> args) = 0;
    // PNG of a rectangle of the document (CSS pixels), base64 text as the
    // browser sent it, wherever the page is scrolled.
    virtual awaitable<std::string> capture_png(Box clip) = 0;
    // Whether capture_png_fast is the browser's own quicker encoding (true
    // for the DevTools protocol). Without it the capture photographs each
    // section by itself.
    virtual bool has_fast_capture() const { return false; }
    // Like capture_png, with the browser encoding for speed rather than size.
    virtual awaitable<std::string> capture_png_fast(Box clip) { return capture_png(clip); }
    virtual awaitable<void> set_viewport_size(ViewportSize size) = 0;

    // --- built on the above ---
    ViewportSize viewport_size() const { return viewport_; }
    void set_default_timeout(Millis t) { default_timeout_ = t; }
    Millis default_timeout() const { return default_timeout_; }

    // The first element matching `selector` in the given state; throws
    // TimeoutError when none appears within `limit`.
    awaitable<ElementPtr> wait_for_selector(std::string selector, ElementState state, Millis limit);
    awaitable<bool> is_visible(ElementPtr e);
    // Polls `function(arg)` until it returns a true value.
    awaitable<void> wait_for_function(std::string function, json arg, Millis limit);
    awaitable<json> evaluate(std::string function, json arg);
    awaitable<std::vector<ElementPtr>> query_all(ElementPtr root, std::string selector);
    awaitable<void> scroll_into_view_if_needed(ElementPtr e);
    // Relative to the viewport; none when the element is not rendered.
    awaitable<std::optional<Box>> bounding_box(ElementPtr e);
    // PNG of the element alone, base64.
    awaitable<std::string> screenshot(ElementPtr e);

protected:
    ViewportSize viewport_{};
    Millis default_timeout_{30000};
};
using PagePtr = std::shared_ptr<Page>;

class Context {
public:
    virtual ~Context() = default;
    virtual awaitable<PagePtr> new_page() = 0;
    virtual awaitable<void> clear_cookies() = 0;
    virtual awaitable<void> close() = 0;
};
using ContextPtr = std::shared_ptr<Context>;

class Browser {
public:
    virtual ~Browser() = default;
    virtual awaitable<ContextPtr> new_context(ViewportSize viewport, std::string user_agent) = 0;
    // Ends the browser (politely, then by force) and removes its profile.
    virtual awaitable<void> close() = 0;
    // Ends the browser at once, without asking it (a hung browser would not
    // answer); everything pending on it fails.
    virtual void terminate() = 0;
    // A cheap command the browser answers from its own process; throws
    // TimeoutError when no answer comes within `limit`.
    virtual awaitable<void> ping(Millis limit) = 0;
    virtual bool connected() const = 0;
};
using BrowserPtr = std::shared_ptr<Browser>;

// The loopback ports captured pages may not reach: the service's own. Set
// once at start by the runtime, before a browser is launched (none until
// then). Every page the drivers open fails requests to these ports on
// 127.0.0.0/8, localhost and [::1] inside the browser, so a captured page can
// neither drive the service nor read it.
const std::vector<unsigned short>& blocked_loopback_ports();
platform::ProcessSlot<std::vector<unsigned short>>& blocked_loopback_ports_slot();

}  // namespace qp::capture
