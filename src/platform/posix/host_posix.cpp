// Host facts on Linux, where the desktop is simulated but the process is real.
#include <arpa/inet.h>
#include <malloc.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/host.h"

namespace qp::platform {

std::filesystem::path executable_path() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

long current_process_id() { return static_cast<long>(::getpid()); }

std::vector<std::string> process_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::filesystem::path user_data_dir() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::filesystem::path(x);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/') return {};
    return std::filesystem::path(home) / ".local" / "share";
}

std::filesystem::path service_data_dir() {
    const auto base = user_data_dir();
    return base.empty() ? base : base / "Quillpost";
}

void set_temp_folder(const std::filesystem::path& dir) { ::setenv("TMPDIR", dir.c_str(), 1); }

std::string env(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

std::string host_name() {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) throw std::runtime_error("无法读取主机名");
    return buf;
}

std::string host_ipv4(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
    char text[INET_ADDRSTRLEN] = {0};
    const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    const bool ok = inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(res);
    return ok ? text : "";
}

void write_console(std::string_view utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fflush(stdout);
}

// "e": close-on-exec, so no program the service starts holds the log open.
std::FILE* open_log_for_append(const std::filesystem::path& p) { return std::fopen(p.c_str(), "abe"); }

std::FILE* open_for_reading(const std::filesystem::path& p) { return std::fopen(p.c_str(), "rbe"); }

bool empty_file_in_place(const std::filesystem::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "wbe");
    if (!f) return false;
    return std::fclose(f) == 0;
}

bool cut_file_to(const std::filesystem::path& p, std::uint64_t size) {
    return ::truncate(p.c_str(), static_cast<off_t>(size)) == 0;
}

bool file_still_at(std::FILE* open_file, const std::filesystem::path& p) {
    struct stat open_stat {}, path_stat {};
    if (::fstat(::fileno(open_file), &open_stat) != 0 || ::stat(p.c_str(), &path_stat) != 0) return false;
    return open_stat.st_nlink > 0 && open_stat.st_dev == path_stat.st_dev && open_stat.st_ino == path_stat.st_ino;
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

void keep_socket_from_children(std::uintptr_t native_socket) {
    ::fcntl(static_cast<int>(native_socket), F_SETFD, FD_CLOEXEC);
}

bool listener_may_reuse_address() { return true; }

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

void stop_on_console_close(std::function<void()>) {}

void release_large_blocks_on_free() {
#ifdef __GLIBC__
    // Setting a threshold also ends glibc's raising of both.
    constexpr int kLarge = 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kLarge);
    mallopt(M_TRIM_THRESHOLD, kLarge);
#endif
}

}  // namespace qp::platform
