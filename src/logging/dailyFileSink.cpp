#include "logging/dailyFileSink.h"

#include <algorithm>
#include <ctime>
#include <regex>
#include <vector>

#include <spdlog/common.h>

namespace qp::logging {
namespace fs = std::filesystem;

namespace {
std::FILE* open_append(const fs::path& p) {
#ifdef _WIN32
    return _wfopen(p.wstring().c_str(), L"ab");
#else
    return std::fopen(p.c_str(), "ab");
#endif
}
}  // namespace

std::string DailyFileSink::day_of(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

DailyFileSink::DailyFileSink(fs::path file, std::size_t keep, Clock clock)
    : file_(std::move(file)), keep_(keep), clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {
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
    open();
}

DailyFileSink::~DailyFileSink() {
    if (fp_) std::fclose(fp_);
}

void DailyFileSink::open() {
    fp_ = open_append(file_);
    if (!fp_) throw spdlog::spdlog_ex("cannot open log file " + file_.string(), errno);
}

void DailyFileSink::rotate(const std::string& finished_day) {
    if (fp_) { std::fclose(fp_); fp_ = nullptr; }
    fs::path target = file_;
    target += "." + finished_day;
    std::error_code ec;
    if (fs::exists(target, ec)) {
        // A dated file for that day already exists (the clock went back):
        // append rather than overwrite, so no record is lost.
        std::FILE* src = open_append(file_);  // ensure exists
        if (src) std::fclose(src);
        std::FILE* in =
#ifdef _WIN32
            _wfopen(file_.wstring().c_str(), L"rb");
#else
            std::fopen(file_.c_str(), "rb");
#endif
        std::FILE* out = open_append(target);
        if (in && out) {
            char buf[65536];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, out);
        }
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        fs::remove(file_, ec);
    } else {
        fs::rename(file_, target, ec);
    }
    prune();
    open();
}

void DailyFileSink::prune() {
    static const std::regex dated(R"(\d{4}-\d{2}-\d{2})");
    const std::string prefix = file_.filename().string() + ".";
    std::vector<fs::path> dated_files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(file_.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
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
    if (today != current_day_) {
        rotate(current_day_);
        current_day_ = today;
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (fp_) {
        std::fwrite(formatted.data(), 1, formatted.size(), fp_);
        std::fflush(fp_);
    }
}

void DailyFileSink::flush_() {
    if (fp_) std::fflush(fp_);
}

}  // namespace qp::logging
