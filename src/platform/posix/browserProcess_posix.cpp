// Browser processes on Linux/POSIX: fork + exec with the DevTools pipe on the
// child's descriptors 3 (commands in) and 4 (messages out).
#include "platform/browserProcess.h"
#include "platform/asioPipeEnd.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <boost/asio/posix/stream_descriptor.hpp>

namespace qp::platform {
namespace asio = boost::asio;

namespace {

using PosixPipeEnd = AsioPipeEnd<boost::asio::posix::stream_descriptor>;

struct Fds {
    int r = -1, w = -1;
};

Fds make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        throw BrowserLaunchError(std::string("pipe: ") + std::strerror(errno));
    return {p[0], p[1]};
}

// Closes every descriptor from `first` up, except `keep` (async-signal-safe:
// used between fork and exec).
void close_from(int first, int keep) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    const int limit = max > 0 && max < (1 << 20) ? static_cast<int>(max) : (1 << 16);
#ifdef SYS_close_range
    if (keep < first || keep >= limit) {
        if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
    } else {
        if ((keep == first || ::syscall(SYS_close_range, first, keep - 1, 0) == 0) &&
            ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0)
            return;
    }
#endif
    for (int fd = first; fd < limit; ++fd)
        if (fd != keep) ::close(fd);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

class PosixBrowserProcess final : public BrowserProcess {
public:
    ~PosixBrowserProcess() override { kill(); }
    long pid() const override { return pid_; }
    bool running() override {
        if (pid_ <= 0 || reaped_) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
        return !reaped_;
    }
    void kill() override {
        for (auto* p : {in_.get(), out_.get(), err_.get()})
            if (p) p->close();
        if (pid_ <= 0 || reaped_) return;
        ::kill(-pid_, SIGKILL);  // its own process group: the browser and its helpers
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    PipeEnd* devtools_reader() override { return in_.get(); }
    PipeEnd* devtools_writer() override { return out_.get(); }
    PipeEnd* stderr_reader() override { return err_.get(); }

    pid_t pid_ = -1;
    bool reaped_ = false;
    std::unique_ptr<PipeEnd> in_, out_, err_;
};

bool is_executable(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<std::filesystem::path> on_path(std::initializer_list<const char*> names) {
    std::vector<std::filesystem::path> found;
    const char* path = std::getenv("PATH");
    if (!path) return found;
    for (const char* name : names) {
        std::string dirs = path;
        std::size_t start = 0;
        while (start <= dirs.size()) {
            const std::size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string dir = dirs.substr(start, end - start);
            start = end + 1;
            if (dir.empty()) continue;
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (is_executable(candidate)) {
                found.push_back(candidate);
                break;
            }
        }
    }
    return found;
}

}  // namespace

std::unique_ptr<BrowserProcess> launch_browser(const asio::any_io_executor& executor,
                                               const BrowserLaunchOptions& options) {
    if (!is_executable(options.executable))
        throw BrowserLaunchError("找不到可执行文件: " + options.executable.string());

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls are allowed.
    std::vector<std::string> args;
    args.push_back(options.executable.string());
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    if (options.devtools_pipe) args.push_back("--remote-debugging-pipe");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e)
        if (options.temp_dir.empty() || std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
    if (!options.temp_dir.empty()) env_text.push_back("TMPDIR=" + options.temp_dir.string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    Fds to_browser, from_browser, err, status;
    auto cleanup = [&] {
        for (int* fd : {&to_browser.r, &to_browser.w, &from_browser.r, &from_browser.w, &err.r, &err.w, &status.r,
                        &status.w})
            close_fd(*fd);
    };
    try {
        if (options.devtools_pipe) {
            to_browser = make_pipe();
            from_browser = make_pipe();
        }
        if (options.capture_stderr) err = make_pipe();
        status = make_pipe();
    } catch (...) {
        cleanup();
        throw;
    }
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        cleanup();
        if (devnull >= 0) ::close(devnull);
        throw BrowserLaunchError(std::string("fork: ") + std::strerror(e));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
#endif
        // The browser opens far more descriptors than the service: it gets
        // all the hard limit allows, not the soft limit the service started with.
        struct rlimit files {};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Move the ends well above 4 first: a pipe end that already sits on
        // 3 or 4 would otherwise be overwritten (or keep close-on-exec).
        if (options.devtools_pipe) {
            const int r = ::fcntl(to_browser.r, F_DUPFD_CLOEXEC, 10);
            const int w = ::fcntl(from_browser.w, F_DUPFD_CLOEXEC, 10);
            if (r < 0 || w < 0 || ::dup2(r, 3) < 0 || ::dup2(w, 4) < 0) {
                const int e = errno;
                (void)!::write(status.w, &e, sizeof e);
                ::_exit(127);
            }
        }
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            if (!options.capture_stderr) ::dup2(devnull, 2);
        }
        if (options.capture_stderr) ::dup2(err.w, 2);
        // Nothing else of the service's reaches the browser: not the
        // listening socket, not the log, not a descriptor some library
        // opened without close-on-exec. The status pipe closes at exec.
        close_from(options.devtools_pipe ? 5 : 3, status.w);
        ::execve(argv[0], argv.data(), envp.data());
        const int e = errno;
        (void)!::write(status.w, &e, sizeof e);
        ::_exit(127);
    }

    if (devnull >= 0) ::close(devnull);
    close_fd(status.w);
    close_fd(to_browser.r);
    close_fd(from_browser.w);
    close_fd(err.w);
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(status.r, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    close_fd(status.r);

    auto proc = std::make_unique<PosixBrowserProcess>();
    proc->pid_ = pid;
    if (n > 0) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        proc->reaped_ = true;
        cleanup();
        throw BrowserLaunchError("启动 " + options.executable.string() + " 失败: " + std::strerror(child_errno));
    }
    if (options.devtools_pipe) {
        proc->in_ = std::make_unique<PosixPipeEnd>(executor, from_browser.r);
        proc->out_ = std::make_unique<PosixPipeEnd>(executor, to_browser.w);
    }
    if (options.capture_stderr) proc->err_ = std::make_unique<PosixPipeEnd>(executor, err.r);
    return proc;
}

std::vector<std::filesystem::path> browser_locations(BrowserFamily family) {
    switch (family) {
    case BrowserFamily::Edge:
        return on_path({"microsoft-edge", "microsoft-edge-stable"});
    case BrowserFamily::Chromium: {
        // The real binary in the package's library folder, not the shell
        // wrapper on PATH.
        std::vector<std::filesystem::path> found;
        for (const char* p : {"/usr/lib/chromium/chromium", "/usr/lib/chromium-browser/chromium-browser"})
            if (is_executable(p)) found.emplace_back(p);
        return found;
    }
    case BrowserFamily::Firefox:
        return on_path({"firefox-esr", "firefox"});
    }
    return {};
}

bool browser_sandbox_usable() { return ::geteuid() != 0; }

bool process_exists(long pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace qp::platform
