#include "delivery/tempFileRegistry.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/details/os.h>

#include "logging/logConfig.h"
#include "logging/shortenForLog.h"
#include "platform/files.h"
#include "platform/host.h"

namespace qp::delivery {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::string utf8(const fs::path& p) { return platform::path_to_utf8(p); }
fs::path native(const std::string& s) { return platform::path_from_utf8(s); }

// Seconds with a fraction, the unit of the cleanup cutoff: 1,500,000 microseconds give 1.5.
double epoch_seconds(system_clock::time_point t) {
    return duration_cast<microseconds>(t.time_since_epoch()).count() / 1e6;
}

system_clock::time_point to_system(fs::file_time_type t) {
    return time_point_cast<system_clock::duration>(file_clock::to_sys(t));
}

// The registry lies in a folder every program of the user can write to: a
// planted file of any size must not take the service's memory.
constexpr std::uintmax_t MAX_LIST_FILE_BYTES = 8u << 20;

// How long an operation waits for another process that works on the list.
constexpr std::chrono::seconds CROSS_PROCESS_WAIT{5};

std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("无法打开文件: " + utf8(p));
    std::string out;
    char buf[64 * 1024];
    // The last, short chunk puts the stream in a failed state, so gcount must be asked too or that
    // chunk would be lost. A file of 70,000 bytes arrives as 65,536 and then 4,464.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        out.append(buf, static_cast<std::size_t>(in.gcount()));
        // Checked after each chunk rather than by asking the file size first, so a file that grows
        // while being read is stopped as well. Memory use exceeds the limit by one chunk at most.
        if (out.size() > MAX_LIST_FILE_BYTES)
            throw std::runtime_error("文件过大（超过 " + std::to_string(MAX_LIST_FILE_BYTES) + " 字节）: " + utf8(p));
    }
    // Reaching the end of the file also ends the loop; only bad() tells a real read error from it.
    if (in.bad()) throw std::runtime_error("读取文件失败: " + utf8(p));
    return out;
}

std::string random_hex() {
    // One generator per thread, so no lock is needed.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

// The lock of one read-modify-write of the list: this process's lock, then
// the one shared with other copies of the service.
class ListLock {
public:
    ListLock(std::mutex& m, const fs::path& list_file) : local_(m), shared_(list_file, CROSS_PROCESS_WAIT) {
        if (!shared_.held())
            log::warning("⚠️ 未能取得临时文件列表的跨进程锁，仍继续: " + utf8(list_file));
    }

private:
    // Member order matters: the mutex is taken first and released last, so only one thread of this
    // registry at a time waits for the cross-process lock.
    std::lock_guard<std::mutex> local_;
    platform::CrossProcessLock shared_;
};

}  // namespace

fs::path system_temp_dir() {
    fs::path t;
    try {
        t = fs::temp_directory_path();
    } catch (const fs::filesystem_error& e) {
        // Gone or not a folder: still name it, so that what is made there
        // fails rather than landing in the working folder (for the service
        // started by the system, that is the system's own folder).
        t = e.path1();
        // An error without a path cannot name a folder, and an empty result would turn the paths
        // built from it into relative ones.
        if (t.empty()) throw;
    }
    t.make_preferred();
    // "C:\Temp\" -> "C:\Temp" (a root such as "/" or "C:\" stays whole).
    while (!t.empty() && !t.has_filename() && t.has_relative_path()) t = t.parent_path();
    return t;
}

std::string iso_local_time(system_clock::time_point t) {
    const std::time_t secs = system_clock::to_time_t(t);
    const std::tm tm = spdlog::details::os::localtime(secs);
    long long us = duration_cast<microseconds>(t.time_since_epoch()).count() % 1'000'000;
    // Times before 1970 leave a negative remainder: -250000 becomes 750000, so no minus sign gets
    // into the fraction.
    if (us < 0) us += 1'000'000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    // Whole seconds carry no fraction; 120 microseconds are written as ".000120".
    if (us != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", us);
        out += buf;
    }
    return out;
}

