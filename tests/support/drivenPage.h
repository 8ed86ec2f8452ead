// One page in a real headless Chromium driven through the project's own
// DevTools client, for tests that read what a page shows or saw. Run the
// coroutines with on_capture_loop.
#pragma once

#include <string>
#include <vector>

#include "capture/cdpDriver.h"
#include "platform/browserProcess.h"

namespace qp::test {

struct DrivenPage {
    capture::BrowserPtr browser;
    capture::ContextPtr context;
    capture::PagePtr page;
};

// Launches Chromium with `args`, opens one page in a context of its own and
// loads `url`.
inline capture::awaitable<DrivenPage> open_driven_page(std::string url, std::vector<std::string> args,
                                                       capture::ViewportSize viewport, std::string user_agent) {
    using namespace std::chrono_literals;
    capture::LaunchSettings launch;
    launch.executable = platform::browser_locations(platform::BrowserFamily::Chromium).front();
    launch.args = std::move(args);
    DrivenPage open;
    open.browser = co_await capture::launch_chromium(launch);
    open.context = co_await open.browser->new_context(viewport, user_agent);
    open.page = co_await open.context->new_page();
    co_await open.page->navigate(url, capture::WaitUntil::Load, 30s);
    co_return open;
}

inline capture::awaitable<bool> close_driven_page(capture::BrowserPtr browser) {
    co_await browser->close();
    co_return true;
}

}  // namespace qp::test
