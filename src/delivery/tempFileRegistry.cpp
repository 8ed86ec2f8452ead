#include "delivery/tempFileRegistry.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/details/os.h>

#include "logging/logConfig.h"
#include "platform/files.h"
#include "platform/host.h"

namespace qp::delivery {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::string utf8(const fs::path& p) { return platform::path_to_utf8(p); }
fs::path native(const std::string& s) { return platform::path_from_utf8(s); }

double epoch_seconds(system_clock::time_point t) {
    return duration_cast<microseconds>(t.time_since_epoch()).count() / 1e6;
}

system_clock::time_point to_system(fs::file_time_type t) {
    return time_point_cast<system_clock::duration>(file_clock::to_sys(t));
}

std::string read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("无法打开文件: " + utf8(p));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error("读取文件失败: " + utf8(p));
    return ss.str();
}

}  // namespace

fs::path system_temp_dir() {
    std::error_code ec;
    fs::path t = fs::temp_directory_path(ec);
    if (ec || t.empty()) t = fs::path(".");
    t.make_preferred();
    // "C:\Temp\" -> "C:\Temp" (a root such as "/" or "C:\" stays whole).
    while (!t.empty() && !t.has_filename() && t.has_relative_path()) t = t.parent_path();
    return t;
}

std::string iso_local_time(system_clock::time_point t) {
    const std::time_t secs = system_clock::to_time_t(t);
    const std::tm tm = spdlog::details::os::localtime(secs);
    long long us = duration_cast<microseconds>(t.time_since_epoch()).count() % 1'000'000;
    if (us < 0) us += 1'000'000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (us != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", us);
        out += buf;
    }
    return out;
}

TempFileRegistry::TempFileRegistry(fs::path temp_dir, Clock clock)
    : temp_dir_(std::move(temp_dir)),
      temp_dir_text_(utf8(temp_dir_)),
      list_file_(temp_dir_ / TEMP_LIST_FILE_NAME),
      sibling_file_(temp_dir_ / TEMP_LIST_SIBLING_NAME),
      clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })) {}

std::vector<std::string> TempFileRegistry::load_temp_files() {
    std::error_code ec;
    if (!fs::exists(list_file_, ec)) return {};
    try {
        const nlohmann::json doc = nlohmann::json::parse(read_whole(list_file_));
        if (!doc.is_object()) throw std::runtime_error("内容不是JSON对象，而是" + std::string(doc.type_name()));
        std::vector<std::string> files;
        if (const auto it = doc.find("files"); it != doc.end()) {
            if (!it->is_array()) throw std::runtime_error("'files' 不是数组，而是" + std::string(it->type_name()));
            for (const auto& f : *it)
                if (f.is_string() && !f.get_ref<const std::string&>().empty()) files.push_back(f.get<std::string>());
        }
        log::debug("📁 从文件加载临时文件列表: " + std::to_string(files.size()) + " 个文件");
        return files;
    } catch (const std::exception& e) {
        log::warning(std::string("⚠️ 读取临时文件列表失败: ") + e.what());
        return {};
    }
}

void TempFileRegistry::save_temp_files(const std::vector<std::string>& files) {
    try {
        std::vector<std::string> distinct;
        std::set<std::string> seen;
        for (const auto& f : files)
            if (!f.empty() && seen.insert(f).second) distinct.push_back(f);
        nlohmann::ordered_json doc;
        doc["last_updated"] = iso_local_time(clock_());
        doc["files"] = distinct;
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
        {
            std::ofstream out(sibling_file_, std::ios::binary | std::ios::trunc);
            if (!out) throw std::runtime_error("无法写入 " + utf8(sibling_file_));
            out << text;
            out.close();
            if (!out) throw std::runtime_error("写入失败 " + utf8(sibling_file_));
        }
        platform::replace_file(sibling_file_, list_file_);
        log::debug("📁 保存临时文件列表: " + std::to_string(distinct.size()) + " 个文件");
    } catch (const std::exception& e) {
        log::warning(std::string("⚠️ 保存临时文件列表失败: ") + e.what());
    }
}

std::vector<std::string> TempFileRegistry::get_eligible_files(double cutoff) {
    try {
        std::vector<std::string> eligible;
        for (const auto& f : load_temp_files()) {
            const fs::path p = native(f);
            std::error_code ec;
            if (!fs::exists(p, ec) || ec) {
                eligible.push_back(f);
                continue;
            }
            const auto mtime = fs::last_write_time(p, ec);
            if (ec) {
                log::warning("⚠️ 无法获取 " + f + " 的修改时间: " + ec.message());
                eligible.push_back(f);
                continue;
            }
            if (epoch_seconds(to_system(mtime)) < cutoff) eligible.push_back(f);
        }
        return eligible;
    } catch (const std::exception& e) {
        log::error(std::string("⚠️ 获取可清理文件失败: ") + e.what());
        return {};
    }
}