// The list path is built from the member, as the parameter has already been moved from; temp_dir_
// must therefore be initialised first. An empty clock means the system clock.
TempFileRegistry::TempFileRegistry(fs::path temp_dir, Clock clock)
    : temp_dir_(std::move(temp_dir)),
      list_file_(temp_dir_ / TEMP_LIST_FILE_NAME),
      clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })) {
    // Normalised and without a trailing separator, because is_download_path compares it with a
    // parent_path(), which has none.
    normal_temp_dir_ = temp_dir_.lexically_normal();
    while (!normal_temp_dir_.has_filename() && normal_temp_dir_.has_relative_path())
        normal_temp_dir_ = normal_temp_dir_.parent_path();
}

// Accepts exactly <temp folder>/<prefixed folder>/<name>, judged by the path text alone without
// looking at the disk. `dir` and `name` may be written even when the answer is false, so use them
// only after true.
bool TempFileRegistry::is_download_path(const std::string& entry, fs::path& dir, fs::path& name) const {
    fs::path p = native(entry);
    if (!p.is_absolute()) return false;
    // Resolved before the checks, so ".." cannot climb out unnoticed: with C:\Temp as the folder,
    // C:\Temp\clip_1\..\..\x becomes C:\x and is refused.
    p = p.lexically_normal();
    name = p.filename();
    dir = p.parent_path();
    if (name.empty() || name == "." || name == "..") return false;
    if (utf8(dir.filename()).rfind(DOWNLOAD_FOLDER_PREFIX, 0) != 0) return false;
    // The download folder must lie directly in the temporary folder, so a file one level deeper is
    // refused too.
    return platform::same_path_text(dir.parent_path(), normal_temp_dir_);
}

TempFileRegistry::Lists TempFileRegistry::load_lists() {
    std::error_code ec;
    if (!fs::exists(list_file_, ec)) return {};
    try {
        const nlohmann::json doc = nlohmann::json::parse(read_whole(list_file_));
        if (!doc.is_object()) throw std::runtime_error("内容不是JSON对象，而是" + std::string(doc.type_name()));
        Lists lists;
        const auto strings = [](const nlohmann::json& array, std::vector<std::string>& into) {
            for (const auto& f : array)
                if (f.is_string() && !f.get_ref<const std::string&>().empty()) into.push_back(f.get<std::string>());
        };
        if (const auto it = doc.find("files"); it != doc.end()) {
            if (!it->is_array()) throw std::runtime_error("'files' 不是数组，而是" + std::string(it->type_name()));
            strings(*it, lists.files);
        }
        // Pending folders: a list of anything else is taken as none.
        if (const auto it = doc.find("pending"); it != doc.end() && it->is_array()) strings(*it, lists.pending);
        log::debug("📁 从文件加载临时文件列表: " + std::to_string(lists.files.size()) + " 个文件");
        return lists;
    } catch (const std::exception& e) {
        log::warning(std::string("⚠️ 读取临时文件列表失败: ") + e.what());
        return {};
    }
}

std::vector<std::string> TempFileRegistry::load_temp_files() { return load_lists().files; }
std::vector<std::string> TempFileRegistry::load_pending_folders() { return load_lists().pending; }

void TempFileRegistry::save_temp_files(const std::vector<std::string>& files) {
    save_lists({files, load_lists().pending});
}

void TempFileRegistry::save_lists(const Lists& lists) {
    try {
        const auto distinct = [](const std::vector<std::string>& in) {
            std::vector<std::string> out;
            std::set<std::string> seen;
            for (const auto& f : in)
                if (!f.empty() && seen.insert(f).second) out.push_back(f);
            return out;
        };
        const std::vector<std::string> files = distinct(lists.files);
        nlohmann::ordered_json doc;
        doc["last_updated"] = iso_local_time(clock_());
        doc["files"] = files;
        // Written only while there are some: the list keeps its plain form.
        if (const auto pending = distinct(lists.pending); !pending.empty()) doc["pending"] = pending;
        std::string text = doc.dump(2);  // non-ASCII written as itself
        const std::string_view eol = platform::text_line_ending();
        if (eol != "\n") {
            std::string converted;
            for (char c : text) {
                if (c == '\n') converted += eol;
                else converted += c;
            }
            text.swap(converted);
        }
        // A sibling of its own name, created new, on disk before it replaces
        // the list: a crash leaves the old list or the new one, never half
        // of one, and two writers never share a sibling.
        const fs::path sibling = temp_dir_ / (std::string(TEMP_LIST_SIBLING_PREFIX) + random_hex() + ".tmp");
        try {
            platform::NewFile out(sibling);
            out.write(text);
            out.flush_to_disk();
            out.close();
            platform::replace_file(sibling, list_file_);
        } catch (...) {
            std::error_code ec;
            fs::remove(sibling, ec);
            throw;
        }
        log::debug("📁 保存临时文件列表: " + std::to_string(files.size()) + " 个文件");
    } catch (const std::exception& e) {
        log::warning(std::string("⚠️ 保存临时文件列表失败: ") + e.what());
    }
}

