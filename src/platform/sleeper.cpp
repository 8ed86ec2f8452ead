#include "platform/sleeper.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qp::platform {
namespace {
bool initial_fast() {
    const char* v = std::getenv("QUILLPOST_FAST_SLEEP");
    return v != nullptr && std::strcmp(v, "1") == 0;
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
