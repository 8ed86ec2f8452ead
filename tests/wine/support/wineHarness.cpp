/*
 * Starts Windows programs under Wine for the tests and talks to them. One Host per test process
 * owns an Xvfb display, a wineserver and an idle probe. A WineSession borrows that Host, gets a
 * folder of its own and resets the desktop when it ends, so the program wrappers have to be gone
 * by then. Those wrappers launch their program through WineSession::start, which builds a Process,
 * the fork and pipe layer. They then wait for ready.json, a /health answer or a probe reply, and
 * drive the program by command files, HTTP or JSON lines over pipes.
 */
#include "wine/support/wineHarness.h"

#include <cctype>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "support/files.h"

namespace qp::wine {
using nlohmann::json;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {

// Replaces the whole file and writes the text byte for byte: callers that need Windows line ends
// put the \r\n into the text themselves.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Whole lines of a JSON-lines file; a line still being written is left out.
std::vector<json> json_lines(const fs::path& p) {
    std::vector<json> out;
    const std::string text = qp::test::read_file(p);
    std::size_t start = 0;
    // With the text {"a":1}\n{"b" the first find gives 7, so characters 0 to 6 are parsed and
    // start becomes 8. The next find gives npos and the tail is left for a later call, which reads
    // the file again from its beginning.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = text.substr(start, nl - start);
        // json::parse throws on empty input, so a blank line has to be skipped here.
        if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
}

// Stops a test early with a hint at the build that is needed, before Wine is asked to run a
// program that is not there.
fs::path must_exist(const fs::path& p) {
    if (!fs::exists(p))
        throw std::runtime_error(p.string() + " does not exist: build the windows preset into " +
                                 windows_build_dir().string() + " first");
    return p;
}

}  // namespace

fs::path windows_build_dir() { return QP_WINDOWS_BUILD_DIR; }
fs::path service_exe() { return must_exist(windows_build_dir() / "src/service/quillpost.exe"); }
fs::path fake_wecom_exe() { return must_exist(windows_build_dir() / "tools/fake-wecom/WXWork.exe"); }
fs::path other_app_exe() { return must_exist(windows_build_dir() / "tools/other-app/OtherApp.exe"); }
fs::path probe_exe() { return must_exist(windows_build_dir() / "tests/wine/probe/desktop_probe.exe"); }

// --- Process -----------------------------------------------------------------

Process::Process(Options opts) {
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    // The pipes have to exist before the fork so that both sides inherit them. Each side then
    // closes the ends it does not use.
    if (opts.pipes && (pipe(in_pipe) != 0 || pipe(out_pipe) != 0)) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setpgid(0, 0);  // Ctrl+C on the test does not reach the children twice
        // The 1 lets the given values replace inherited ones. Variables that are not named here
        // reach the child as the test process has them.
        for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
        const int devnull = open("/dev/null", O_RDWR);
        // O_APPEND lets several programs share one log: a second start of the same program, or the
        // wineserver calls that all use wine.log, add to the earlier output and do not cut it off.
        const int out = opts.output.empty() ? devnull
                                            : open(opts.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (opts.pipes) {
            // With pipes, standard output carries the protocol lines to read_line. Standard error
            // still goes to the log, so diagnostics cannot get mixed into the answers.
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            // If the child kept this write end of its own input pipe, it would not see end of file
            // after the parent closes its copy.
            close(in_pipe[1]);
            close(out_pipe[0]);
        } else {
            dup2(devnull, 0);
            dup2(out, 1);
        }
        dup2(out, 2);
        // _exit ends the forked copy without running the test process's exit handlers or flushing
        // its copied buffers a second time. 126 means the folder could not be entered, and 127
        // below means that the program could not be run.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        // The pointers lead into the strings of opts.argv, which stay alive until execvp replaces
        // the process image. execvp needs the null pointer that follows as the end of the list.
        for (auto& a : opts.argv) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (opts.pipes) {
        // The parent gives up the child's ends. If it kept the write end of the output pipe,
        // read_line would not get end of file once the child has ended and would run into its
        // timeout.
        close(in_pipe[0]);
        close(out_pipe[1]);
        in_fd_ = in_pipe[1];
        out_fd_ = out_pipe[0];
        // Programs started later must not inherit these ends across exec. Otherwise one of them
        // could hold this child's input open after it was closed here.
        fcntl(in_fd_, F_SETFD, FD_CLOEXEC);
        fcntl(out_fd_, F_SETFD, FD_CLOEXEC);
    }
}

// Destroying a Process ends its child with SIGKILL if it still runs. A caller that wants an
// orderly end has to ask for it first, by stop() or by a command to the program.
Process::~Process() {
    if (in_fd_ >= 0) close(in_fd_);
    if (out_fd_ >= 0) close(out_fd_);
    kill_now();
}

// Asks without blocking whether the child has ended, and collects its status when it has. An
// exit_code_ of 0 or more means that this already happened: the pid must then not be waited for or
// signalled again, since the kernel may give it to another process.
bool Process::running() {
    if (exit_code_ >= 0 || pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Follows the shell's convention: exit(3) gives 3, an end by SIGKILL (9) gives 128 + 9 =
        // 137. The result is not negative in either case, which leaves -1 free for "no exit code
        // yet".
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

// Returns -1 when the time is up and leaves the child running. What happens to it then is the
// caller's decision.
int Process::wait(std::chrono::milliseconds timeout) {
    if (!eventually([&] { return !running(); }, timeout)) return -1;
    return exit_code_;
}

// Asks with SIGTERM first, so the program can clean up, and turns to SIGKILL when the grace time
// has passed. For a child that had already ended it just returns the stored exit code.
int Process::stop(std::chrono::milliseconds grace) {
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (wait(grace) < 0) kill_now();
    }
    return exit_code_;
}

void Process::kill_now() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // SIGKILL cannot be caught or ignored, so a blocking wait is fine here. It also collects
        // the child, which would otherwise stay behind as a zombie.
        waitpid(pid_, &status, 0);
        exit_code_ = 128 + SIGKILL;
    }
}

void Process::write_line(const std::string& line) {
    const std::string s = line + "\n";
    std::size_t done = 0;
    while (done < s.size()) {
        // A pipe may take just a part of the bytes in one call, so the loop goes on from done
        // until the newline is out too.
        const ssize_t n = ::write(in_fd_, s.data() + done, s.size() - done);
        if (n <= 0) throw std::runtime_error("write to child failed");
        done += static_cast<std::size_t>(n);
    }
}

// Returns one line without its line end, or nothing on timeout or end of output. One read may
// bring several lines: the surplus stays in buffer_ and is served first on the next call, even
// with a timeout of zero.
std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            // Windows programs often end a line with \r\n. The \r goes, so that callers can
            // compare whole lines.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // The time left is worked out again on every round, so output that trickles in without a
        // newline cannot stretch the timeout. Less than one millisecond is cut to 0 and counts as
        // expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        // On a timeout or an interrupted poll the loop goes round again, and the check of the
        // deadline above decides whether to stop.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

// --- WineSession ---------------------------------------------------------------

namespace {
// A display is taken while its lock file names a live process. A lock or
// socket left by a server that was killed is stale: Xvfb replaces both.
bool display_taken(int n) {
    std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
    if (!lock) return false;
    long pid = 0;
    // The file holds the pid as padded decimal text, and >> skips the padding. If no number can be
    // read, pid is 0 and the display counts as taken.
    lock >> pid;
    if (pid <= 0) return true;  // unreadable: not ours to judge
    // Signal 0 delivers nothing and just tests whether the process exists. EPERM means that it
    // exists but belongs to another user, so the display is in use all the same.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The empty override for mscoree and mshtml keeps Wine from offering to install Mono and Gecko, a
// dialog that nobody would answer here. Disabling winemenubuilder.exe keeps Wine from adding menu
// entries to the Linux desktop, and WINEDEBUG=-all silences its debug messages.
std::map<std::string, std::string> wine_env(const fs::path& prefix, const std::string& display) {
    return {{"WINEPREFIX", prefix.string()},
            {"WINEARCH", "win64"},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
            {"DISPLAY", display}};
}

// Wine's own processes, started by the wineserver and kept: the rest of the
// prefix's processes are the tests'.
bool wine_own_process(const std::string& cmdline) {
    // The names are in lower case, as the command line is lowered before the comparison. The
    // leading backslash makes the whole file name count: C:\windows\system32\services.exe matches,
    // a program called myservices.exe does not.
    static const char* const own[] = {"\\services.exe", "\\winedevice.exe", "\\explorer.exe", "\\plugplay.exe",
                                      "\\svchost.exe",  "\\rpcss.exe"};
    // /proc gives the arguments separated by NUL bytes, so the text before the first one is the
    // program itself. Names in later arguments must not make a test's program look like one of
    // Wine's.
    std::string first = cmdline.substr(0, cmdline.find('\0'));
    std::transform(first.begin(), first.end(), first.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* name : own)
        if (first.ends_with(name)) return true;
    return false;
}

// Linux processes whose environment names this prefix, but for `keep`.
std::vector<pid_t> prefix_processes(const fs::path& prefix, const std::vector<pid_t>& keep) {
    const std::string needle = "WINEPREFIX=" + prefix.string();
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // Just the folders with an all-digit name in /proc are processes, and the check also keeps
        // std::stol from throwing on the others.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == getpid() || std::find(keep.begin(), keep.end(), pid) != keep.end()) continue;
        const std::string environ = qp::test::read_file(e.path() / "environ");
        bool ours = false;
        for (std::size_t at = 0; at < environ.size();) {
            const std::size_t end = std::min(environ.find('\0', at), environ.size());
            // Compares a whole entry and not a beginning: WINEPREFIX=/b/wine-prefix must not match
            // WINEPREFIX=/b/wine-prefix-1, or the reset of one desktop would kill the programs of
            // another that runs beside it.
            if (environ.compare(at, end - at, needle) == 0) ours = true;
            at = end + 1;
        }
        if (ours && !wine_own_process(qp::test::read_file(e.path() / "cmdline"))) out.push_back(pid);
    }
    return out;
}
}  // namespace

// The Wine desktop ctest gave this process: CTEST_RESOURCE_GROUP_<g>_WINE is
// "id:<n>,slots:1" for the group <g> named "wine" (WineTests.cmake). Desktop
// 0 (or none given: a test run by hand) uses wine-prefix, desktop n
// wine-prefix-<n>; each prefix has a wineserver of its own, so two desktops
// run side by side.
fs::path prefix_of_this_process() {
    const fs::path base = QP_WINE_PREFIX;
    const char* count = std::getenv("CTEST_RESOURCE_GROUP_COUNT");
    for (int g = 0; count && g < std::atoi(count); ++g) {
        const std::string group = "CTEST_RESOURCE_GROUP_" + std::to_string(g);
        const char* name = std::getenv(group.c_str());
        const char* given = std::getenv((group + "_WINE").c_str());
        if (!name || std::string(name) != "wine" || !given) continue;
        const std::string text = given;
        if (text.rfind("id:", 0) != 0) continue;
        // For "id:2,slots:1" the comma is at 4, so substr(3, 1) gives "2" and the folder becomes
        // wine-prefix-2. Without a comma the count is huge and the rest of the text is taken.
        const std::string id = text.substr(3, text.find(',') - 3);
        // The id becomes part of a folder name, so a text that is not all digits is passed over
        // and the next group is tried.
        if (id.empty() || !std::all_of(id.begin(), id.end(), ::isdigit)) continue;
        return id == "0" ? base : fs::path(base.string() + "-" + id);
    }
    return base;
}

// The desktop that the sessions of one test process share. start() builds it in the order in which
// the parts need each other, stop() takes it down, and a null pointer stands for a part that is
// not started.
struct WineSession::Host {
    fs::path run;  // wine-work/run_<pid>: the process's logs and its tests' folders
    fs::path prefix = prefix_of_this_process();
    std::string display;
    std::unique_ptr<Process> xvfb, wineserver, keepalive;
    // Counts the sessions and numbers their folders, so that two sessions within one test do not
    // share one.
    int sessions = 0;
    // Set by a failing session and read after the last test, where it decides whether the run
    // folder is kept.
    bool any_failed = false;