// Picks entries whose file is gone, whose age cannot be read, or which were modified before
// `cutoff` (epoch seconds). Paths outside the download folders are left out here; perform_cleanup
// handles them itself.
std::vector<std::string> TempFileRegistry::get_eligible_files(double cutoff) {
    try {
        std::vector<std::string> eligible;
        for (const auto& f : load_temp_files()) {
            fs::path dir, name;
            if (!is_download_path(f, dir, name)) continue;  // never looked at, see cleanup_entry
            const fs::path p = dir / name;
            std::error_code ec;
            if (!fs::exists(p, ec) || ec) {
                // The text as listed is returned, not the normalised path, because perform_cleanup
                // looks entries up by that text.
                eligible.push_back(f);
                continue;
            }
            const auto mtime = fs::last_write_time(p, ec);
            if (ec) {
                log::warning("⚠️ 无法获取 " + logging::shorten_for_log(f) + " 的修改时间: " + ec.message());
                // An unknown age counts as old, so the entry is tried rather than staying on the
                // list for good.
                eligible.push_back(f);
                continue;
            }
            // Strictly older: with a cutoff of 5000, a file from 4999.9 is eligible and one from
            // exactly 5000 stays.
            if (epoch_seconds(to_system(mtime)) < cutoff) eligible.push_back(f);
        }
        return eligible;
    } catch (const std::exception& e) {
        log::error(std::string("⚠️ 获取可清理文件失败: ") + e.what());
        return {};
    }
}

// The result decides the entry's fate: cleaned and dropped both leave the list, and only kept
// stays for a later pass. Only cleaned is counted as a success.
TempFileRegistry::Outcome TempFileRegistry::cleanup_entry(const std::string& path) {
    fs::path dir, name;
    if (!is_download_path(path, dir, name)) {
        // The list lies in a folder every program of the user can write to:
        // only our own downloads are ever deleted.
        log::warning("⚠️ 不是临时目录中 clip_ 文件夹里的文件，不删除，已移出列表: " + logging::shorten_for_log(path));
        return Outcome::dropped;
    }
    try {
        switch (platform::remove_plain_file(dir, name)) {
            case platform::RemoveOutcome::missing:
                log::debug("🗑️ 文件不存在，无需清理: " + path);
                return Outcome::cleaned;
            case platform::RemoveOutcome::not_a_plain_file:
                log::warning("⚠️ 不是普通文件（目录或链接），不删除，已移出列表: " + path);
                return Outcome::dropped;
            case platform::RemoveOutcome::removed:
                // Only a real removal goes on to the folder step; the other outcomes have returned
                // and leave the folder alone.
                break;
        }
        log::info("🗑️ 清理临时文件: " + path);

        const std::string dir_text = utf8(dir);
        // Has its own try because the file is already gone: trouble with the folder must not turn
        // the result into kept.
        try {
            if (fs::is_empty(dir)) {
                // Removes an empty folder only. If a file appears after the check, this fails and
                // is logged instead of deleting it.
                fs::remove(dir);
                log::debug("🗑️ 清理空目录: " + dir_text);
            }
        } catch (const std::exception& e) {
            log::warning("⚠️ 清理目录失败 " + dir_text + ": " + e.what());
        }
        return Outcome::cleaned;
    } catch (const std::exception& e) {
        log::warning("⚠️ 清理失败 " + path + ": " + e.what());
        // The entry stays listed, so a later cleanup tries the file again.
        return Outcome::kept;
    }
}

