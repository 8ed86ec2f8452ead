// "app.log" rotated at local midnight to "app.log.YYYY-MM-DD" (the day whose
// records the file holds), 30 dated files kept. The first record written on a
// new day rotates; so does the first record of a run when the file was last
// written on an earlier day.
//
// A rotation that cannot complete (the rename refused because another program
// holds the file, the dated file unwritable) leaves every record where it is:
// writing goes on in "app.log" and the rotation is tried again at the next
// record. Nothing is removed before it is safely in its dated file. When the
// rename has been refused for more than a day, the rotation copies app.log to
// its dated file and empties it instead (for the rest of the run), and while
// it keeps failing a WARNING in the file says so once an hour.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <spdlog/sinks/base_sink.h>

namespace qp::logging {

// The file operations the sink uses; tests replace single members to make one
// of them fail. Empty members take the portable defaults.
struct LogFileOps {
    // Opens (creating) a file for appending; nullptr on failure.
    std::function<std::FILE*(const std::filesystem::path&)> open_append;
    // Renames a file that is not open in this process.
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec)>
        rename;
};
// The portable defaults: fopen "ab" (the C runtime's sharing) and std::filesystem::rename.
std::FILE* default_open_append(const std::filesystem::path& p);

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Throws spdlog::spdlog_ex when the file cannot be opened.
    DailyFileSink(std::filesystem::path file, std::size_t keep = 30, Clock clock = {}, LogFileOps ops = {});
    ~DailyFileSink() override;

    // Local calendar day of a time point, as "YYYY-MM-DD".
    static std::string day_of(std::chrono::system_clock::time_point t);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool open();
    void close();
    bool rotate(const std::string& finished_day);
    bool copy_then_truncate(const std::filesystem::path& target);
    void after_failed_rotation(const spdlog::details::log_msg& msg);
    bool append_to(const std::filesystem::path& target);
    void prune();

    std::filesystem::path file_;
    std::size_t keep_;
    Clock clock_;
    LogFileOps ops_;
    std::FILE* fp_ = nullptr;
    std::string current_day_;  // the day whose records app.log holds
    std::optional<std::chrono::system_clock::time_point> failing_since_;  // first failed rotation
    std::optional<std::chrono::system_clock::time_point> last_warning_;
    bool copy_instead_of_rename_ = false;
};

}  // namespace qp::logging