    // Pids come round again, so the folder may hold the logs of an earlier run with the same
    // number. It is emptied first.
    Host() : run(fs::path(QP_WINE_WORK_DIR) / ("run_" + std::to_string(getpid()))) {
        fs::remove_all(run);
        fs::create_directories(run);
    }
    ~Host() { stop(); }

    std::map<std::string, std::string> env() const { return wine_env(prefix, display); }
    // All three have to be alive. If one of them died during a test, this turns false and the next
    // session starts the whole desktop again.
    bool up() {
        return xvfb && xvfb->running() && wineserver && wineserver->running() && keepalive && keepalive->running();
    }

    void start() {
        // Clears what a start that failed halfway or a partly dead desktop has left, so that the
        // pointers are null from here on.
        stop();
        // A private X server on the first free display from a per-process start.
        for (int n = 100 + getpid() % 300, tries = 0; tries < 40; ++n, ++tries) {
            // Pid 12345 starts at 100 + 12345 % 300 = 145 and goes up to 184 at most, since a
            // taken display uses up one of the 40 tries too. Different starting points keep test
            // processes that run at the same time from competing for one number.
            if (display_taken(n)) continue;
            // Stale leftovers go first, so that the socket appearing below is the new server's.
            std::error_code gone;
            fs::remove("/tmp/.X" + std::to_string(n) + "-lock", gone);
            fs::remove("/tmp/.X11-unix/X" + std::to_string(n), gone);
            auto x = std::make_unique<Process>(Process::Options{
                {"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                {}, run / "xvfb.log", {}, false});
            // The wait also ends when Xvfb does, for instance because another server took the
            // number first. A socket may exist even then, hence the second look at running(). If
            // this try fails, x goes out of scope, which kills the server, and the next number
            // follows.
            if (eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || !x->running(); }, 10s) &&
                x->running()) {
                display = ":" + std::to_string(n);
                xvfb = std::move(x);
                break;
            }
        }
        if (!xvfb) throw std::runtime_error("could not start Xvfb (see " + (run / "xvfb.log").string() + ")");

        // Leftovers of an earlier run in this prefix would see another display.
        Process({{"wineserver", "-k"}, env(), run / "wine.log", {}, false}).wait(20s);
        // Has to come after the display is known, because env() passes it on, and before the
        // lasting wineserver below: ensure_prefix waits for the prefix's wineserver to end, which
        // a persistent one would not do by itself.
        ensure_prefix();
        // With -f the server stays in the foreground, so the Process is the server itself and
        // running() tells the truth about it. With -p it stays up while no Windows program is
        // connected.
        wineserver = std::make_unique<Process>(
            Process::Options{{"wineserver", "-f", "-p"}, env(), run / "wineserver.log", {}, false});

        // Wine empties the clipboard about a second after its last GUI process
        // ends: one stays up for the whole process. It also empties the
        // clipboard between tests.
        Process::Options o;
        o.argv = {"wine", probe_exe().string(), "--idle"};
        o.env = env();
        o.output = run / "keepalive.log";
        o.cwd = probe_exe().parent_path();
        o.pipes = true;
        keepalive = std::make_unique<Process>(std::move(o));
        // Reading the ready line here also takes it out of the pipe. reset() relies on that: the
        // next line it reads has to be the answer to its own command.
        const auto ready = keepalive->read_line(90s);
        if (!ready || ready->find("\"ok\":true") == std::string::npos)
            throw std::runtime_error("the keep-alive Wine process did not start (see " + run.string() + ")");
    }

    void stop() {
        // Makes a call before the first start, or a second call in a row, do nothing.
        if (!xvfb && !wineserver && !keepalive) return;
        // The order matters: the probe goes first, then wineserver -k ends the remaining Windows
        // programs and the server, and Xvfb goes last because those programs draw on it.
        keepalive.reset();
        Process({{"wineserver", "-k"}, env(), run / "wine.log", {}, false}).wait(20s);
        if (wineserver) wineserver->wait(10s);
        wineserver.reset();
        // SIGTERM lets Xvfb remove its lock file and socket.
        if (xvfb) xvfb->stop(5s);
        xvfb.reset();
    }

    // Ends every Windows program a test left running (Wine's own processes
    // stay) and empties the clipboard: the next test starts where a fresh
    // desktop would.
    void reset() {
        if (!up()) return;
        // Both carry this WINEPREFIX in their environment and would be found by the scan, yet they
        // have to survive from one test to the next.
        const std::vector<pid_t> keep = {static_cast<pid_t>(wineserver->pid()), static_cast<pid_t>(keepalive->pid())};
        auto left = prefix_processes(prefix, keep);
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        // The scan is repeated in full and does not just follow the pids found before. A program
        // that appeared after the first scan therefore also leads to the restart below.
        if (!eventually([&] { return prefix_processes(prefix, keep).empty(); }, 10s)) {
            stop();  // a program that outlives SIGKILL: the next session starts afresh
            return;
        }
        keepalive->write_line("empty_clipboard");
        const auto answer = keepalive->read_line(15s);
        if (!answer || answer->find("\"ok\":true") == std::string::npos) stop();  // the next session starts afresh
    }

    // The prefix lives in the build folder and is kept between runs: creating it
    // takes the better part of a minute, reusing it a second.
    void ensure_prefix() {
        // The marker is written as the last step. If the creation breaks off in between, the file
        // is absent and the next start goes through the steps again.
        const fs::path marker = prefix / ".quillpost-prefix-ready";
        if (fs::exists(marker)) return;
        fs::create_directories(prefix);
        const fs::path log = run / "wineboot.log";
        // wait() gives -1 on a timeout, which is not 0 either, so a wineboot that hangs ends up in
        // the same error as one that fails.
        if (Process({{"wine", "wineboot", "-i"}, env(), log, {}, false}).wait(300s) != 0)
            throw std::runtime_error("wineboot failed, see " + log.string());
        // Without a window manager every managed window close takes about 2 s.
        if (Process({{"wine", "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/t", "REG_SZ", "/d",
                      "N", "/f"},
                     env(), log, {}, false})
                .wait(120s) != 0)
            throw std::runtime_error("setting X11 Driver\\Managed failed, see " + log.string());
        // The wineserver writes the registry to disk at the latest when it ends. Waiting for that
        // puts the Managed setting into the prefix before the marker declares it ready.
        Process({{"wineserver", "-w"}, env(), log, {}, false}).wait(120s);
        write_file(marker, "ok\n");
    }
};

namespace {
// Stays null until the first session asks for a desktop, so a test process whose tests use no
// session starts neither Xvfb nor Wine.
std::unique_ptr<WineSession::Host>& the_host() {
    static std::unique_ptr<WineSession::Host> host;
    return host;
}

// Stops the shared desktop after the last test, and keeps the process's
// folder (every program's log) when one of its tests failed.
class HostEnvironment final : public ::testing::Environment {
public:
    void TearDown() override {
        auto& host = the_host();
        if (!host) return;
        // Both are asked because a test without a session, or one that fails after its session has
        // ended, does not set any_failed.
        const bool keep = host->any_failed || ::testing::UnitTest::GetInstance()->Failed();
        const fs::path run = host->run;
        // Stops the desktop before the folder goes, since its programs write their logs there. The
        // path was copied above because it belongs to the Host destroyed here.
        host.reset();
        std::error_code ec;
        if (!keep && !std::getenv("QP_KEEP_TEST_DIRS")) fs::remove_all(run, ec);
    }
};
// Registers before main runs. GoogleTest owns the object from then on and deletes it, so it must
// not be deleted here.
[[maybe_unused]] ::testing::Environment* const host_environment =
    ::testing::AddGlobalTestEnvironment(new HostEnvironment);

// Parameterized tests have slashes in their names, which would create subfolders: 3 and
// "All/Send.Works/0" become "3_All_Send.Works_0". The number in front keeps two names apart that
// are equal after the cut at 120 characters. Outside a running test the name is "session".
std::string test_folder_name(int n) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "session";
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
    return std::to_string(n) + "_" + name.substr(0, 120);
}
}  // namespace

namespace {
// The process's desktop, started (again) when it is not up.
WineSession::Host& start_host() {
    auto& host = the_host();
    // The Host object stays when its desktop goes down, and so do its run folder and session
    // count. If start() throws, the next session simply tries again with the same Host.
    if (!host) host = std::make_unique<WineSession::Host>();
    if (!host->up()) host->start();
    return *host;
}
}  // namespace

// The path of work_ is built from the run folder of the Host, so host_ has to be set first.
WineSession::WineSession() : host_(start_host()), work_(host_.run / test_folder_name(++host_.sessions)) {
    fs::create_directories(work_);
}

WineSession::~WineSession() {
    // Comes first so that the programs a test left behind are dead before their folder is judged
    // and removed.
    host_.reset();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // A test body that throws is marked failed only after this runs.
    const bool failed = (test && test->result()->Failed()) || std::uncaught_exceptions() > 0;
    if (failed) host_.any_failed = true;
    std::error_code ec;
    if (!failed && !std::getenv("QP_KEEP_TEST_DIRS")) fs::remove_all(work_, ec);
}

const fs::path& WineSession::prefix() const { return host_.prefix; }
const std::string& WineSession::display() const { return host_.display; }
std::map<std::string, std::string> WineSession::env() const { return host_.env(); }

// The counter goes on across the sessions of the process, so asking twice for the same name gives
// two folders. The first service of a process may get service_1 and the probe it opens probe_2.
fs::path WineSession::scratch_dir(const std::string& name) {
    static int counter = 0;
    const fs::path d = work_ / (name + "_" + std::to_string(++counter));
    fs::create_directories(d);
    return d;
}

// Relies on Wine's default drive Z:, which stands for the Linux root folder. /tmp/a/../b becomes
// Z:\tmp\b.
std::string WineSession::windows_path(const fs::path& p) {
    std::string s = "Z:" + fs::absolute(p).lexically_normal().string();
    for (auto& c : s)
        if (c == '/') c = '\\';
    return s;
}

std::unique_ptr<Process> WineSession::start(const fs::path& exe, const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& extra_env,
                                            const fs::path& output, bool pipes) {
    Process::Options o;
    o.argv = {"wine", exe.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env();
    // Goes in after the session's own variables, so a test can replace one of them for a single
    // program.
    for (const auto& [k, v] : extra_env) o.env[k] = v;
    o.output = output;
    // The program starts in its own folder. For a bare name such as "cmd" the parent path is
    // empty, and Process then keeps the test's current folder.
    o.cwd = exe.parent_path();
    o.pipes = pipes;
    return std::make_unique<Process>(std::move(o));
}

// --- FakeWeCom -------------------------------------------------------------------

FakeWeCom::FakeWeCom(WineSession& session, Options opts) : session_(session), dir_(session.scratch_dir("fake_wecom")) {
    std::vector<std::string> args = {"--dir", WineSession::windows_path(dir_)};
    args.insert(args.end(), opts.args.begin(), opts.args.end());
    // A client that ends at once without getting ready is started once more:
    // on a loaded machine its first start has been seen to end within a
    // second, before its first window (what it printed goes to the test's
    // output, so the cause is on record).
    for (int attempt = 1;; ++attempt) {
        process_ = session.start(fake_wecom_exe(), args, {}, dir_ / "wine.log");
        // The wait ends on the ready file or on the end of the client, whichever comes first. The
        // file is therefore looked for once more to tell the two apart.
        if (eventually([&] { return fs::exists(dir_ / "ready.json") || !process_->running(); }, 60s) &&
            fs::exists(dir_ / "ready.json"))
            break;
        const bool ended = !process_->running();
        std::cerr << "the fake WeCom client did not get ready (attempt " << attempt << ", "
                  << (ended ? "ended" : "still running") << "); its output:\n"
                  << qp::test::read_file(dir_ / "wine.log") << std::endl;
        // Just a client that ended gets the second try. One that still runs after 60 s is treated
        // as stuck, and starting another beside it would not help.
        if (attempt == 2 || !ended)
            throw std::runtime_error("the fake WeCom client did not start (see " + dir_.string() + ")");
    }
    main_ = json::parse(qp::test::read_file(dir_ / "ready.json")).at("main").get<platform::WindowHandle>();
}

FakeWeCom::~FakeWeCom() {
    // Asks the client to quit, which lets it end in its own way. A failure is swallowed because an
    // exception that leaves a destructor ends the whole test process. What still runs 5 s later is
    // killed.
    try {
        if (process_->running()) command({{"cmd", "quit"}}, 5s);
    } catch (const std::exception&) {
    }
    if (process_->wait(5s) < 0) process_->kill_now();
}

namespace {
// One command through the files of a test program's folder: <name>.cmd in,
// <name>.result out.
json file_command(const fs::path& dir, int& counter, const json& cmd, std::chrono::milliseconds timeout,
                  const std::string& who) {
    char name[32];
    // The counter belongs to one wrapper and so to one folder: c000001, c000002 and so on are not
    // used twice there, and an answer cannot be taken for that of another command.
    std::snprintf(name, sizeof name, "c%06d", ++counter);
    const fs::path tmp = dir / (std::string(name) + ".tmp");
    const fs::path result = dir / (std::string(name) + ".result");
    write_file(tmp, cmd.dump());
    // A rename within one folder is a single step, so the program that looks for .cmd files finds
    // the command complete or not at all.
    fs::rename(tmp, dir / (std::string(name) + ".cmd"));
    if (!eventually([&] { return fs::exists(result); }, timeout))
        throw std::runtime_error(who + " did not answer " + cmd.dump());
    json answer = json::parse(qp::test::read_file(result));
    fs::remove(result);
    // An error the program reports becomes an exception, so callers can use the returned answer
    // without checking for it.
    if (answer.contains("error")) throw std::runtime_error(who + ": " + answer["error"].get<std::string>());
    return answer;
}
}  // namespace

json FakeWeCom::command(const json& cmd, std::chrono::milliseconds timeout) {
    return file_command(dir_, next_cmd_, cmd, timeout, "the fake WeCom client");
}

std::vector<platform::WindowHandle> FakeWeCom::open_windows(const std::string& class_name, const std::string& title,
                                                            bool visible, int count) {
    const json a = command({{"cmd", "open"}, {"class", class_name}, {"title", title}, {"visible", visible},
                            {"count", count}});
    return a.at("handles").get<std::vector<platform::WindowHandle>>();
}

std::vector<json> FakeWeCom::windows() { return command({{"cmd", "windows"}}).at("windows").get<std::vector<json>>(); }

// Asks the client for its list anew on each call, so it can be polled until a window appears or is
// gone.
bool FakeWeCom::has_window(platform::WindowHandle h) {
    for (const auto& w : windows())
        if (w.at("handle").get<platform::WindowHandle>() == h) return true;
    return false;
}

std::vector<json> FakeWeCom::transcript() const { return json_lines(dir_ / "transcript.jsonl"); }
std::vector<json> FakeWeCom::events() const { return json_lines(dir_ / "events.jsonl"); }

bool FakeWeCom::wait_for_messages(std::size_t n, std::chrono::milliseconds timeout) const {
    // Reads the transcript again on each round. More than n messages also count as success, so a
    // test that wants exactly n has to check the size itself.
    return eventually([&] { return transcript().size() >= n; }, timeout);
}

// --- OtherApp --------------------------------------------------------------------

OtherApp::OtherApp(WineSession& session, Mode mode) : dir_(session.scratch_dir("other_app")) {
    std::vector<std::string> args = {"--dir", WineSession::windows_path(dir_)};
    // decoy_in_front is a decoy with one more switch: it gives --decoy --front, while plain decoy
    // gives --decoy and monitor just --monitor.
    if (mode == Mode::monitor) args.push_back("--monitor");
    else args.push_back("--decoy");
    if (mode == Mode::decoy_in_front) args.push_back("--front");
    process_ = session.start(other_app_exe(), args, {}, dir_ / "wine.log");
    // Waits like FakeWeCom, but without a second try: a program that ends before ready.json exists
    // fails the test at once.
    if (!eventually([&] { return fs::exists(dir_ / "ready.json") || !process_->running(); }, 60s) ||
        !fs::exists(dir_ / "ready.json"))
        throw std::runtime_error("OtherApp.exe did not start (see " + dir_.string() + ")");
    const json ready = json::parse(qp::test::read_file(dir_ / "ready.json"));
    window_ = ready.at("window").get<platform::WindowHandle>();
    pid_ = ready.at("pid").get<std::uint32_t>();
}

OtherApp::~OtherApp() {
    try {
        if (process_->running()) command({{"cmd", "quit"}}, 5s);
    } catch (const std::exception&) {
    }
    if (process_->wait(5s) < 0) process_->kill_now();
}

json OtherApp::command(const json& cmd, std::chrono::milliseconds timeout) {
    return file_command(dir_, next_cmd_, cmd, timeout, "OtherApp.exe");
}

std::vector<json> OtherApp::events() const { return json_lines(dir_ / "events.jsonl"); }

std::vector<json> OtherApp::keys() const {
    std::vector<json> out;
    for (const auto& e : events())
        if (e.value("event", std::string()) == "key") out.push_back(e);
    return out;
}

// --- WineService -----------------------------------------------------------------

void write_settings_file(const fs::path& exe_dir, const std::map<std::string, std::string>& settings) {
    // The defaults point both services to the local machine, so a test that does not set them does
    // not reach a server outside. Values given by the test replace them.
    std::map<std::string, std::string> all = {
        {"sls_endpoint", "http://127.0.0.1:9"},
        {"update_url", "http://127.0.0.1:9/api/checkUpdate"},
    };
    for (const auto& [k, v] : settings) all[k] = v;
    std::string text = "; written by the test harness\r\n";
    for (const auto& [k, v] : all) text += k + " = " + v + "\r\n";
    write_file(exe_dir / "quillpost.ini", text);
}

WineService::WineService(WineSession& session, Options opts) : dir_(session.scratch_dir("service")) {
    const fs::path exe = service_exe();
    // The service runs from a copy in its own folder, so the settings file and the logs beside it
    // belong to this one instance and the build folder stays unchanged.
    fs::copy_file(exe, dir_ / "quillpost.exe");
    for (const char* res : {"templates", "static"})
        if (fs::exists(exe.parent_path() / res)) fs::copy(exe.parent_path() / res, dir_ / res, fs::copy_options::recursive);
    port_ = test::free_port();
    // The prefix outlives the test: the send journal of an earlier run (in
    // the work folder, C:\ProgramData\Quillpost or the name the service
    // recorded beside it) must not send its queued messages here. The work
    // folder itself stays: the service keeps its downloads and its record of
    // the folder across starts.
    if (!opts.keep_service_data) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(session.prefix() / "drive_c" / "ProgramData", ec)) {
            // Tests the beginning of the name, so both Quillpost and a folder such as Quillpost-2
            // are searched.
            if (e.path().filename().string().rfind("Quillpost", 0) != 0) continue;
            // The last three are SQLite's companion files. They have to go with the database,
            // because a leftover -wal or -journal could be applied to the new one.
            for (const char* f : {"quillpost.db", "quillpost.db-wal", "quillpost.db-shm", "quillpost.db-journal"})
                fs::remove(e.path() / f, ec);
        }
    }
    // The Windows build takes its port from the settings file only.
    auto settings = opts.settings;
    settings.emplace("port", std::to_string(port_));
    write_settings_file(dir_, settings);
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : opts.env) env[k] = v;
    if (opts.windows_env.empty()) {
        process_ = session.start(dir_ / "quillpost.exe", {}, env, dir_ / "wine.log");
    } else {
        // cmd waits for a console program it starts, so process_ runs as
        // long as the service does.
        std::string script = "@echo off\r\n";
        // These variables are set inside the Windows session and not handed over from Linux. The
        // quotes around the whole assignment keep characters such as & from being read as
        // commands, and leave no doubt about where the value ends.
        for (const auto& [k, v] : opts.windows_env) script += "set \"" + k + "=" + v + "\"\r\n";
        script += "\"" + WineSession::windows_path(dir_ / "quillpost.exe") + "\"\r\n";
        write_file(dir_ / "start.cmd", script);
        // Tells the destructor that process_ is cmd and not the service, which then has to be
        // found and ended separately.
        through_script_ = true;
        process_ = session.start("cmd", {"/c", WineSession::windows_path(dir_ / "start.cmd")}, env, dir_ / "wine.log");
    }
    const bool up = eventually(
        [&] {
            // The end of the process also ends the wait, so that a crash at start is reported at
            // once and not after 90 s. The check after the wait tells the two outcomes apart.
            if (!process_->running()) return true;
            try {
                // While the service is not yet listening, the connection is refused and request()
                // throws. That counts as "not yet" and the next round tries again.
                return get("/health").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        90s);
    if (!up || !process_->running())
        throw std::runtime_error("quillpost.exe did not answer /health under Wine (see " + dir_.string() + ")");
    if (opts.dismiss_startup_popup) {
        ProbeDesktop probe(session);
        // Remembered before the box is closed. The box may already be in front at this point,
        // which is why the code further down compares before with box.
        const platform::WindowHandle before = probe.foreground_window();
        platform::WindowHandle box = 0;
        const bool shown = eventually(
            [&] {
                for (const auto& w : probe.enum_windows())
                    if (w.visible && w.title == "程序启动成功") box = w.handle;
                return box != 0;
            },
            30s);
        if (!shown) throw std::runtime_error("the start-up pop-up of quillpost.exe did not appear");
        probe.post_close(box);
        const auto gone = [&] {
            const auto ws = probe.enum_windows();
            return std::none_of(ws.begin(), ws.end(), [&](const auto& w) { return w.handle == box; });
        };
        if (!eventually(gone, 10s))
            throw std::runtime_error("the start-up pop-up of quillpost.exe did not close");
        // Windows gives the foreground back to the window that had it; Wine
        // leaves it to the box's hidden owner: hand it back as Windows would.
        if (before != 0 && before != box && probe.foreground_window() != before) {
            try {
                // The tap goes first because Windows may refuse SetForegroundWindow to a process
                // that has not just produced input.
                probe.alt_tap();
                probe.set_foreground_window(before);
            } catch (const platform::DesktopError&) {
                // that window is gone meanwhile
            }
        }
    }
}

WineService::~WineService() {
    process_->kill_now();
    // Ending cmd leaves the service it started: end that process too (the
    // one whose command line is this folder's quillpost.exe).
    if (through_script_) {
        // The folder is part of the compared path and has a number of its own, so the
        // quillpost.exe of another test is not hit.
        const std::string exe = WineSession::windows_path(dir_ / "quillpost.exe");
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string cmdline = qp::test::read_file(e.path() / "cmdline");
            if (cmdline.compare(0, exe.size(), exe) == 0) ::kill(std::stoi(name), SIGKILL);
        }
    }
}

