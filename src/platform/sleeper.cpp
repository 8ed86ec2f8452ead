#include "platform/sleeper.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qp::platform {
namespace {
// Tests of the Linux build fast-forward the service's pauses; the Windows
// build never reads the environment for it.
bool initial_fast() {
#ifdef _WIN32
    return false;
#else
    const char* v = std::getenv("QUILLPOST_FAST_SLEEP");
    return v != nullptr && std::strcmp(v, "1") == 0;
#endif
}
std::atomic<bool> g_fast{initial_fast()};
std::atomic<long long> g_total_ms{0};
}  // namespace

void pause(std::chrono::milliseconds d) {
    g_total_ms += d.count();
    if (!g_fast) std::this_thread::sleep_for(d);
}
void set_fast_sleep(bool fast) { g_fast = fast; }
bool fast_sleep() { return g_fast; }
std::chrono::milliseconds paused_total() { return std::chrono::milliseconds(g_total_ms.load()); }

}  // namespace qp::platform
