// The composition root: the one place the process-wide objects are built.
//
// start_runtime builds them once, in this order; each step needs the ones
// before it:
//
//  1. Host: broken pipes fail a write instead of ending the process; large
//     freed blocks go back to the system. Before any thread exists.
//  2. The settings (quillpost.ini, then on Linux the environment) and the
//     pace they choose (platform::pace_slot). The trust settings come before
//     the logger because they configure it: whether ERROR records reach the
//     cloud log, and where.
//  3. The work folder (Windows) or a usable temporary folder, then the
//     logger (logging::setup_logger), which may fall back to it; then the
//     work folder's errors and the settings are logged. Before anything
//     writes a file.
//  4. The capture loop thread.
//  5. The port and the desktop of the Linux build's environment; a port
//     that is not one throws StartFailure (logged, then exit 1). The settings
//     are complete now and set (settings_slot).
//  6. The desktop (platform::desktop_slot: the simulated one or Win32), then
//     the presence made for its backend (platform::presence_slot): every
//     sender, the consent box and the tray need them.
//  7. What wecom and capture take from the settings: the chat window classes,
//     the browser executable, and the loopback ports no captured page may
//     reach (the service's own) — before any browser starts.
//  8. The origin consent (origin_consent_slot; it asks through the presence)
//     and the update host (update::host_slot).
//
// Later, in run's main sequence (press.cpp): the service's own port, once it
// is bound (net::own_port_slot, so no download reaches it), then the send
// journal and the outbox (outbox_slot), which replays what the last run left.
//
// Every object lives in a platform::ProcessSlot of its library: a second
// set, or a read before the set, throws platform::SlotError naming it. A unit
// test puts what it needs in place with a platform::ScopedRuntime, which
// restores what was there when the test ends.
#pragma once

#include <stdexcept>

namespace qp::service {

// A start step that cannot go on (the message says why); the process logs
// it and ends with 1.
struct StartFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Steps 1 to 8 above. Once per process: a second call throws SlotError.
void start_runtime();

}  // namespace qp::service
