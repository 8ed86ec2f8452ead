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

DailyFileSink::DailyFileSink(fs::path file, std::size_t keep, Clock clock, LogFileOps ops)
    : file_(std::move(file)),
      keep_(keep),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }),
      ops_(std::move(ops)) {
    if (!ops_.open_append) ops_.open_append = default_open_append;
    if (!ops_.rename) ops_.rename = [](const fs::path& a, const fs::path& b, std::error_code& ec) { fs::rename(a, b, ec); };
    std::error_code ec;
    if (fs::exists(file_, ec) && fs::file_size(file_, ec) > 0) {
        // The file holds the records of the day it was last written.
        const auto mtime = fs::last_write_time(file_, ec);
        if (!ec) {
            const auto sys = std::chrono::file_clock::to_sys(mtime);
            current_day_ = day_of(sys);
        }
    }
    if (current_day_.empty()) current_day_ = day_of(clock_());
    if (!open()) throw spdlog::spdlog_ex("cannot open log file", errno);
}

DailyFileSink::~DailyFileSink() { close(); }

bool DailyFileSink::open() {
    if (!fp_) fp_ = ops_.open_append(file_);
    return fp_ != nullptr;
}

void DailyFileSink::close() {
    if (fp_) std::fclose(fp_);
    fp_ = nullptr;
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
    if (open()) {
        std::fwrite(formatted.data(), 1, formatted.size(), fp_);
        std::fflush(fp_);
    }
}

void DailyFileSink::flush_() {
    if (fp_) std::fflush(fp_);
}

}  // namespace qp::logging
