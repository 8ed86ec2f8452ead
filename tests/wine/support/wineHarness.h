// Running the Windows build under Wine for a test: a private X server, the
// Wine prefix kept in the build folder, the fake WeCom client, the real
// quillpost.exe on a free loopback port, and the desktop table over a pipe.
//
// One Wine desktop per test process, shared by its tests one after the other
// (ctest serialises the processes with RESOURCE_LOCK wine). See
// tests/wine/README.md.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop.h"
#include "support/serviceProcess.h"
#include "support/eventually.h"

namespace qp::wine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the Windows build is (QUILLPOST_WINDOWS_BUILD_DIR) and its programs.
fs::path windows_build_dir();
fs::path service_exe();     // src/service/quillpost.exe
fs::path fake_wecom_exe();  // tools/fake-wecom/WXWork.exe
fs::path probe_exe();       // tests/wine/probe/desktop_probe.exe

// A child process of the test (a Linux program, or `wine <exe>`).
class Process {
public:
    struct Options {
        std::vector<std::string> argv;           // argv[0] is looked up in PATH
        std::map<std::string, std::string> env;  // added to the test's environment
        fs::path output;                         // stdout+stderr go here ("" = /dev/null)
        fs::path cwd;
        bool pipes = false;                      // stdin/stdout as pipes (write_line/read_line)
    };
    explicit Process(Options opts);
    ~Process();  // kills what is still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    bool running();
    // -1 on timeout.
    int wait(std::chrono::milliseconds timeout);
    void kill_now();
    // SIGTERM, then SIGKILL after `grace`; the exit code.
    int stop(std::chrono::milliseconds grace);
    void write_line(const std::string& line);
    // One line of stdout; nullopt on timeout or end of output.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);

private:
    int pid_ = -1;
    int exit_code_ = -1;
    int in_fd_ = -1, out_fd_ = -1;
    std::string buffer_;
};

// A test's view of the Wine desktop. The X server, the wineserver and the
// keep-alive GUI process are started once per test process, on the first
// session, and kept for its later tests (starting them costs seconds); each
// session has its own scratch folder, and at its end every Windows program
// the test left running is ended and the clipboard is emptied, so that the
// next test starts on a desktop with no program of the last one. ctest runs
// one process per suite (see WineTests.cmake).
class WineSession {
public:
    WineSession();
    ~WineSession();  // ends what the test left running, empties the clipboard
    WineSession(const WineSession&) = delete;
    WineSession& operator=(const WineSession&) = delete;

    const fs::path& prefix() const;
    const std::string& display() const;
    std::map<std::string, std::string> env() const;

    // A fresh folder for this test under the build folder's wine-work.
    fs::path scratch_dir(const std::string& name);
    // The Windows path of a Linux path (drive Z: is the Linux root).
    static std::string windows_path(const fs::path& p);

    // `wine <exe> args...` with the session's environment.
    std::unique_ptr<Process> start(const fs::path& exe, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env = {}, const fs::path& output = {},
                                   bool pipes = false);

    struct Host;  // what the test process keeps between its sessions

private:
    Host& host_;
    fs::path work_;  // this test's folder
};

// Polls `pred` every 20 ms until it holds; false on timeout.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s);

// The fake WeCom client (WXWork.exe) with its own folder for the transcript,
// the events and the command files.
class FakeWeCom {
public:
    struct Options {
        std::vector<std::string> args;  // e.g. "--main-hidden", "--no-main", "--title", "WXWork"
    };
    FakeWeCom(WineSession& session, Options opts);
    explicit FakeWeCom(WineSession& session) : FakeWeCom(session, Options{}) {}
    ~FakeWeCom();

    platform::WindowHandle main_window() const { return main_; }
    const fs::path& dir() const { return dir_; }

    // Runs one command (see tools/fake-wecom/fakeWeCom.cpp) and returns its answer.
    nlohmann::json command(const nlohmann::json& cmd, std::chrono::milliseconds timeout = 15s);
    // Opens `count` top-level windows; their handles in opening order.
    std::vector<platform::WindowHandle> open_windows(const std::string& class_name, const std::string& title,
                                                     bool visible = true, int count = 1);
    // The fake's own top-level windows still alive.
    std::vector<nlohmann::json> windows();
    bool has_window(platform::WindowHandle h);

    // Sent messages, one JSON object each ({"seq", "parts"}).
    std::vector<nlohmann::json> transcript() const;
    std::vector<nlohmann::json> events() const;
    bool wait_for_messages(std::size_t n, std::chrono::milliseconds timeout = 15s) const;

private:
    WineSession& session_;
    fs::path dir_;
    std::unique_ptr<Process> process_;
    platform::WindowHandle main_ = 0;
    int next_cmd_ = 0;
};

// Another program on the desktop (tools/other-app, OtherApp.exe): an eager
// clipboard monitor, or a Notepad-like window that records the keys it gets.
class OtherApp {
public:
    enum class Mode { monitor, decoy, decoy_in_front };
    OtherApp(WineSession& session, Mode mode);
    ~OtherApp();

    platform::WindowHandle window() const { return window_; }
    std::uint32_t pid() const { return pid_; }
    // Runs one command (see tools/other-app/otherApp.cpp) and returns its answer.
    nlohmann::json command(const nlohmann::json& cmd, std::chrono::milliseconds timeout = 15s);
    std::vector<nlohmann::json> events() const;
    std::vector<nlohmann::json> keys() const;  // the key-down events only

private:
    fs::path dir_;
    std::unique_ptr<Process> process_;
    platform::WindowHandle window_ = 0;
    std::uint32_t pid_ = 0;
    int next_cmd_ = 0;
};

