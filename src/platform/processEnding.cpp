#include "platform/processEnding.h"

#include <atomic>

#include "platform/desktopLock.h"

namespace qp::platform {
namespace {
std::atomic<Ending> g_ending{Ending::none};
std::atomic<bool> g_desktop_kept{false};  // an ending holds the desktop lock for good

}  // namespace

void begin_ending(Ending why) {
    Ending now = g_ending.load();
    // none -> update -> stop; never back, except through abandon_update_ending.
    while (static_cast<int>(now) < static_cast<int>(why) && !g_ending.compare_exchange_weak(now, why)) {
    }
}

Ending ending() { return g_ending.load(); }

bool take_desktop_for_ending(Ending why, std::chrono::steady_clock::duration limit) {
    begin_ending(why);
    if (g_desktop_kept) return true;
    // Waiters ahead of this one give up when they see the ending (one that was
    // granted the lock meanwhile hands it back untouched). Two endings at once
    // (a stop during a hand-over): the one granted keeps it for both.
    const auto wait = desktop_lock().lock_within(limit, [] { return g_desktop_kept.load(); });
    if (wait == FairMutex::Wait::granted) {
        g_desktop_kept = true;
        return true;
    }
    return g_desktop_kept;
}

void abandon_update_ending() {
    Ending expected = Ending::update;
    if (!g_ending.compare_exchange_strong(expected, Ending::none)) return;  // a stop keeps everything
    if (g_desktop_kept.exchange(false)) desktop_lock().unlock();
}

}  // namespace qp::platform
