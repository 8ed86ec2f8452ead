// Process entry: the installer's modes, the runtime (runtime.h), the main
// sequence, elevation, signals and shutdown.
#include "service/press.h"
#include "service/serviceMetrics.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "delivery/tempFileRegistry.h"
#include "logging/logConfig.h"
#include "net/selfAddress.h"
#include "platform/desktop.h"
#include "platform/host.h"
#include "platform/installHost.h"
#include "platform/presence.h"
#include "platform/processEnding.h"
#include "platform/workFolder.h"
#include "platform/settings.h"
#include "service/settings.h"
#include "service/commandLine.h"
#include "service/desktopPresence.h"
#include "service/globalResources.h"
#include "service/install.h"
#include "service/jobs.h"
#include "service/outbox.h"
#include "service/runtime.h"
#include "service/sendJournal.h"
#include "platform/files.h"
#include "service/sleepPreventer.h"
#include "update/update.h"

namespace qp::service {
namespace fs = std::filesystem;

namespace {
std::chrono::system_clock::time_point g_start_time;
std::chrono::steady_clock::time_point g_start_steady;

[[noreturn]] void end_process(int code) {
    log::flush();
    std::fflush(stdout);
    std::_Exit(code);
}

// SIGINT or SIGTERM that arrived before the server took over their handling.
// The handler only records: the clean-up runs on the main thread once serving
// begins, never inside a signal context.
volatile std::sig_atomic_t g_pending_signal = 0;

extern "C" void record_signal(int signo) {
    g_pending_signal = signo;
    // The C runtime on Windows resets a handler to the default after one call.
    std::signal(signo, record_signal);
}

void install_signal_recorders() {
    std::signal(SIGINT, record_signal);
    std::signal(SIGTERM, record_signal);
}

}  // namespace

std::chrono::system_clock::time_point start_time() { return g_start_time; }
std::chrono::steady_clock::time_point start_steady_time() { return g_start_steady; }

fs::path get_resource_path(const std::string& relative) {
    fs::path p = (platform::executable_dir() / platform::path_from_utf8(relative)).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "dir/." -> "dir"
    return p.make_preferred();
}

GlobalResources& global_resources() {
    static GlobalResources r;
    return r;
}

void cleanup_resources() {
    log::info("开始清理资源...");
    auto& res = global_resources();
    if (const auto tray = res.tray_icon.load()) {
        try {
            tray->stop();
            log::info("托盘图标已停止并清理");
        } catch (const std::exception& e) {
            log::error(std::string("停止托盘图标时出错: ") + e.what());
        }
    }
    if (res.preventer) {
        try {
            res.preventer->stop();
            log::info("防止休眠程序已停止");
        } catch (const std::exception& e) {
            log::error(std::string("停止防止休眠程序时出错: ") + e.what());
        }
    }
    delivery::_cleanup_all_temp_files();  // handles its own errors
    log::info("资源清理完成");
}

namespace {

bool is_admin() {
    try {
        return platform::desktop().is_admin();
    } catch (...) {
        return false;
    }
}

// True when this process should go on; false when an elevated copy started.
bool run_as_admin(const std::vector<std::string>& args) {
    if (is_admin()) return true;
    log::info("当前未获得管理员权限，尝试提升权限...");
    try {
        const std::string params = join_windows_arguments(args);
        const long long r = platform::desktop().shell_execute_runas(
            platform::path_to_utf8(platform::executable_path()), params);
        if (r > 32) {
            log::info("管理员权限请求已发出，准备退出当前进程");
            return false;
        }
        log::error("ShellExecuteW 返回错误代码: " + std::to_string(r));
        return true;
    } catch (const std::exception& e) {
        log::error(std::string("请求管理员权限时发生异常: ") + e.what());
        return true;
    }
}

void create_app(net::HttpServer&) {
    const fs::path base = get_resource_path(".");
    log::info("运行在打包环境中，基础路径: " + platform::path_to_utf8(base));
    const fs::path templates = get_resource_path("templates");
    std::error_code ec;
    if (!fs::is_directory(templates, ec)) log::warning("模板文件夹不存在: " + platform::path_to_utf8(templates));
    // Cross-origin support is built into the server: every answer carries it.
}

// A stop (signal, the installer's quit request, the console closing): no new
// work from this moment; the send that holds the desktop ends and its caller
// is answered (within STOP_DESKTOP_WAIT), then serving stops and the main
// thread cleans up. Runs on the serving thread; the waiting happens on a
// thread of its own, so the answers can still be written.
void stop_after_the_send_in_hand(net::HttpServer& server) {
    platform::begin_ending(platform::Ending::stop);
    const auto deadline = std::chrono::steady_clock::now() + STOP_DESKTOP_WAIT;
    const auto wait_then_stop = [&server, deadline] {
        if (!platform::take_desktop_for_ending(platform::Ending::stop, STOP_DESKTOP_WAIT))
            log::warning("⚠️ 正在进行的发送在 " + std::to_string(STOP_DESKTOP_WAIT.count()) + " 秒内未结束，仍退出");
        // The answer follows the send within moments; a caller that reads it
        // slowly gets a little longer than the bound, never much.
        const auto answers_by = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
        if (!server.wait_for_owed_answers(answers_by)) log::warning("⚠️ 有发送的结果未能在退出前送达调用方");
        server.stop();
    };
    try {
        std::thread(wait_then_stop).detach();
    } catch (const std::exception& e) {
        // No thread to wait on: stop now rather than not at all.
        log::error(std::string("无法等待正在进行的发送，立即退出: ") + e.what());
        server.stop();
    }
}

// The service's data folder, made when missing so that only administrators
// (and the system) may change what is in it. Empty when there is none.
fs::path service_data_folder() {
    // The work folder was made and checked at start (Windows).
    if (!platform::work_folder().empty()) return platform::work_folder();
    const fs::path folder = platform::service_data_dir();
    if (folder.empty()) return folder;
    try {
        fs::create_directories(folder.parent_path());
        if (!platform::create_protected_directory(folder)) {
            // A folder made before (or by someone else) gets the same rules.
            try {
                platform::protect_file(folder);
            } catch (const std::exception& e) {
                log::warning(std::string("无法设置数据文件夹的权限: ") + e.what());
            }
        }
    } catch (const std::exception& e) {
        log::error(std::string("无法创建数据文件夹: ") + e.what());
    }
    return folder;
}

// The journal and the outbox: what the last run left is put right (sends
// cut off while sending, synchronous sends whose callers are gone), and the
// queued asynchronous sends go on in their order.
void start_send_outbox() {
    const Settings& s = settings();
    JournalLimits limits;
    limits.retention.days = static_cast<std::int64_t>(s.journal_days);
    limits.retention.max_records = static_cast<std::int64_t>(s.journal_max);
    limits.max_waiting_sync = s.max_waiting_sends;
    limits.max_queued_async = s.max_queued_sends;
    limits.max_queued_bytes = s.max_queued_mb * 1024 * 1024;
    open_send_journal(service_data_folder(), limits);
    std::vector<std::shared_ptr<SendRecord>> queued;
    try {
        queued = send_journal().recover();
    } catch (const std::exception& e) {
        log::error(std::string("恢复发送记录失败: ") + e.what());
    }
    outbox_slot().set(std::make_unique<Outbox>(send_outbox_hooks()));
    for (auto& r : queued) outbox()->add(async_entry(std::move(r)));
    if (!queued.empty()) log::info("继续 " + std::to_string(queued.size()) + " 条待发送的异步发送");
}

// An installer asks the service to end through a named event only
// administrators may set; the request ends it like SIGTERM, clean-up included.
void listen_for_quit_request() {
    try {
        std::string problems;
        platform::start_quit_listener(
            [] {
                log::info("收到安装程序的退出请求");
                std::raise(SIGTERM);
            },
            &problems);
        if (!problems.empty()) log::error("❌ " + problems);
    } catch (const std::exception& e) {
        log::warning(std::string("无法创建退出事件，安装程序将不能请求本服务退出: ") + e.what());
    }
}

}  // namespace

int run(int argc, char** argv) {
    // The installer's modes do their one job and end: no log, no server.
    if (const auto code = run_install_command(platform::process_arguments(argc, argv))) {
        std::fflush(stdout);
        return *code;
    }
    // --- load phase ---
    try {
        start_runtime();
    } catch (const StartFailure& e) {
        log::error(std::string("程序启动失败: ") + e.what());
        end_process(1);
    }

    net::HttpServer server;
    {
        net::ServerLimits limits;
        limits.max_buffered_bytes = settings().max_buffered_bytes;
        // Tests on Linux may shorten how long a body may arrive slowly.
        if (const auto ms = platform::test_time_setting("QUILLPOST_SLOW_BODY_GRACE_MS")) limits.slow_body_grace = *ms;
        server.set_limits(limits);
    }
    try {
        create_app(server);
    } catch (const std::exception& e) {
        log::error(std::string("初始化HTTP应用失败: ") + e.what());
        end_process(1);
    }
    g_start_time = std::chrono::system_clock::now();
    g_start_steady = std::chrono::steady_clock::now();
    declare_service_metrics();
    register_routes(server);

    // --- main sequence ---
    const std::vector<std::string> args = platform::process_arguments(argc, argv);
    if (!run_as_admin(args)) end_process(0);
    install_signal_recorders();
    auto preventer = std::make_shared<SleepPreventer>();  // clears the thread's requirement once
    global_resources().preventer = preventer;

    int exit_code = 0;
    try {
        // The port first: a second copy must fail before it shows a tray
        // icon, greets the user or starts jobs of its own.
        server.listen(settings().listening_port());
        net::own_port_slot().set(server.port());  // no download may reach it
        start_send_outbox();
        listen_for_quit_request();
        platform::stop_on_console_close([] {
            log::info("控制台窗口正在关闭");
            std::raise(SIGTERM);
        });
        setup_console();
        log::info("setup_console快速编辑模式已禁用");
        log::info("防止休眠程序正式执行");
        // The operator may leave it out (startup_test_record = false), so a
        // monitor that alerts on ERROR lines is not paged at every start.
        if (settings().startup_test_record) log::error("测试error级别日志是否记录阿里云");
        preventer->start();
        log::info("程序正式启动");
        register_pending_autostart();  // the logon task an install could not register
        update::report_relaunch(args);
        start_popup_and_tray_threads(args);
        start_background_jobs();

        bool stopped_by_signal = false;
        server.run(
            [&server, &stopped_by_signal](int signo) {
                log::info("接收到信号 " + std::to_string(signo) + "，开始清理资源...");
                stopped_by_signal = true;
                stop_after_the_send_in_hand(server);
            },
            [] { return static_cast<int>(g_pending_signal); });
        if (stopped_by_signal) cleanup_resources();
    } catch (const std::exception& e) {
        log::error_with_trace(std::string("程序启动失败: ") + e.what(), logging::stack_text(e, "main"));
        try {
            platform::desktop().error_box("启动失败", std::string("程序启动失败: ") + e.what());
        } catch (const std::exception& box) {
            log::error(std::string("显示错误弹窗时出错: ") + box.what());
        }
        exit_code = 1;
    }
    log::info("程序结束，开始清理资源");
    end_process(exit_code);
}

}  // namespace qp::service
