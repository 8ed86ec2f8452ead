#include "logging/dailyFileSink.h"

#include <algorithm>
#include <ctime>
#include <regex>
#include <vector>

#include <spdlog/common.h>

#include "platform/host.h"

namespace qp::logging {
namespace fs = std::filesystem;

namespace {
constexpr auto ROTATION_FALLBACK_AFTER = std::chrono::hours(24);
constexpr auto ROTATION_WARNING_EVERY = std::chrono::hours(1);

}  // namespace

std::FILE* default_open_append(const fs::path& p) { return platform::open_log_for_append(p); }

std::string DailyFileSink::day_of(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    const std::tm tm = platform::local_time(tt);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

namespace {
std::string utf8(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

LogPlaces one_place(const fs::path& file) {
    LogPlaces p;
    p.folders = {file.parent_path()};
    p.file_name = utf8(file.filename());
    return p;
}
}  // namespace

DailyFileSink::DailyFileSink(fs::path file, std::size_t keep, Clock clock, LogFileOps ops)
    : DailyFileSink(one_place(file), keep, std::move(clock), std::move(ops)) {}

DailyFileSink::DailyFileSink(LogPlaces places, std::size_t keep, Clock clock, LogFileOps ops)
    : places_(std::move(places)),
      keep_(keep),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }),
      ops_(std::move(ops)) {
    if (!ops_.open_append) ops_.open_append = default_open_append;
    if (!ops_.rename) ops_.rename = [](const fs::path& a, const fs::path& b, std::error_code& ec) { fs::rename(a, b, ec); };
    if (!ops_.write)
        ops_.write = [](std::FILE* f, const char* data, std::size_t n) {
            const std::size_t written = std::fwrite(data, 1, n, f);
            return std::fflush(f) == 0 ? written : std::min(written, n - 1);
        };
    if (!ops_.still_at) ops_.still_at = platform::file_still_at;
    if (!ops_.cut_to) ops_.cut_to = platform::cut_file_to;
    if (!ops_.free_bytes)
        ops_.free_bytes = [](const fs::path& folder) -> std::optional<std::uintmax_t> {
            std::error_code ec;
            const fs::space_info info = fs::space(folder, ec);
            if (ec) return std::nullopt;
            return info.available;
        };
    if (!places_.report)
        places_.report = [](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
        };
    if (places_.start >= places_.folders.size() || !use_folder(places_.start))
        throw spdlog::spdlog_ex("cannot open log file", errno);
}

DailyFileSink::~DailyFileSink() { close(); }

fs::path DailyFileSink::current_file() {
    std::lock_guard lk(mutex_);
    return index_ < places_.folders.size() ? file_ : fs::path();
}

bool DailyFileSink::use_folder(std::size_t i) {
    close();
    file_ = places_.folders[i] / platform::path_from_utf8(places_.file_name);
    std::error_code ec;
    if (!fs::is_directory(places_.folders[i], ec)) fs::create_directories(places_.folders[i], ec);
    current_day_.clear();
    size_ = 0;
    if (fs::exists(file_, ec) && (size_ = fs::file_size(file_, ec)) > 0 && !ec) {
        // The file holds the records of the day it was last written.
        const auto mtime = fs::last_write_time(file_, ec);
        if (!ec) current_day_ = day_of(std::chrono::file_clock::to_sys(mtime));
    }
    if (ec) size_ = 0;
    if (current_day_.empty()) current_day_ = day_of(clock_());
    failing_since_.reset();
    last_warning_.reset();
    copy_instead_of_rename_ = false;
    index_ = i;
    return open();
}

bool DailyFileSink::open() {
    if (!fp_) fp_ = ops_.open_append(file_);
    return fp_ != nullptr;
}

void DailyFileSink::close() {
    if (fp_) std::fclose(fp_);
    fp_ = nullptr;
}

bool DailyFileSink::write_whole(const spdlog::memory_buf_t& text, std::string& why) {
    if (!fp_ && !open()) {
        why = "无法打开文件";
        return false;
    }
    if (!ops_.still_at(fp_, file_)) {
        why = "文件或其文件夹已被移走或删除";
        return false;
    }
    errno = 0;
    const std::size_t n = ops_.write(fp_, text.data(), text.size());
    if (n == text.size()) {
        size_ += n;
        return true;
    }
    const int err = errno;
    why = n == 0 ? "写入失败" : "只写入了 " + std::to_string(n) + " / " + std::to_string(text.size()) + " 字节";
    if (err != 0) why += "，" + std::system_category().message(err);
    // What went out of this record is taken back: no line is left cut.
    close();
    if (n > 0) ops_.cut_to(file_, size_);
    return false;
}

void DailyFileSink::write_notice(const spdlog::details::log_msg& msg, const std::string& text) {
    spdlog::details::log_msg notice(msg.logger_name, spdlog::level::warn, text);
    spdlog::memory_buf_t formatted;
    formatter_->format(notice, formatted);
    std::string ignored;
    write_whole(formatted, ignored);
}

void DailyFileSink::move_on(const std::string& why, const spdlog::details::log_msg& msg) {
    const std::string from = utf8(file_);
    last_look_back_ = clock_();  // the folder left is looked at again in a minute, not at once
    for (std::size_t i = index_ + 1; i < places_.folders.size(); ++i) {
        if (!use_folder(i)) continue;
        const std::string line = "日志文件 " + from + " 写入失败（" + why + "），之后的日志写入: " + utf8(file_);
        places_.report(line);
        write_notice(msg, line);
        return;
    }
    close();
    index_ = places_.folders.size();
    places_.report("日志文件 " + from + " 写入失败（" + why + "），其他日志文件夹也不可用，日志只输出到控制台");
}

void DailyFileSink::look_back(const spdlog::details::log_msg& msg) {
    if (index_ == 0) return;
    const auto now = clock_();
    if (last_look_back_ && now - *last_look_back_ < std::chrono::minutes(1) && now >= *last_look_back_) return;
    last_look_back_ = now;
    const std::size_t was = index_;
    const std::string from = was < places_.folders.size() ? utf8(file_) : std::string("控制台");
    for (std::size_t i = 0; i < was && i < places_.folders.size(); ++i) {
        // Only a folder that is there again: none is made anew just to look.
        std::error_code ec;
        if (!fs::is_directory(places_.folders[i], ec)) continue;
        // A full disk opens files and takes nothing: going back to it would
        // only fail again with the next record.
        if (const auto free = ops_.free_bytes(places_.folders[i]); free && *free < LOOK_BACK_FREE_BYTES) continue;
        const fs::path candidate = places_.folders[i] / platform::path_from_utf8(places_.file_name);
        std::FILE* probe = ops_.open_append(candidate);
        if (!probe) continue;
        std::fclose(probe);
        if (!use_folder(i)) {
            // Gone again at once: back where the records were going.
            if (was >= places_.folders.size() || !use_folder(was)) index_ = places_.folders.size();
            return;
        }
        write_notice(msg, "日志文件夹已恢复，日志重新写入: " + utf8(file_) + "（此前写入: " + from + "）");
        return;
    }
}

// Copies app.log to the end of `target`; true only when every byte is there.
bool DailyFileSink::append_to(const fs::path& target) {
    std::FILE* in = platform::open_for_reading(file_);
    if (!in) return false;
    std::FILE* out = ops_.open_append(target);
    bool ok = out != nullptr;
    if (ok) {
        char buf[65536];
        std::size_t n;
        while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = std::fwrite(buf, 1, n, out) == n;
        ok = ok && !std::ferror(in) && std::fflush(out) == 0;
        ok = (std::fclose(out) == 0) && ok;
    }
    std::fclose(in);
    return ok;
}

// True when app.log's records are in their dated file and app.log is begun afresh.
bool DailyFileSink::rotate(const std::string& finished_day) {
    close();  // a file open in this process cannot be renamed on Windows
    fs::path target = file_;
    target += "." + finished_day;
    std::error_code ec;
    bool done = false;
    if (!fs::exists(file_, ec)) {
        done = true;  // nothing to move (removed from outside)
    } else if (fs::exists(target, ec)) {
        // A dated file for that day already exists (the clock went back):
        // append rather than overwrite, and drop app.log only once its
        // records are all there.
        if (append_to(target)) {
            fs::remove(file_, ec);
            // Cannot remove it: empty it instead, so its records are not
            // copied a second time.
            if (ec) platform::empty_file_in_place(file_);
            done = true;
        }
    } else if (copy_instead_of_rename_) {
        done = copy_then_truncate(target);
    } else {
        ops_.rename(file_, target, ec);
        done = !ec;
    }
    if (done) prune();
    open();
    size_ = fs::file_size(file_, ec);
    if (ec) size_ = 0;
    return done;
}

// The rename's stand-in: app.log's records appended to the dated file, then
// app.log emptied (which a program that refuses the rename usually allows).
bool DailyFileSink::copy_then_truncate(const fs::path& target) {
    if (!append_to(target)) return false;
    if (platform::empty_file_in_place(file_)) return true;
    // Emptying failed: the copy stays, and so do the records in app.log.
    return false;
}

void DailyFileSink::after_failed_rotation(const spdlog::details::log_msg& msg) {
    const auto now = clock_();
    if (!failing_since_) failing_since_ = now;
    if (now - *failing_since_ < ROTATION_FALLBACK_AFTER) return;
    if (last_warning_ && now - *last_warning_ < ROTATION_WARNING_EVERY) return;
    last_warning_ = now;
    const std::u8string name = file_.u8string();
    std::string text = "日志文件轮转已失败超过一天（无法重命名 " + std::string(name.begin(), name.end()) + "）";
    if (!copy_instead_of_rename_) {
        copy_instead_of_rename_ = true;
        text += "，改为复制到日期文件后清空";
        if (rotate(current_day_)) {
            current_day_ = day_of(now);
            failing_since_.reset();
            text += "，已完成";
        }
    }
    // Written straight into the file: the logger is busy with this record.
    spdlog::details::log_msg warning(msg.logger_name, spdlog::level::warn, text);
    spdlog::memory_buf_t formatted;
    formatter_->format(warning, formatted);
    if (open()) {
        std::fwrite(formatted.data(), 1, formatted.size(), fp_);
        std::fflush(fp_);
    }
}

void DailyFileSink::prune() {
    static const std::regex dated(R"(\d{4}-\d{2}-\d{2})");
    const auto text = [](const fs::path& p) {
        const std::u8string u = p.u8string();
        return std::string(u.begin(), u.end());
    };
    const std::string prefix = text(file_.filename()) + ".";
    std::vector<fs::path> dated_files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file_.parent_path(), ec)) {
        const std::string name = text(e.path().filename());
        if (name.size() == prefix.size() + 10 && name.compare(0, prefix.size(), prefix) == 0 &&
            std::regex_match(name.substr(prefix.size()), dated))
            dated_files.push_back(e.path());
    }
    if (dated_files.size() <= keep_) return;
    std::sort(dated_files.begin(), dated_files.end());  // ISO dates sort by age
    for (std::size_t i = 0; i + keep_ < dated_files.size(); ++i) fs::remove(dated_files[i], ec);
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    look_back(msg);
    if (index_ >= places_.folders.size()) return;  // the console has it
    const std::string today = day_of(clock_());
    // Until a rotation completes, app.log keeps the day it began with, so the
    // next record tries again and the records go to that day's file.
    if (today != current_day_) {
        if (rotate(current_day_)) {
            current_day_ = today;
            failing_since_.reset();
        } else {
            after_failed_rotation(msg);
        }
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // The record goes whole into the first place that takes it.
    std::string why;
    while (index_ < places_.folders.size() && !write_whole(formatted, why)) move_on(why, msg);
}

void DailyFileSink::flush_() {
    if (fp_) std::fflush(fp_);
}

}  // namespace qp::logging
