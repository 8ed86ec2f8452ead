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
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
    // Writes the bytes and flushes them to the file; how many reached it.
    std::function<std::size_t(std::FILE*, const char*, std::size_t)> write;
    // Whether the open file is still the one at the path (not removed or
    // replaced from outside, its folder included).
    std::function<bool(std::FILE*, const std::filesystem::path&)> still_at;
    // Cuts the file at the path back to `size` bytes (a record written in part).
    std::function<bool(const std::filesystem::path&, std::uint64_t size)> cut_to;
    // Bytes free for this process on the folder's disk; nullopt when unknown.
    std::function<std::optional<std::uintmax_t>(const std::filesystem::path& folder)> free_bytes;
};
// The portable defaults: fopen "ab" (the C runtime's sharing) and std::filesystem::rename.
std::FILE* default_open_append(const std::filesystem::path& p);

// Where the sink may write: "app.log" in each folder, tried in order. A failed
// open or write (a short one included) moves the sink to the next folder, with
// one line through `report` (standard error) and a WARNING as the first line
// there; the part of a record that went out is cut off again, so a record is
// in a file whole or not at all. With no folder left the file sink writes
// nothing (the console still has every record). While not in the first
// folder it looks, at most once a minute, whether an earlier one can be used
// again (there, its file opens, and its disk has LOOK_BACK_FREE_BYTES free:
// a full disk still opens files), and goes back to it.
struct LogPlaces {
    std::vector<std::filesystem::path> folders;
    std::size_t start = 0;  // the folder the sink begins in
    std::string file_name = "app.log";
    std::function<void(std::string_view line)> report;  // empty: standard error
};

// What a log folder's disk must have free before the sink goes back to it.
inline constexpr std::uintmax_t LOOK_BACK_FREE_BYTES = 1024 * 1024;

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Throws spdlog::spdlog_ex when the file cannot be opened.
    DailyFileSink(std::filesystem::path file, std::size_t keep = 30, Clock clock = {}, LogFileOps ops = {});
    // Begins in places.folders[places.start]; throws spdlog::spdlog_ex when its
    // file cannot be opened.
    DailyFileSink(LogPlaces places, std::size_t keep, Clock clock, LogFileOps ops);
    ~DailyFileSink() override;

    // The file written now; empty when no folder could be used.
    std::filesystem::path current_file();

    // Local calendar day of a time point, as "YYYY-MM-DD".
    static std::string day_of(std::chrono::system_clock::time_point t);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool open();
    void close();
    // Points the sink at folder i (made when missing): its day, its size; false when its file does not open.
    bool use_folder(std::size_t i);
    // Writes a formatted record whole; false (nothing of it left) otherwise, with the reason.
    bool write_whole(const spdlog::memory_buf_t& text, std::string& why);
    void move_on(const std::string& why, const spdlog::details::log_msg& msg);
    void look_back(const spdlog::details::log_msg& msg);
    void write_notice(const spdlog::details::log_msg& msg, const std::string& text);
    bool rotate(const std::string& finished_day);
    bool copy_then_truncate(const std::filesystem::path& target);
    void after_failed_rotation(const spdlog::details::log_msg& msg);
    bool append_to(const std::filesystem::path& target);
    void prune();

    std::filesystem::path file_;
    LogPlaces places_;
    std::size_t index_ = 0;      // folder in use; places_.folders.size(): none
    std::uint64_t size_ = 0;     // bytes in file_ as this sink knows it
    std::optional<std::chrono::system_clock::time_point> last_look_back_;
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
