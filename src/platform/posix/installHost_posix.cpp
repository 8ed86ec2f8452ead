// The Linux build has no Task Scheduler and no installer: SIGTERM ends it.
#include <stdexcept>

#include "platform/installHost.h"

namespace qp::platform {
namespace {
[[noreturn]] void unavailable() { throw std::runtime_error("仅 Windows 版本支持此操作"); }
}  // namespace

void register_task(const std::string&, const std::string&) { unavailable(); }
bool delete_task(const std::string&) { unavailable(); }
void run_task_in_console_session(const std::string&) { unavailable(); }
// SIGTERM is the quit request here.
void start_quit_listener(std::function<void()>, std::string*) {}
QuitResult request_quit(std::chrono::milliseconds) { return QuitResult::not_running; }

}  // namespace qp::platform
