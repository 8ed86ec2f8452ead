// Every fixed pause of the service goes through here, so a test can run the
// whole service on a fast-forwarded clock.
//
// Real mode sleeps. Fast mode (QUILLPOST_FAST_SLEEP=1, read by the Linux
// build only, or set_fast(true) in a unit test) returns at once and only advances a virtual clock that tests read
// to check how long a sequence would have taken.
#pragma once

#include <chrono>

namespace qp::platform {

void pause(std::chrono::milliseconds d);
inline void pause_seconds(double s) {
    pause(std::chrono::milliseconds(static_cast<long long>(s * 1000.0 + 0.5)));
}

void set_fast_sleep(bool fast);
bool fast_sleep();
// Total of all pauses taken so far (real or virtual).
std::chrono::milliseconds paused_total();

}  // namespace qp::platform