namespace {

// One request with a deadline: a service that stops answering fails the test
// instead of holding it until ctest's timeout.
test::HttpAnswer request(unsigned short port, const std::string& method, const std::string& target,
                         const std::string& body, std::chrono::seconds timeout) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is in place.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    // An error status such as 404 is returned like any other answer, for the test to judge.
    // Exceptions come from the connection and the transfer.
    test::HttpAnswer a;
    a.status = res.result_int();
    a.body = res.body();
    for (const auto& field : res) {
        std::string name(field.name_string());
        // Header names do not depend on case, so they are stored in lower case and a test looks up
        // "content-type". When a header appears more than once, the last value stays.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        a.headers[name] = std::string(field.value());
    }
    return a;
}

}  // namespace

test::HttpAnswer WineService::get(const std::string& target) const {
    return request(port_, "GET", target, "", std::chrono::seconds(60));
}

test::HttpAnswer WineService::get(const std::string& target, std::chrono::seconds within) const {
    return request(port_, "GET", target, "", within);
}

test::HttpAnswer WineService::post_json(const std::string& target, const std::string& body) const {
    return request(port_, "POST", target, body, std::chrono::seconds(60));
}

std::vector<std::string> WineService::log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(qp::test::read_file(dir_ / "logs" / "app.log"));
    // Unlike json_lines, this also returns a last line that is still being written, so a test may
    // see it cut short.
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

