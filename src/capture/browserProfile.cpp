#include "capture/browserProfile.h"

#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/browserProcess.h"
#include "platform/files.h"
#include "platform/host.h"

namespace qp::capture {
namespace fs = std::filesystem;
namespace {
const std::string kPrefix = "quillpost-browser-";
const std::string kShortTempPrefix = "qpt-";

std::string random_tag() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    std::string tag;
    for (int i = 0; i < 16; ++i) tag += alphabet[pick(rng)];
    return tag;
}
// Folders of this run whose removal failed (a helper process still held a
// file): tried again by remove_stale_profiles.
std::mutex g_left_mutex;
std::vector<fs::path> g_left_behind;
}  // namespace

// "quillpost-browser-<pid>-<random>", for the current user only (0700, or a
// private DACL): the browser keeps its cookies and, for Firefox, the file
// naming its debugging port here, and a name nobody can guess cannot be
// made beforehand by another user.
ProfileDir::ProfileDir() {
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = base / (kPrefix + std::to_string(platform::current_process_id()) + "-" + random_tag());
        try {
            if (platform::create_private_directory(path_)) return;
        } catch (const fs::filesystem_error&) {
            break;
        }
    }
    throw std::runtime_error("无法创建浏览器配置目录: " + path_.string());
}

ProfileDir::~ProfileDir() { remove(); }

fs::path ProfileDir::temp_dir() const {
    const fs::path t = path_ / "tmp";
    // Chromium puts its single-instance socket in a folder it makes there
    // ("org.chromium.Chromium.XXXXXX/SingletonSocket"), and a Unix socket
    // path holds 107 bytes at most: on a path that long the browser exits at
    // once. Its folders then go to the service's temporary folder instead.
    constexpr std::size_t kSocketPathMax = 107;
    constexpr std::size_t kChromiumSocketPart = sizeof("/org.chromium.Chromium.XXXXXX/SingletonSocket") - 1;
    std::error_code ec;
    if (t.native().size() + kChromiumSocketPart <= kSocketPathMax) {
        fs::create_directory(t, ec);
        return t;
    }
    // Too long: a short folder of its own beside the profile, removed with
    // it (and by remove_stale_profiles once its run is gone), so the
    // browser's folders never land loose in the temporary folder.
    if (short_temp_.empty()) {
        const fs::path base = path_.parent_path();
        const fs::path candidate =
            base / (kShortTempPrefix + std::to_string(platform::current_process_id()) + "-" + random_tag().substr(0, 6));
        if (candidate.native().size() + kChromiumSocketPart > kSocketPathMax) return {};
        try {
            if (platform::create_private_directory(candidate)) short_temp_ = candidate;
        } catch (const fs::filesystem_error&) {
        }
    }
    return short_temp_;
}

void ProfileDir::remove() {
    if (path_.empty()) return;
    for (fs::path* p : {&path_, &short_temp_}) {
        if (p->empty()) continue;
        std::error_code ec;
        fs::remove_all(*p, ec);
        if (ec || fs::exists(*p, ec)) {
            std::lock_guard lk(g_left_mutex);
            g_left_behind.push_back(*p);
        }
        p->clear();
    }
}

void remove_stale_profiles() {
    std::error_code ec;
    {
        std::lock_guard lk(g_left_mutex);
        std::erase_if(g_left_behind, [](const fs::path& p) {
            std::error_code rm;
            fs::remove_all(p, rm);
            return !fs::exists(p, rm);
        });
    }
    const fs::path temp = fs::temp_directory_path(ec);
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::size_t prefix = name.rfind(kPrefix, 0) == 0            ? kPrefix.size()
                                   : name.rfind(kShortTempPrefix, 0) == 0 ? kShortTempPrefix.size()
                                                                          : 0;
        if (prefix == 0) continue;
        const std::string rest = name.substr(prefix);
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
