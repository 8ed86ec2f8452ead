// What the installer needs from the host: the logon task that starts the
// service, and the named quit request through which an installer stops the
// running service before replacing its files.
//
// Windows: the Task Scheduler COM API and two objects in the global
// namespace ("Global\..."), both with a DACL that lets only SYSTEM and
// Administrators in.
// Elsewhere every call reports that it is not available.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace qp::platform {

// The event an installer sets to ask the service to end, and the mutex the
// service's main thread holds for the life of the process (a waiter learns
// from it that the process has ended).
inline constexpr const char* QUIT_EVENT_NAME = "Global\\QuillpostQuit";
inline constexpr const char* RUNNING_MUTEX_NAME = "Global\\QuillpostRunning";
// Only SYSTEM and the Administrators group may open them.
inline constexpr const char* QUIT_OBJECTS_SDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Registers (or replaces) the task `name` in the root folder from its XML
// definition. Throws std::runtime_error naming the failing call.
void register_task(const std::string& name, const std::string& xml);
// Deletes the task; false when there was none. Throws on other failures.
bool delete_task(const std::string& name);
// Starts the task now in the session of the user at the console. Throws
// when there is none or the Task Scheduler refuses.
void run_task_in_console_session(const std::string& name);

// Creates the quit event and takes the running mutex on the calling thread
// (call it from the main thread), then waits on a thread of its own and
// calls `on_quit` once the event is set. Throws when the objects cannot be
// made (for example without the right to create global objects).
void start_quit_listener(std::function<void()> on_quit);

enum class QuitResult { not_running, ended, timed_out, refused };
// Sets the quit event of a running service and waits up to `wait` for its
// process to end.
QuitResult request_quit(std::chrono::milliseconds wait);

}  // namespace qp::platform
