// The composition root: every process-wide object, built once, in order.
#include "service/runtime.h"

#include <algorithm>

#include "capture/driver.h"
#include "capture/pagePool.h"
#include "capture/sendDrawImage.h"
#include "logging/aliyunSls.h"
#include "logging/logConfig.h"
#include "net/httpClient.h"
#include "platform/desktop.h"
#include "platform/host.h"
#include "platform/pace.h"
#include "platform/presence.h"
#include "platform/processEnding.h"
#include "platform/settings.h"
#include "platform/tempFile.h"
#include "platform/workFolder.h"
#include "service/originConsent.h"
#include "service/origins.h"
#include "service/press.h"
#include "service/settings.h"
#include "update/update.h"
#include "wecom/openQywx.h"

namespace qp::service {
namespace fs = std::filesystem;

namespace {

// The remote handler for ERROR records: one POST per record through the
// platform's HTTP client, no retries.
std::shared_ptr<spdlog::sinks::sink> make_remote_handler(const std::string& endpoint) {
    std::shared_ptr<net::HttpClient> client = net::make_http_client();
    auto post = [client](const std::string& url, const std::string& body, std::chrono::milliseconds limit) {
        // The limit holds for the whole request, not each phase; the answer,
        // its status included, is not read.
        client->send(net::json_post(url, body, limit));
    };
    logging::SlsHostSources sources;
    sources.host_name = platform::host_name;
    sources.ipv4_of = platform::host_ipv4;
    sources.env = platform::env;
    return std::make_shared<logging::AliyunSLSHandler>(endpoint, logging::SLS_PROJECT, logging::SLS_LOGSTORE, post,
                                                       logging::read_sls_host_facts(sources));
}

// The temporary folder the service uses, and why it is not the system's
// when it is not.
struct TempFolderChoice {
    fs::path path;       // empty: none usable
    std::string notice;  // empty when the system's folder is used
};

// The system's temporary folder when it exists and a file can be made in it,
// else the first usable of "Quillpost/temp" in the application-data folder
// and "temp" beside the executable (made when missing). Never throws.
TempFolderChoice choose_temp_folder(const fs::path& app_data_dir, const fs::path& exe_dir) {
    // A file can be made (and removed) there.
    const auto usable = [](const fs::path& dir) {
        std::error_code ec;
        if (dir.empty() || !fs::is_directory(dir, ec)) return false;
        try {
            const fs::path probe = platform::create_unique_file(dir, "quillpost_probe_", ".tmp");
            fs::remove(probe, ec);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    std::error_code ec;
    const fs::path system = fs::temp_directory_path(ec);
    TempFolderChoice choice;
    if (!ec && usable(system)) {
        choice.path = system;
        return choice;
    }
    std::vector<fs::path> others;
    if (!app_data_dir.empty()) others.push_back(app_data_dir / "Quillpost" / "temp");
    if (!exe_dir.empty()) others.push_back(exe_dir / "temp");
    const std::string what = ec ? "系统临时文件夹不可用（" + ec.message() + "）"
                                : "系统临时文件夹不可用: " + platform::path_to_utf8(system);
    for (const auto& dir : others) {
        if (fs::create_directories(dir, ec), usable(dir)) {
            choice.path = dir;
            choice.notice = what + "，临时文件写入: " + platform::path_to_utf8(dir);
            return choice;
        }
    }
    std::string tried;
    for (const auto& c : others) tried += (tried.empty() ? "" : "、") + platform::path_to_utf8(c);
    choice.notice = what + "，备用文件夹也不可用（" + tried + "）";
    return choice;
}

// The settings: built-in defaults, then the settings file beside the
// executable (then, on Linux only, the environment).
Settings load_trust_settings() {
    Settings defaults;
    defaults.publisher = update::DEFAULT_PUBLISHER;
    defaults.update_url = update::DEFAULT_UPDATE_URL;
    defaults.sls_endpoint = logging::DEFAULT_SLS_ENDPOINT;
    return load_settings(platform::executable_dir() / SETTINGS_FILE_NAME, std::move(defaults));
}

void log_trust_settings(const Settings& s) {
    const std::string file = platform::path_to_utf8(s.file);
    log::info(s.file_read ? "已读取设置文件: " + file : "未找到设置文件，使用内置设置: " + file);
    for (const auto& name : s.from_environment) log::info("设置由环境变量覆盖: " + name);
    for (const auto& p : s.problems) log::warning("⚠️ 设置文件 " + file + " " + p);
    if (!s.remote_errors) log::info("远程错误上报已关闭（sls_endpoint = off）：ERROR 记录只写入本地日志");
    log::info(std::string("发送节奏: ") + platform::pace_name(s.pace));
    if (!s.chat_window_classes.empty()) {
        std::string classes;
        for (const auto& c : s.chat_window_classes) classes += (classes.empty() ? "" : ", ") + c;
        log::info("另可接收按键的企业微信聊天窗口类名: " + classes);
    }
}

// Web pages may drive the API from the origins of the settings, the
// service's own pages, and those the user allows in a consent box.
void set_up_origin_consent(const Settings& s) {
    const unsigned short port = s.listening_port();
    OriginConsent::Config c;
    c.allowed = s.allowed_origins;
    c.any_origin = s.any_origin;
    c.own = {normalise_origin("http://127.0.0.1:" + std::to_string(port)),
             normalise_origin("http://localhost:" + std::to_string(port))};
    if (std::find(c.allowed.begin(), c.allowed.end(), "null") != c.allowed.end())
        log::warning("⚠️ 设置文件允许了 null 来源：任何网站的沙盒框架、data: 页面和本地文件页面都可以通过鹊邮发送消息");
    // Tests on Linux may shorten how long a box stays up.
    if (const auto ms = platform::test_time_setting("QUILLPOST_CONSENT_WAIT_MS")) c.limit = *ms;
    if (const fs::path data = platform::user_data_dir(); !data.empty())
        c.memory_file = data / "Quillpost" / CONSENT_FILE_NAME;
    c.ask = ask_while_desktop_is_free(
        [](const std::string& origin, std::chrono::milliseconds limit, const std::function<void()>& shown) {
            return platform::presence().ask("鹊邮", consent_question(origin), "允许", "拒绝", limit, shown);
        });
    origin_consent_slot().set(std::make_unique<OriginConsent>(std::move(c)));
}

// The logger, after the work or temporary folder it may fall back to. The
// settings decide whether ERROR records leave the machine.
void start_logger(const Settings& s) {
    logging::LogSetup log_setup;
    log_setup.exe_dir = platform::executable_dir();
    // The operator may keep every record on the machine.
    if (s.remote_errors) log_setup.make_remote = [endpoint = s.sls_endpoint] { return make_remote_handler(endpoint); };
    log_setup.app_data_dir = platform::user_data_dir();
    // On Windows everything the service writes, then runs, trusts or
    // deletes lives in its protected work folder, whose "temp" child is the
    // process's temporary folder; the user's %TEMP% is not used. Elsewhere
    // (and when no work folder can be had) a missing or unusable temporary
    // folder is replaced before anything (the log's own fallback, downloads,
    // browser profiles) needs one.
    const platform::WorkFolder work = platform::prepare_work_folder();
    if (!work.root.empty()) {
        log_setup.temp_dir = fs::temp_directory_path();
    } else {
        const TempFolderChoice temp = choose_temp_folder(log_setup.app_data_dir, log_setup.exe_dir);
        if (!temp.path.empty()) {
            log_setup.temp_dir = temp.path;
            if (!temp.notice.empty()) platform::set_temp_folder(temp.path);
        }
        if (!temp.notice.empty()) log_setup.first_lines.push_back(temp.notice);
    }
    log_setup.file_ops.open_append = platform::open_log_for_append;
    log_setup.console_write = platform::write_console;
    logging::setup_logger(log_setup);
    for (const auto& e : work.errors) log::error("❌ " + e);
    if (!work.root.empty()) log::info("工作文件夹: " + platform::path_to_utf8(work.root));
}

void configure_updates(const Settings& s) {
    update::UpdateHost updates;
    updates.update_url = s.update_url;
    updates.publisher = s.publisher;
    updates.allow_downgrade = s.allow_downgrade;
    updates.current_version = CURRENT_VERSION;
    // Tests on Linux may shorten the whole download's time limit.
    if (const auto ms = platform::test_time_setting("QUILLPOST_UPDATE_DEADLINE_MS")) updates.download_deadline = *ms;
    update::host_slot().set(std::move(updates));
}

}  // namespace

void start_runtime() {
    platform::ignore_broken_pipe();
    platform::release_large_blocks_on_free();

    Settings s = load_trust_settings();
    platform::pace_slot().set(s.pace);
    start_logger(s);
    log_trust_settings(s);
    capture::start_capture_loop();

    try {
        apply_port_and_desktop(s, process_environment());
    } catch (const std::exception& e) {
        throw StartFailure(e.what());
    }
    settings_slot().set(std::move(s));
    const Settings& set = settings();

    platform::desktop_slot().set(platform::make_desktop(set.desktop));
    platform::presence_slot().set(platform::make_presence(platform::desktop().name()));

    wecom::chat_window_classes_slot().set(set.chat_window_classes);
    capture::browser_executable_slot().set(set.browser);
    capture::blocked_loopback_ports_slot().set({set.listening_port()});

    set_up_origin_consent(set);
    configure_updates(set);
}

}  // namespace qp::service