bool WineService::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) const {
    return eventually(
        [&] {
            // Searches the whole log on each round, so a line written before the call counts too.
            // A test that waits for a repeated message needs a text that tells the new one from
            // the old.
            for (const auto& l : log_lines())
                if (l.find(needle) != std::string::npos) return true;
            return false;
        },
        timeout);
}

// --- ProbeDesktop ------------------------------------------------------------------

ProbeDesktop::ProbeDesktop(WineSession& session) {
    const fs::path dir = session.scratch_dir("probe");
    // Opened with pipes: commands and answers use standard input and output, and standard error
    // goes to the file. No ready line is awaited, so the time the probe needs to start counts
    // towards the first call.
    process_ = session.start(probe_exe(), {}, {}, dir / "stderr.log", true);
}

ProbeDesktop::~ProbeDesktop() = default;

// One line goes out and one comes back, strictly in turn. A probe that gives no answer throws
// runtime_error; an answer without "ok": true throws DesktopError, which callers such as
// WineService catch when a window may be gone.
json ProbeDesktop::call(json cmd) {
    process_->write_line(cmd.dump());
    const auto line = process_->read_line(60s);
    if (!line) throw std::runtime_error("desktop_probe did not answer " + cmd.dump());
    json answer = json::parse(*line);
    if (!answer.value("ok", false)) throw platform::DesktopError(answer.value("error", std::string("?")));
    return answer;
}

