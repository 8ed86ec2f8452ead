// What the installer needs from the host: the logon task that starts the
// service, and the named quit request through which an installer stops the
// running service before replacing its files.
//
// Windows: the Task Scheduler COM API and two named objects with a DACL that
// lets only SYSTEM and Administrators in, made in a private namespace bound
// to the Administrators SID (no program without that group in its token can
// make the namespace, so none can make the names first). Where private
// namespaces are missing (Wine 8 has none: CreateBoundaryDescriptor gives
// nothing), the objects are made in the global namespace and one that
// already existed is used only when its owner is SYSTEM or Administrators
// (squatted_object; Wine reports every owner as the user, so there the
// check is tested on its inputs and the Wine test shows only the squat).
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
// The private namespace's alias and the objects' names inside it.
inline constexpr const char* PRIVATE_NAMESPACE = "Quillpost";
inline constexpr const char* QUIT_EVENT_PRIVATE_NAME = "Quillpost\\Quit";
inline constexpr const char* RUNNING_MUTEX_PRIVATE_NAME = "Quillpost\\Running";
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
// made (for example without the right to create global objects). A squatted
// global object is left alone with an ERROR (returned as the text of
// `problems`): a squatted mutex does not stop the start (the port already
// keeps a second copy out), a squatted event is never waited on.
void start_quit_listener(std::function<void()> on_quit, std::string* problems = nullptr);

// Whether a named object that `already_existed` when the service asked for
// it was made by someone else first: its owner is neither SYSTEM nor
// Administrators. Such an object is not used: whoever made it could set or
// hold it at will.
bool squatted_object(bool already_existed, const std::string& owner_sid);

enum class QuitResult { not_running, ended, timed_out, refused };
// Sets the quit event of a running service and waits up to `wait` for its
// process to end.
QuitResult request_quit(std::chrono::milliseconds wait);

}  // namespace qp::platform
