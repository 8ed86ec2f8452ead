// The process is ending: a stop (signal, console close, the installer's quit
// request) or an update's hand-over. From the moment the ending begins no
// action may take the desktop; the action that holds it is waited for, within
// a bound, and the desktop is then kept until the process is gone, so no key
// or paste of this process follows.
#pragma once

#include <chrono>

namespace qp::platform {

enum class Ending { none, update, stop };

// What the process is ending for; none while it serves. A stop wins over an
// update (a stop during a hand-over still ends the process at once).
Ending ending();

// Marks the process as ending for `why`: from now on no action takes the desktop.
void begin_ending(Ending why);

// Marks the process as ending for `why`, then waits at most `limit` for the
// action that holds the desktop lock, and keeps the lock from then on. True
// once the desktop is taken (also when an earlier call already holds it);
// false when the action was still at work after `limit`.
bool take_desktop_for_ending(Ending why, std::chrono::steady_clock::duration limit);

// An update's hand-over that failed: sends may start again and the desktop
// goes back (a stop is never taken back).
void abandon_update_ending();

}  // namespace qp::platform
