// Self-update: asking the update server for a newer version, downloading it
// beside the running executable, checking its code signature and handing over
// to it through a small relaunch script.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/errorCode.h"

#include "net/httpClient.h"
#include "platform/processSlot.h"
#include "platform/updateHost.h"

namespace qp::update {

// The built-in update check address: the update server's base address followed
// by "/v3/robot/weixin/plugin/update", chosen when the program is built (CMake
// cache variable QUILLPOST_UPDATE_URL); empty when the build names none. The
// settings file's `update_url` replaces it. Plain HTTP is acceptable: what is
// downloaded is trusted only through its code signature.
inline constexpr const char* DEFAULT_UPDATE_URL = QP_DEFAULT_UPDATE_URL;
inline constexpr const char* DEFAULT_PUBLISHER = "Quillpost";
inline constexpr const char* FALLBACK_DOWNLOAD_NAME = "update_app.exe";
inline constexpr const char* RELAUNCH_SCRIPT_NAME = "launch_new_ver.bat";
inline constexpr long long MAX_UPDATE_BYTES = 256LL * 1024 * 1024;
inline constexpr std::chrono::minutes UPDATE_DOWNLOAD_DEADLINE{10};

// {"status": "success" | "error", "message": ...}; an error adds its "code".
struct StatusRecord {
    std::string status;
    std::string message;
    net::ErrorCode code = net::ErrorCode::update_failed;
    bool ok() const { return status == "success"; }
    nlohmann::ordered_json to_json() const {
        nlohmann::ordered_json j{{"status", status}, {"message", message}};
        if (!ok()) j["code"] = net::code_name(code);
        return j;
    }
};

using Cleanup = std::function<void()>;

// Everything the update touches outside its own logic. The defaults are the
// running service's; tests replace single members.
struct UpdateHost {
    std::string update_url = DEFAULT_UPDATE_URL;
    std::string publisher = DEFAULT_PUBLISHER;
    // The executable the new version replaces; empty: the running one.
    std::filesystem::path executable;
    std::filesystem::path target_dir;  // empty: the executable's folder
    // Where the relaunch script's private folder is made; empty: the
    // process's temporary folder (on Windows the work folder's "temp", never
    // the user's %TEMP%: platform/workFolder.h).
    std::filesystem::path script_dir;
    std::function<std::unique_ptr<net::HttpClient>()> make_client = net::make_http_client;
    std::function<platform::SignatureVerdict(const std::filesystem::path&, const std::string&)> verify =
        platform::verify_code_signature;
    std::function<void(const std::filesystem::path&)> start_script = platform::run_batch_script;
    // Starts the one-shot exit timer; by default a detached thread that waits
    // one second and runs final_exit.
    std::function<void(Cleanup)> start_exit_timer;
    // The running version ("2.0.4"); an update must carry a newer file version.
    std::string current_version;
    // The administrator's exception (quillpost.ini `allow_downgrade`): an
    // update of exactly this version may be older; empty: none.
    std::string allow_downgrade;
    // The file version (VS_VERSIONINFO) of a downloaded executable, nothing
    // when it has none that can be read.
    std::function<std::optional<std::string>(const std::filesystem::path&)> file_version =
        platform::executable_file_version;
    // Bounds of one download: its size, and its whole time (connection, every
    // byte) however slowly the server sends.
    long long max_download_bytes = MAX_UPDATE_BYTES;
    std::chrono::milliseconds download_deadline = UPDATE_DOWNLOAD_DEADLINE;
};

// The update host, set once at start by the runtime (the built-in values
// until then).
UpdateHost& host();
platform::ProcessSlot<UpdateHost>& host_slot();

// The file name an update is saved under: the address's last "/" segment cut
// before "?", kept only when it is a plain name ([A-Za-z0-9._-], no "..", not
// only dots, not a Windows device name); otherwise "update_app.exe".
std::string download_name(std::string_view url);

// How often the relaunch script tries, a second apart, to put the new
// version in place of the old executable before it gives up.
inline constexpr int RELAUNCH_REPLACE_ATTEMPTS = 15;
// Given by the relaunch script to the executable it starts again when the
// new version could not take its place; that start logs the failure.
inline constexpr const char* UPDATE_NOT_APPLIED_FLAG = "--update-not-applied";

// The relaunch script as text (UTF-8, CR LF after every line) and as the
// bytes written to disk (GBK), for the verified new executable's full path
// and the path of the executable it replaces, both in Windows form. The
// script waits until the old process has ended (the rename over a running
// executable fails until then), renames the new file over the old one,
// points the desktop shortcut at it and starts it with --updated; when the
// rename keeps failing it starts what is there with --updated
// --update-not-applied (the new file itself when no executable is left).
// Throws when a path cannot be carried safely (a double quote or line break)
// or has a character GBK cannot write.
std::string relaunch_script_text(const std::string& new_path, const std::string& exe_path);
std::string relaunch_script_bytes(const std::string& new_path, const std::string& exe_path);

// Logs an ERROR when the relaunch script started this executable again
// because the new version could not take its place (`args` holds
// UPDATE_NOT_APPLIED_FLAG).
void report_relaunch(const std::vector<std::string>& args);

// The download address of a newer version, or nothing. Never throws.
std::optional<std::string> check_for_updates(const std::string& current_version);

// True when the whole body was written to `dest_path`, within the host's
// size cap and overall deadline. Never throws. When the server answered an
// error status, `http_status` (if given) receives it.
bool download_file(const std::string& url, const std::filesystem::path& dest_path, int* http_status = nullptr);

inline constexpr const char* UPDATING_MESSAGE = "服务正在更新，请稍后重试";
// How long the hand-over waits for the send in progress.
inline constexpr std::chrono::seconds HAND_OVER_DESKTOP_WAIT{120};

// True once a verified update began its hand-over: the process is about to
// end, so no send may start (they are answered 503 UPDATING_MESSAGE). The
// hand-over takes the desktop lock, waiting for the send in progress, before
// it starts the new version, and keeps it until the process ends.
bool handing_over();

// Whether two versions name the same one ("2.0.3" and "2.0.3.0"): dotted
// numbers compared part by part, missing parts as 0. False when either is not
// such a version.
bool is_same_version(const std::string& a, const std::string& b);

// Whether `candidate` (a file version, "2.0.5.0") is newer than `current`
// ("2.0.4"): dotted numbers compared part by part, missing parts as 0. False
// when either is not such a version.
bool is_newer_version(const std::string& candidate, const std::string& current);

// Download, verify, hand over, and end this process one second later. One
// update runs at a time: a call while another runs (or after one handed over)
// answers {"status": "error", "message": "更新正在进行中"}. An executable whose
// file version is not newer than the running one is refused
// ({"status": "error", "message": "更新版本不高于当前版本"}) unless it is
// exactly the host's `allow_downgrade` (the settings file's; a WARNING says
// so). No request can allow a downgrade.
StatusRecord update_program(const std::string& url, Cleanup cleanup = {});
// Lets a test that ended with a hand-over run another update.
void reset_update_guard_for_tests();

// Removes what interrupted updates left: staging folders (".quillpost_update_*"
// beside the executable) and relaunch folders ("quillpost_relaunch_*" in the
// script folder) last changed more than `older_than` ago. Nothing while an
// update runs. Never throws; returns how many folders went.
int remove_leftovers(std::chrono::minutes older_than = std::chrono::minutes(60));

// Runs the clean-up (a failure is logged) and ends the process with code 0.
[[noreturn]] void final_exit(const Cleanup& cleanup);

}  // namespace qp::update