// A key other than Enter and Backspace is sent as "escape", so a new value of platform::Key needs
// its own case here.
void ProbeDesktop::press(platform::Key key) {
    call({{"op", "press"},
          {"key", key == platform::Key::Enter ? "enter" : key == platform::Key::Backspace ? "backspace" : "escape"}});
}
void ProbeDesktop::chord(platform::Chord c) {
    // Here too a chord other than CtrlV goes out as "ctrl+a".
    call({{"op", "chord"}, {"chord", c == platform::Chord::CtrlV ? "ctrl+v" : "ctrl+a"}});
}
void ProbeDesktop::alt_tap() { call({{"op", "alt"}}); }
void ProbeDesktop::put_text(const std::string& utf8) { call({{"op", "put_text"}, {"text", utf8}}); }
std::string ProbeDesktop::get_text() { return call({{"op", "get_text"}}).at("text").get<std::string>(); }

namespace {
// JSON text cannot carry raw bytes, so the clipboard data travels as two digits per byte: 0x2f
// gives 2 from b >> 4 and f from b & 15.
std::string hex_of(std::span<const std::uint8_t> data) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (auto b : data) { hex += digits[b >> 4]; hex += digits[b & 15]; }
    return hex;
}
}  // namespace

void ProbeDesktop::write_clipboard(unsigned format, std::span<const std::uint8_t> data) {
    call({{"op", "write_clipboard"}, {"format", format}, {"hex", hex_of(data)}});
}
void ProbeDesktop::offer_clipboard(unsigned format, platform::ClipboardBytes data) {
    call({{"op", "offer_clipboard"}, {"format", format}, {"hex", hex_of(data)}});
}
bool ProbeDesktop::wait_offer_read(std::chrono::milliseconds timeout) {
    // The probe gets the timeout and does the waiting, while call() gives up on its answer after
    // 60 s. Timeouts have to stay below that.
    return call({{"op", "wait_offer_read"}, {"ms", timeout.count()}}).at("read").get<bool>();
}
platform::InputDesktopFacts ProbeDesktop::input_desktop() {
    const json a = call({{"op", "input_desktop"}});
    platform::InputDesktopFacts f;
    // A null from the probe means that the fact is not known. The field then keeps its initial
    // value.
    if (a.at("session_locked").is_boolean()) f.session_locked = a["session_locked"].get<bool>();
    if (a.at("desktop_name").is_string()) f.desktop_name = a["desktop_name"].get<std::string>();
    return f;
}

