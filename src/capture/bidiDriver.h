// The WebDriver BiDi driver for Firefox, the fallback when no Chromium-family
// browser starts. Firefox offers BiDi only on a WebSocket, so this is the one
// case with a port: 127.0.0.1 only, a port chosen by the browser, and one
// session that this service takes at once.
#pragma once

#include <memory>

#include "capture/browserProfile.h"
#include "capture/cdpDriver.h"
#include "capture/driver.h"

namespace qp::capture {

// Starts Firefox with a fresh profile (background services off) and connects.
awaitable<BrowserPtr> launch_firefox(LaunchSettings launch);

// Connects over any transport (tests use a stub).
awaitable<BrowserPtr> connect_bidi(std::unique_ptr<Transport> transport,
                                   std::unique_ptr<platform::BrowserProcess> process,
                                   std::unique_ptr<ProfileDir> profile, Millis limit);

}  // namespace qp::capture