// Writes the settings file ("quillpost.ini") beside a copy of quillpost.exe:
// the Windows build reads its trust settings (log service, update address,
// publisher, browser, allowed origins) and its port only from there, never
// from the environment. Tests get a log service and an update address that refuse at
// once (127.0.0.1:9) unless `settings` names others.
void write_settings_file(const fs::path& exe_dir, const std::map<std::string, std::string>& settings = {});

// The real quillpost.exe under Wine, in a folder of its own (logs, templates,
// static, settings file), on a free loopback port named in its settings file.
// Pauses run in real time: the Windows build has no fast-forward.
class WineService {
public:
    struct Options {
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> settings;  // see write_settings_file
        // Variables of the Windows environment the service starts with. Wine
        // takes TEMP, TMP, PATH and the like from the prefix's registry, not
        // from `env`: with these set, a cmd script sets them and starts the
        // service.
        std::map<std::string, std::string> windows_env;
        // Waits for the start-up pop-up ("程序启动成功", 2 s after start) and
        // closes it, as a user would: left alone, it takes the foreground in
        // the middle of whatever the test is sending.
        bool dismiss_startup_popup = true;
        // Keeps the service's data folder (the send journal) of the service
        // started before in this prefix; by default each starts without one.
        bool keep_service_data = false;
    };
    WineService(WineSession& session, Options opts);
    explicit WineService(WineSession& session) : WineService(session, Options{}) {}
    ~WineService();

    unsigned short port() const { return port_; }
    const fs::path& dir() const { return dir_; }
    test::HttpAnswer get(const std::string& target) const;
    // A GET that fails (throws) when no answer came within `within`.
    test::HttpAnswer get(const std::string& target, std::chrono::seconds within) const;
    test::HttpAnswer post_json(const std::string& target, const std::string& body) const;
    std::vector<std::string> log_lines() const;
    bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout = 20s) const;

private:
    fs::path dir_;
    unsigned short port_ = 0;
    std::unique_ptr<Process> process_;
    bool through_script_ = false;  // process_ is the cmd that started the service
};

// The win32 desktop table of a desktop_probe.exe under Wine, as a Desktop:
// every call crosses the pipe and runs the real backend there. Errors of the
// backend come back as DesktopError. (Elevation and boxes are not forwarded.)
class ProbeDesktop final : public platform::Desktop {
public:
    explicit ProbeDesktop(WineSession& session);
    ~ProbeDesktop() override;

    std::string name() const override { return "win32-under-wine"; }
    void press(platform::Key key) override;
    void chord(platform::Chord chord) override;
    void alt_tap() override;
    void put_text(const std::string& utf8) override;
    std::string get_text() override;
    void write_clipboard(unsigned format, std::span<const std::uint8_t> data) override;
    void offer_clipboard(unsigned format, platform::ClipboardBytes data) override;
    bool wait_offer_read(std::chrono::milliseconds timeout) override;
    platform::InputDesktopFacts input_desktop() override;
    std::vector<platform::WindowInfo> enum_windows() override;
    std::string window_title(platform::WindowHandle w) override;
    void com_initialize() override {}
    void restore_window(platform::WindowHandle) override;
    void set_foreground_window(platform::WindowHandle) override;
    void bring_window_to_top(platform::WindowHandle) override;
    void set_topmost(platform::WindowHandle, bool) override;
    platform::WindowHandle foreground_window() override;
    bool window_responds(platform::WindowHandle w, std::chrono::milliseconds timeout) override;
    bool in_menu_mode(platform::WindowHandle w) override;
    platform::WindowFacts describe_window(platform::WindowHandle w) override;
    void set_clipboard_reader(std::uint32_t pid) override;
    std::vector<std::string> refused_readers() override;
    void withdraw_offer() override;
    void cancel_menu_mode(platform::WindowHandle w) override;
    void post_close(platform::WindowHandle w) override;
    std::vector<std::string> process_names() override;
    bool is_admin() override { return true; }
    long long shell_execute_runas(const std::string&, const std::string&) override { return 0; }
    void error_box(const std::string&, const std::string&) override {}
    void info_box(const std::string&, const std::string&) override {}

    // The whole activation sequence in one call (COM, Alt, restore,
    // foreground, top, topmost on and off).
    void activate(platform::WindowHandle w);
    // Raw key events through SendInput, as a user's keyboard would give them
    // (a key held down, a lone Alt), with no release of anything.
    void raw_keys(const std::vector<std::pair<std::uint16_t, bool>>& vk_up);

private:
    nlohmann::json call(nlohmann::json cmd);
    std::unique_ptr<Process> process_;
};

// Whether a top-level window of that class exists.
bool has_window(ProbeDesktop& probe, const std::string& class_name);

// Wine's tray window for the service's icon takes the foreground once, soon
// after the start: a test that needs the client in front waits for the
// service's tray window (false if it never came) and then, up to 15 s, for
// Wine's own.
bool wait_for_service_tray(WineSession& session);

// --- implementation of the template ---------------------------------------

void sleep_ms(int ms);

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
    return test::eventually(pred, timeout, std::chrono::milliseconds(20));
}

}  // namespace qp::wine
