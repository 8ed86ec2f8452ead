#include "service/install.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "logging/logConfig.h"
#include "platform/desktop.h"
#include "platform/host.h"
#include "platform/installHost.h"
#include "platform/presence.h"
#include "net/portNumber.h"
#include "platform/updateHost.h"
#include "service/press.h"
#include "service/settings.h"
#include "platform/text.h"

namespace qp::service {
namespace fs = std::filesystem;

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string autostart_task_xml(const std::string& exe_path, const std::string& work_dir) {
    // S-1-5-32-545 is BUILTIN\Users: every interactive user belongs to it.
    return std::string(R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Author>Quillpost</Author>
    <Description>登录时启动鹊邮 Quillpost</Description>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Users">
      <GroupId>S-1-5-32-545</GroupId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>false</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <RestartOnFailure>
      <Interval>PT1M</Interval>
      <Count>3</Count>
    </RestartOnFailure>
  </Settings>
  <Actions Context="Users">
    <Exec>
      <Command>)") + xml_escape(exe_path) + R"(</Command>
      <WorkingDirectory>)" + xml_escape(work_dir) + R"(</WorkingDirectory>
    </Exec>
  </Actions>
</Task>
)";
}

namespace {

// Whether `line` sets `name` ("name = ..."), after an optional comment mark.
bool names(std::string_view line, const std::string& name, bool commented) {
    line = platform::trim_ascii(line);
    if (commented) {
        if (line.empty() || (line.front() != ';' && line.front() != '#')) return false;
        line = platform::trim_ascii(line.substr(1));
    }
    if (line.substr(0, name.size()) != name) return false;
    return platform::trim_ascii(line.substr(name.size())).substr(0, 1) == "=";
}

}  // namespace

std::string set_setting_line(std::string_view text, const std::string& name, const std::string& value) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = text.find('\n', at);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    std::optional<std::size_t> hit;
    for (const bool commented : {false, true}) {
        for (std::size_t i = 0; i < lines.size() && !hit; ++i)
            if (names(lines[i], name, commented)) hit = i;
        if (hit) break;
    }
    const bool crlf = text.find("\r\n") != std::string_view::npos;
    const std::string eol = crlf ? "\r\n" : "\n";
    const std::string line = name + " = " + value + eol;
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += hit && *hit == i ? std::string_view(line) : lines[i];
    if (!hit) {
        if (!out.empty() && out.back() != '\n') out += eol;
        out += line;
    }
    return out;
}