bool TempFileRegistry::cleanup_single_file(const std::string& path) {
    try {
        const fs::path p = native(path);
        std::error_code ec;
        if (!fs::exists(p, ec) || ec) {
            log::debug("🗑️ 文件不存在，无需清理: " + path);
            return true;
        }
        if (fs::is_directory(p, ec))
            throw fs::filesystem_error("无法作为文件删除", p, std::make_error_code(std::errc::is_a_directory));
        fs::remove(p);
        log::info("🗑️ 清理临时文件: " + path);

        const fs::path dir = p.parent_path();
        const std::string dir_text = utf8(dir);
        try {
            if (fs::is_directory(dir) && fs::is_empty(dir) && dir_text.rfind(temp_dir_text_, 0) == 0 &&
                dir_text != temp_dir_text_) {
                fs::remove(dir);
                log::debug("🗑️ 清理空目录: " + dir_text);
            }
        } catch (const std::exception& e) {
            log::warning("⚠️ 清理目录失败 " + dir_text + ": " + e.what());
        }
        return true;
    } catch (const std::exception& e) {
        log::warning("⚠️ 清理失败 " + path + ": " + e.what());
        return false;
    }
}

void TempFileRegistry::perform_cleanup() {
    std::lock_guard lk(lock_);
    try {
        const double cutoff = epoch_seconds(clock_() - TEMP_FILE_MAX_AGE);
        const std::vector<std::string> eligible = get_eligible_files(cutoff);
        const std::set<std::string> eligible_set(eligible.begin(), eligible.end());
        const std::vector<std::string> files = load_temp_files();
        log::info("🗑️ 清理开始 | 临时文件数：" + std::to_string(files.size()) +
                  " | 发现可清理文件数: " + std::to_string(eligible.size()));
        int cleaned = 0;
        std::vector<std::string> remaining;
        for (const auto& f : files) {
            if (eligible_set.count(f)) {
                if (cleanup_single_file(f)) ++cleaned;
                else remaining.push_back(f);
            } else {
                remaining.push_back(f);
            }
        }
        save_temp_files(remaining);
        log::info("🗑️ 清理完成 | 清理 " + std::to_string(cleaned) + " 个文件 | 剩余待清理文件数: " +
                  std::to_string(remaining.size()));
    } catch (const std::exception& e) {
        log::error(std::string("⚠️ 执行清理过程中出错: ") + e.what());
    }
}

void TempFileRegistry::add_temp_file(const std::string& path) {
    std::lock_guard lk(lock_);
    try {
        std::vector<std::string> files = load_temp_files();
        if (std::find(files.begin(), files.end(), path) != files.end()) return;
        files.push_back(path);
        save_temp_files(files);
        log::info("📁 添加临时文件: " + path + " | 临时文件总数: " + std::to_string(files.size()));
    } catch (const std::exception& e) {
        log::error(std::string("⚠️ 添加临时文件失败: ") + e.what());
    }
}

void TempFileRegistry::cleanup_all_temp_files() {
    std::lock_guard lk(lock_);
    try {
        const std::vector<std::string> files = load_temp_files();
        log::info("🗑️ 程序退出 | 开始清理临时文件: " + std::to_string(files.size()) + " 个");
        int cleaned = 0;
        std::vector<std::string> remaining;
        for (const auto& f : files) {
            if (cleanup_single_file(f)) ++cleaned;
            else remaining.push_back(f);
        }
        save_temp_files(remaining);
        log::info("🗑️ 程序退出清理完成 | 成功清理 " + std::to_string(cleaned) + " 个文件 | 剩余文件: " +
                  std::to_string(remaining.size()));
    } catch (const std::exception& e) {
        log::error(std::string("⚠️ 程序退出清理过程中出错: ") + e.what());
    }
}

namespace {
// Fixed when the program is loaded, like the rest of the unit's set-up.
TempFileRegistry g_registry{system_temp_dir()};
}  // namespace

TempFileRegistry& temp_file_registry() { return g_registry; }

void add_temp_file(const std::string& path) { g_registry.add_temp_file(path); }
void _perform_cleanup() { g_registry.perform_cleanup(); }
void _cleanup_all_temp_files() { g_registry.cleanup_all_temp_files(); }
std::vector<std::string> _load_temp_files() { return g_registry.load_temp_files(); }
void _save_temp_files(const std::vector<std::string>& files) { g_registry.save_temp_files(files); }
std::vector<std::string> _get_eligible_files(double cutoff) { return g_registry.get_eligible_files(cutoff); }
bool _cleanup_single_file(const std::string& path) { return g_registry.cleanup_single_file(path); }

}  // namespace qp::delivery
