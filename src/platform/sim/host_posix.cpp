// Host facts on Linux, where the desktop is simulated but the process is real.
#include <cstdlib>
#include <unistd.h>

#include "platform/host.h"

namespace qp::platform {

std::filesystem::path executable_path() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

std::vector<std::string> process_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string env(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

}  // namespace qp::platform