namespace {

int say(int code, const std::string& line) {
    platform::write_console(line + "\n");
    return code;
}

void register_task_for_this_exe() {
    const fs::path exe = platform::executable_path();
    platform::register_task(AUTOSTART_TASK_NAME, autostart_task_xml(platform::path_to_utf8(exe),
                                                                      platform::path_to_utf8(exe.parent_path())));
}

fs::path pending_file() { return platform::executable_dir() / AUTOSTART_PENDING_FILE; }

// A Task Scheduler that refuses, or is not running yet on a fresh machine,
// must not fail the whole install: the service registers the task at its
// next start instead.
int register_autostart() {
    try {
        register_task_for_this_exe();
    } catch (const std::exception& e) {
        std::ofstream(pending_file(), std::ios::binary | std::ios::trunc) << e.what() << "\n";
        return say(1, std::string("WARNING: 无法注册登录时启动的计划任务 ") + AUTOSTART_TASK_NAME + ": " + e.what() +
                          "；服务下次启动时将重新注册");
    }
    std::error_code ec;
    fs::remove(pending_file(), ec);
    return say(0, std::string("已注册登录时启动的计划任务: ") + AUTOSTART_TASK_NAME);
}

int unregister_autostart() {
    const bool existed = platform::delete_task(AUTOSTART_TASK_NAME);
    return say(0, std::string(existed ? "已删除计划任务: " : "计划任务不存在: ") + AUTOSTART_TASK_NAME);
}

int quit_running() {
    switch (platform::request_quit(std::chrono::seconds(30))) {
        case platform::QuitResult::not_running: return say(0, "服务未在运行");
        case platform::QuitResult::ended: return say(0, "服务已退出");
        case platform::QuitResult::timed_out: return say(1, "服务未在 30 秒内退出");
        case platform::QuitResult::refused: return say(1, "无权请求服务退出（需要管理员权限）");
    }
    return 1;
}

// Values given by the installer's properties; an empty value leaves the file
// as it is. A value the service would not accept fails the whole step, so a
// roll-out with a mistyped property fails instead of installing a service
// that ignores it.
std::string read_settings_file() {
    std::ifstream in(platform::executable_dir() / SETTINGS_FILE_NAME, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The status page at the port the settings file names (5000 without one).
// The start menu's shortcut runs it before any desktop exists, so it makes
// the presence of the build's own backend rather than asking for the
// service's.
int open_status_page() {
    Settings settings;
    apply_settings_text(settings, read_settings_file());
    const unsigned short port = settings.listening_port();
    platform::make_presence(platform::default_backend())->open_in_browser("http://127.0.0.1:" + std::to_string(port) + "/");
    return 0;
}

int configure_settings(const std::vector<std::string>& pairs) {
    const fs::path file = platform::executable_dir() / SETTINGS_FILE_NAME;
    std::string text = read_settings_file();
    bool changed = false;
    for (const auto& pair : pairs) {
        const std::size_t eq = pair.find('=');
        const std::string name = pair.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : std::string(platform::trim_ascii(pair.substr(eq + 1)));
        if (value.empty()) continue;
        if (name == "port") {
            const auto port = net::parse_port(value);
            if (!port || *port == 0) return say(1, "端口号无效（1 到 65535 的整数）: " + value);
        } else if (name == "allowed_origins") {
            Settings check;
            apply_settings_text(check, "allowed_origins = " + value);
            if (!check.problems.empty()) return say(1, "allowed_origins " + check.problems.front());
        } else {
            return say(1, "安装程序不能设置此项: " + name);
        }
        text = set_setting_line(text, name, value);
        changed = true;
    }
    if (!changed) return say(0, "设置文件未改动");
    const fs::path tmp = file.string() + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return say(1, "无法写入设置文件: " + platform::path_to_utf8(tmp));
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) return say(1, "无法替换设置文件: " + ec.message());
    return say(0, "已写入设置文件: " + platform::path_to_utf8(file));
}

}  // namespace

void register_pending_autostart() {
    try {
        std::error_code ec;
        if (!fs::exists(pending_file(), ec)) return;
        try {
            register_task_for_this_exe();
        } catch (const std::exception& e) {
            log::warning(std::string("⚠️ 安装时未能注册的登录启动计划任务仍无法注册，下次启动时再试: ") + e.what());
            return;
        }
        fs::remove(pending_file(), ec);
        log::info(std::string("已注册安装时未能注册的登录启动计划任务: ") + AUTOSTART_TASK_NAME);
    } catch (...) {
        // the start goes on without it
    }
}

std::optional<int> run_install_command(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    const std::string& mode = args.front();
    try {
        if (mode == "--register-autostart") return register_autostart();
        if (mode == "--unregister-autostart") return unregister_autostart();
        if (mode == "--start-autostart") {
            platform::run_task_in_console_session(AUTOSTART_TASK_NAME);
            return say(0, std::string("已启动计划任务: ") + AUTOSTART_TASK_NAME);
        }
        if (mode == "--quit-running") return quit_running();
        if (mode == "--open-status-page") return open_status_page();
        if (mode == "--configure-settings")
            return configure_settings(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const std::exception& e) {
        return say(1, mode + " 失败: " + e.what());
    }
    return std::nullopt;
}

}  // namespace qp::service