// False covers both a refused path and a failed deletion; a file that was already missing gives
// true.
bool TempFileRegistry::cleanup_single_file(const std::string& path) { return cleanup_entry(path) == Outcome::cleaned; }

void TempFileRegistry::perform_cleanup() {
    ListLock lk(lock_, list_file_);
    try {
        const double cutoff = epoch_seconds(clock_() - TEMP_FILE_MAX_AGE);
        const std::vector<std::string> eligible = get_eligible_files(cutoff);
        const std::set<std::string> eligible_set(eligible.begin(), eligible.end());
        Lists lists = load_lists();
        const std::vector<std::string>& files = lists.files;
        log::info("🗑️ 清理开始 | 临时文件数：" + std::to_string(files.size()) +
                  " | 发现可清理文件数: " + std::to_string(eligible.size()));
        int cleaned = 0;
        std::vector<std::string> remaining;
        for (const auto& f : files) {
            fs::path dir, name;
            if (eligible_set.count(f) || !is_download_path(f, dir, name)) {
                const Outcome o = cleanup_entry(f);
                if (o == Outcome::cleaned) ++cleaned;
                else if (o == Outcome::kept) remaining.push_back(f);
            } else {
                remaining.push_back(f);
            }
        }
        const std::size_t left = remaining.size();
        lists.files = std::move(remaining);
        sweep_pending(lists, false);
        save_lists(lists);
        sweep_unlisted(lists);
        log::info("🗑️ 清理完成 | 清理 " + std::to_string(cleaned) + " 个文件 | 剩余待清理文件数: " +
                  std::to_string(left));
    } catch (const std::exception& e) {
        log::error(std::string("⚠️ 执行清理过程中出错: ") + e.what());
    }
}

void TempFileRegistry::add_temp_file(const std::string& path) {
    ListLock lk(lock_, list_file_);
    try {
        Lists lists = load_lists();
        std::vector<std::string>& files = lists.files;
        if (std::find(files.begin(), files.end(), path) != files.end()) return;
        files.push_back(path);
        save_lists(lists);
        log::info("📁 添加临时文件: " + path + " | 临时文件总数: " + std::to_string(files.size()));
    } catch (const std::exception& e) {
        log::error(std::string("⚠️ 添加临时文件失败: ") + e.what());
    }
}

void TempFileRegistry::cleanup_all_temp_files() {
    ListLock lk(lock_, list_file_);
    try {
        Lists lists = load_lists();
        const std::vector<std::string> files = lists.files;
        log::info("🗑️ 程序退出 | 开始清理临时文件: " + std::to_string(files.size()) + " 个");
        // A file pasted moments ago may still be on its way into WeCom (the
        // client uploads it from this path): it stays listed, for the next
        // start's periodic cleanup.
        const std::vector<std::string> old_enough = get_eligible_files(epoch_seconds(clock_() - TEMP_FILE_MAX_AGE));
        const std::set<std::string> due(old_enough.begin(), old_enough.end());
        int cleaned = 0, recent = 0;
        std::vector<std::string> remaining;
        for (const auto& f : files) {
            fs::path dir, name;
            if (is_download_path(f, dir, name) && !due.count(f)) {
                ++recent;
                remaining.push_back(f);
                continue;
            }
            const Outcome o = cleanup_entry(f);
            if (o == Outcome::cleaned) ++cleaned;
            else if (o == Outcome::kept) remaining.push_back(f);
        }
        lists.files = remaining;
        sweep_pending(lists, true);  // what this run downloaded and never pasted
        save_lists(lists);
        if (recent > 0)
            log::info("🗑️ 保留 " + std::to_string(recent) + " 个两分钟内粘贴的文件（企业微信可能仍在读取），下次启动后清理");
        log::info("🗑️ 程序退出清理完成 | 成功清理 " + std::to_string(cleaned) + " 个文件 | 剩余文件: " +
                  std::to_string(remaining.size()));
    } catch (const std::exception& e) {
        log::error(std::string("⚠️ 程序退出清理过程中出错: ") + e.what());
    }
}

