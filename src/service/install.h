// What the installer asks of quillpost.exe, as command-line modes that do
// their one job and end without starting the service:
//
//   --register-autostart    registers the logon task "Quillpost" for this exe;
//                           when the Task Scheduler refuses (or is not
//                           running yet), leaves AUTOSTART_PENDING_FILE
//                           beside the exe and ends with 1: the package
//                           ignores that failure, and the service registers
//                           the task at its next start
//   --start-autostart       starts that task now in the console user's session
//   --unregister-autostart  deletes the task (no task is not an error)
//   --quit-running          asks a running service to end and waits for it
//   --open-status-page      opens http://127.0.0.1:<port>/ in the default browser
//   --configure-settings name=value...
//                           writes `port` / `allowed_origins` into the
//                           settings file beside the exe
//
// Exit code 0 on success, 1 with a line on standard output on failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp::service {

inline constexpr const char* AUTOSTART_TASK_NAME = "Quillpost";
// Beside the exe while the logon task still has to be registered.
inline constexpr const char* AUTOSTART_PENDING_FILE = "autostart.pending";

// At the service's start: when AUTOSTART_PENDING_FILE is beside the exe, the
// logon task is registered (INFO, the file removed) or the failure logged as
// a WARNING (the file kept for the next start). Never throws.
void register_pending_autostart();

// Text safe inside an XML element or a double-quoted attribute.
std::string xml_escape(std::string_view text);

// The Task Scheduler definition of the logon task: started at the logon of
// any member of Users in that user's session, with the highest rights the
// user has (an administrator's full token, without a consent prompt), no time
// limit, restarted up to three times a minute apart when it fails, one
// instance at a time, also on battery.
std::string autostart_task_xml(const std::string& exe_path, const std::string& work_dir);

// `text` of a settings file with `name = value` set: the first active line of
// that name is replaced, else the first commented-out one ("; name = ..."),
// else the line is added at the end. Other lines are kept byte for byte.
std::string set_setting_line(std::string_view text, const std::string& name, const std::string& value);

// Runs the mode the arguments name; nothing when they name none.
std::optional<int> run_install_command(const std::vector<std::string>& args);

}  // namespace qp::service
