// Host facts on Linux, where the desktop is simulated but the process is real.
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "platform/host.h"

namespace qp::platform {

std::filesystem::path executable_path() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

std::vector<std::string> process_arguments(int argc, char** argv) {
    // Skips the program name. With argc 0 both ends are argv, which gives an empty list.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::filesystem::path user_data_dir() {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::filesystem::path(x);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        // Without a usable HOME the password database is asked; the result points to static
        // storage, so it is used at once.
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    // An empty path tells the caller that no absolute home was found.
    if (!home || home[0] != '/') return {};
    return std::filesystem::path(home) / ".local" / "share";
}

std::string env(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

}  // namespace qp::platform