bool TempFileRegistry::is_download_folder(const std::string& entry, fs::path& dir) const {
    fs::path p = native(entry);
    if (!p.is_absolute()) return false;
    p = p.lexically_normal();
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    if (utf8(p.filename()).rfind(DOWNLOAD_FOLDER_PREFIX, 0) != 0) return false;
    if (!platform::same_path_text(p.parent_path(), normal_temp_dir_)) return false;
    dir = p;
    return true;
}

bool TempFileRegistry::owned_here(const std::string& dir) {
    std::lock_guard lk(live_mutex_);
    return std::find(live_.begin(), live_.end(), dir) != live_.end();
}

bool TempFileRegistry::old_leftover(const fs::path& path) {
    const auto cutoff = clock_() - LEFTOVER_MAX_AGE;
    std::error_code ec;
    const auto mtime = fs::last_write_time(path, ec);
    if (ec || to_system(mtime) >= cutoff) return false;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return true;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code st;
        const auto t = fs::last_write_time(it->path(), st);
        if (!st && to_system(t) >= cutoff) return false;
    }
    return !ec;
}

bool TempFileRegistry::remove_download_folder(const fs::path& dir) {
    std::error_code ec;
    try {
        std::vector<fs::path> names;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename());
        for (const auto& name : names)
            if (platform::remove_plain_file(dir, name) == platform::RemoveOutcome::not_a_plain_file)
                log::warning("⚠️ 不是普通文件（目录或链接），不删除: " + utf8(dir / name));
    } catch (const std::exception& e) {
        log::warning("⚠️ 清理失败 " + utf8(dir) + ": " + e.what());
        return false;
    }
    fs::remove(dir, ec);
    return !fs::exists(fs::symlink_status(dir, ec));
}

int TempFileRegistry::sweep_pending(Lists& lists, bool all_of_ours) {
    int removed = 0;
    std::vector<std::string> kept;
    for (const auto& entry : lists.pending) {
        fs::path dir;
        if (!is_download_folder(entry, dir)) {
            log::warning("⚠️ 不是临时目录中的 clip_ 文件夹，不删除，已移出列表: " + logging::shorten_for_log(entry));
            continue;
        }
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(dir, ec))) {
            if (owned_here(entry)) kept.push_back(entry);  // being made
            continue;
        }
        const bool ours = owned_here(entry);
        if (ours ? !all_of_ours : !old_leftover(dir)) {
            kept.push_back(entry);
            continue;
        }
        if (remove_download_folder(dir)) {
            ++removed;
            log::info("🗑️ 清理未粘贴的下载文件夹: " + utf8(dir));
        } else {
            kept.push_back(entry);
        }
    }
    lists.pending = std::move(kept);
    return removed;
}