std::vector<platform::WindowInfo> ProbeDesktop::enum_windows() {
    std::vector<platform::WindowInfo> out;
    // Held in a variable because at() returns a reference into it: a loop directly over
    // call(...).at("windows") could walk through an answer that is already destroyed.
    const json answer = call({{"op", "enum"}});
    for (const auto& w : answer.at("windows"))
        out.push_back({w.at("handle").get<platform::WindowHandle>(), w.at("class").get<std::string>(),
                       w.at("title").get<std::string>(), w.at("visible").get<bool>()});
    return out;
}

std::string ProbeDesktop::window_title(platform::WindowHandle w) {
    return call({{"op", "title"}, {"handle", w}}).at("title").get<std::string>();
}
void ProbeDesktop::restore_window(platform::WindowHandle w) { call({{"op", "restore"}, {"handle", w}}); }
void ProbeDesktop::set_foreground_window(platform::WindowHandle w) { call({{"op", "set_foreground"}, {"handle", w}}); }
void ProbeDesktop::bring_window_to_top(platform::WindowHandle w) { call({{"op", "bring_to_top"}, {"handle", w}}); }
void ProbeDesktop::set_topmost(platform::WindowHandle w, bool on) {
    call({{"op", "topmost"}, {"handle", w}, {"on", on}});
}
platform::WindowHandle ProbeDesktop::foreground_window() {
    return call({{"op", "foreground"}}).at("handle").get<platform::WindowHandle>();
}
void ProbeDesktop::post_close(platform::WindowHandle w) { call({{"op", "post_close"}, {"handle", w}}); }
bool ProbeDesktop::window_responds(platform::WindowHandle w, std::chrono::milliseconds timeout) {
    return call({{"op", "responds"}, {"handle", w}, {"ms", timeout.count()}}).at("responds").get<bool>();
}
platform::WindowFacts ProbeDesktop::describe_window(platform::WindowHandle w) {
    const json a = call({{"op", "describe"}, {"handle", w}});
    return {w, a.at("class").get<std::string>(), a.at("title").get<std::string>(), a.at("pid").get<std::uint32_t>(),
            a.at("image").get<std::string>()};
}
void ProbeDesktop::set_clipboard_reader(std::uint32_t pid) { call({{"op", "set_reader"}, {"pid", pid}}); }
std::vector<std::string> ProbeDesktop::refused_readers() {
    return call({{"op", "refused"}}).at("readers").get<std::vector<std::string>>();
}
void ProbeDesktop::withdraw_offer() { call({{"op", "withdraw"}}); }
bool ProbeDesktop::in_menu_mode(platform::WindowHandle w) {
    return call({{"op", "menu_mode"}, {"handle", w}}).at("menu_mode").get<bool>();
}
void ProbeDesktop::cancel_menu_mode(platform::WindowHandle w) { call({{"op", "cancel_menu"}, {"handle", w}}); }
std::vector<std::string> ProbeDesktop::process_names() {
    return call({{"op", "processes"}}).at("names").get<std::vector<std::string>>();
}
void ProbeDesktop::activate(platform::WindowHandle w) { call({{"op", "activate"}, {"handle", w}}); }
void ProbeDesktop::raw_keys(const std::vector<std::pair<std::uint16_t, bool>>& vk_up) {
    json events = json::array();
    // The order of the list is the order of the events, with false for press and true for release.
    // {0x41, false}, {0x41, true} becomes [{"vk":65,"up":false},{"vk":65,"up":true}], and one call
    // carries the whole sequence.
    for (const auto& [vk, up] : vk_up) events.push_back({{"vk", vk}, {"up", up}});
    call({{"op", "raw_keys"}, {"events", events}});
}

// Compares the class name exactly and also counts windows that are not visible, which matters for
// helper windows that are not shown.
bool has_window(ProbeDesktop& probe, const std::string& class_name) {
    for (const auto& w : probe.enum_windows())
        if (w.class_name == class_name) return true;
    return false;
}

bool wait_for_service_tray(WineSession& session) {
    ProbeDesktop probe(session);
    if (!eventually([&] { return has_window(probe, "QuillpostTrayWindow"); }, 20s)) return false;
    // The result is dropped on purpose: the service's own window decides the return value, and
    // this gives Wine's tray window up to 15 s to appear without failing when it does not.
    eventually([&] { return has_window(probe, "__winex11_standalone_tray"); }, 15s);
    return true;
}

}  // namespace qp::wine
