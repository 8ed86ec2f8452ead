// The DevTools-protocol driver for browsers of the Chromium family, over the
// browser's own pipe: one browser connection, page sessions attached with
// flatten=true, one browser context per pool page.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/browserProfile.h"
#include "capture/driver.h"
#include "platform/browserProcess.h"

namespace qp::capture {

struct LaunchSettings {
    std::filesystem::path executable;
    std::vector<std::string> args;  // the configured arguments
    bool headless = true;
    Millis limit{30000};            // until the browser answers
    // How the process is made; empty: platform::launch_browser (tests put a
    // stand-in here).
    std::function<std::unique_ptr<platform::BrowserProcess>(const asio::any_io_executor&,
                                                            const platform::BrowserLaunchOptions&)>
        start_process;
};

// The launch settings' way of making the process.
std::unique_ptr<platform::BrowserProcess> start_browser_process(const LaunchSettings& launch,
                                                                const asio::any_io_executor& executor,
                                                                const platform::BrowserLaunchOptions& options);

// Starts a Chromium-family browser with the DevTools pipe and a fresh
// profile, and connects to it. Throws when it cannot be started or does not
// answer within the limit.
awaitable<BrowserPtr> launch_chromium(LaunchSettings launch);

// Connects over any transport (tests use a stub). The process and profile,
// when given, are ended and removed with the browser.
awaitable<BrowserPtr> connect_cdp(std::unique_ptr<Transport> transport,
                                  std::unique_ptr<platform::BrowserProcess> process,
                                  std::unique_ptr<ProfileDir> profile, Millis limit);

}  // namespace qp::capture