int TempFileRegistry::sweep_unlisted(const Lists& lists) {
    int removed = 0;
    try {
        std::set<std::string> named;
        for (const auto& f : lists.files) {
            fs::path dir, name;
            if (is_download_path(f, dir, name)) named.insert(utf8(dir));
        }
        for (const auto& p : lists.pending) {
            fs::path dir;
            if (is_download_folder(p, dir)) named.insert(utf8(dir));
        }
        {
            std::lock_guard lk(live_mutex_);
            for (const auto& l : live_) {
                fs::path dir;
                if (is_download_folder(l, dir)) named.insert(utf8(dir));
            }
        }
        std::error_code ec;
        std::vector<fs::path> folders, siblings;
        for (fs::directory_iterator it(temp_dir_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = utf8(it->path().filename());
            std::error_code st;
            const fs::file_status status = it->symlink_status(st);
            if (st) continue;
            if (name.rfind(DOWNLOAD_FOLDER_PREFIX, 0) == 0 && fs::is_directory(status)) {
                bool listed = false;
                for (const auto& n : named) listed = listed || platform::same_path_text(native(n), normal_temp_dir_ / it->path().filename());
                if (!listed) folders.push_back(normal_temp_dir_ / it->path().filename());
            } else if (name.rfind(TEMP_LIST_SIBLING_PREFIX, 0) == 0 && name.size() > 4 &&
                       name.compare(name.size() - 4, 4, ".tmp") == 0 && fs::is_regular_file(status)) {
                siblings.push_back(it->path().filename());
            }
        }
        for (const auto& dir : folders) {
            if (!old_leftover(dir) || !remove_download_folder(dir)) continue;
            ++removed;
            log::info("🗑️ 清理无记录的下载文件夹: " + utf8(dir));
        }
        for (const auto& name : siblings) {
            if (!old_leftover(temp_dir_ / name)) continue;
            if (platform::remove_plain_file(temp_dir_, name) == platform::RemoveOutcome::removed) {
                ++removed;
                log::info("🗑️ 清理残留的临时列表文件: " + utf8(temp_dir_ / name));
            }
        }
    } catch (const std::exception& e) {
        log::warning(std::string("⚠️ 清理遗留下载文件夹失败: ") + e.what());
    }
    return removed;
}

void TempFileRegistry::add_pending_folder(const fs::path& dir) {
    const std::string entry = utf8(dir);
    {
        std::lock_guard lk(live_mutex_);
        live_.push_back(entry);
    }
    ListLock lk(lock_, list_file_);
    try {
        Lists lists = load_lists();
        if (std::find(lists.pending.begin(), lists.pending.end(), entry) != lists.pending.end()) return;
        lists.pending.push_back(entry);
        save_lists(lists);
    } catch (const std::exception& e) {
        log::error(std::string("⚠️ 添加下载文件夹失败: ") + e.what());
    }
}

void TempFileRegistry::settle_pending_folder(const fs::path& dir, const std::string& file) {
    const std::string entry = utf8(dir);
    {
        ListLock lk(lock_, list_file_);
        try {
            Lists lists = load_lists();
            std::erase(lists.pending, entry);
            if (std::find(lists.files.begin(), lists.files.end(), file) == lists.files.end()) lists.files.push_back(file);
            save_lists(lists);
            log::info("📁 添加临时文件: " + file + " | 临时文件总数: " + std::to_string(lists.files.size()));
        } catch (const std::exception& e) {
            log::error(std::string("⚠️ 添加临时文件失败: ") + e.what());
        }
    }
    std::lock_guard lk(live_mutex_);
    if (const auto it = std::find(live_.begin(), live_.end(), entry); it != live_.end()) live_.erase(it);
}

void TempFileRegistry::drop_pending_folder(const fs::path& dir) {
    const std::string entry = utf8(dir);
    {
        ListLock lk(lock_, list_file_);
        try {
            Lists lists = load_lists();
            if (std::erase(lists.pending, entry) > 0) save_lists(lists);
        } catch (const std::exception& e) {
            log::warning(std::string("⚠️ 移除下载文件夹记录失败: ") + e.what());
        }
    }
    std::lock_guard lk(live_mutex_);
    if (const auto it = std::find(live_.begin(), live_.end(), entry); it != live_.end()) live_.erase(it);
}

namespace {
// Fixed when the program is loaded, like the rest of the unit's set-up.
// Made at its first use: the start chooses the temporary folder (and makes
// it the process's own) before anything is registered or cleaned, and the
// registry must watch the folder the downloads then go to.
TempFileRegistry& registry() {
    // Initialised once even when several threads arrive together. If system_temp_dir throws, the
    // next call tries again.
    static TempFileRegistry r{system_temp_dir()};
    return r;
}
}  // namespace

TempFileRegistry& temp_file_registry() { return registry(); }

void add_temp_file(const std::string& path) { registry().add_temp_file(path); }
void _perform_cleanup() { registry().perform_cleanup(); }
void _cleanup_all_temp_files() { registry().cleanup_all_temp_files(); }
// This function and the three after it take no ListLock, so a load followed by a save is not one
// protected step; add_temp_file and the two cleanups are.
std::vector<std::string> _load_temp_files() { return registry().load_temp_files(); }
void _save_temp_files(const std::vector<std::string>& files) { registry().save_temp_files(files); }
std::vector<std::string> _get_eligible_files(double cutoff) { return registry().get_eligible_files(cutoff); }
bool _cleanup_single_file(const std::string& path) { return registry().cleanup_single_file(path); }

}  // namespace qp::delivery
