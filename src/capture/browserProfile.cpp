#include "capture/browserProfile.h"

#include <atomic>
#include <string>

#include "platform/browserProcess.h"

namespace qp::capture {
namespace fs = std::filesystem;
namespace {
const std::string kPrefix = "quillpost-browser-";
std::atomic<int> g_counter{0};
}  // namespace

ProfileDir::ProfileDir() {
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = base / (kPrefix + std::to_string(platform::current_process_id()) + "-" + std::to_string(++g_counter));
        std::error_code ec;
        if (fs::create_directory(path_, ec)) return;
    }
    throw std::runtime_error("无法创建浏览器配置目录: " + path_.string());
}

ProfileDir::~ProfileDir() { remove(); }

void ProfileDir::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
}

void remove_stale_profiles() {
    std::error_code ec;
    for (fs::directory_iterator it(fs::temp_directory_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) continue;
        const std::string rest = name.substr(kPrefix.size());
        long pid = 0;
        try {
            pid = std::stol(rest.substr(0, rest.find('-')));
        } catch (...) {
            continue;
        }
        if (pid == platform::current_process_id() || platform::process_exists(pid)) continue;
        std::error_code rm;
        fs::remove_all(it->path(), rm);
    }
}

}  // namespace qp::capture
