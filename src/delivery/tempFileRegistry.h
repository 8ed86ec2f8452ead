// The temporary-file registry of file delivery: a small JSON file in the
// system temporary directory that lists downloaded files until a cleanup
// deletes them (each one together with its emptied download directory).
//
// The registry lives on disk only: every operation reads the file afresh and
// writes it whole, so entries left by one run are cleaned by the next.
// One lock orders every read-modify-write of the file in this process:
// additions and both cleanups alike, so no addition can drop out of the list
// a cleanup writes back.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qp::delivery {

inline constexpr const char* TEMP_LIST_FILE_NAME = "sendfile_temp_files.json";
inline constexpr const char* TEMP_LIST_SIBLING_NAME = "sendfile_temp_files.tmp";
inline constexpr std::chrono::seconds TEMP_FILE_MAX_AGE{120};

// The system temporary directory as both the registry and the downloads use
// it (trailing separator removed, so that prefix tests compare like with like).
std::filesystem::path system_temp_dir();

class TempFileRegistry {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `temp_dir` holds the registry file and bounds which emptied directories
    // a cleanup may remove.
    explicit TempFileRegistry(std::filesystem::path temp_dir, Clock clock = {});

    const std::filesystem::path& list_file() const { return list_file_; }
    const std::filesystem::path& temp_dir() const { return temp_dir_; }

    void add_temp_file(const std::string& path);
    void perform_cleanup();
    void cleanup_all_temp_files();

    // Building blocks (no lock of their own).
    std::vector<std::string> load_temp_files();
    void save_temp_files(const std::vector<std::string>& files);
    // Entries whose path is gone or whose modification time is strictly
    // before the cut-off (seconds since the Unix epoch).
    std::vector<std::string> get_eligible_files(double cutoff_epoch_seconds);
    // True when nothing is left at the path afterwards.
    bool cleanup_single_file(const std::string& path);

private:
    std::filesystem::path temp_dir_;
    std::string temp_dir_text_;
    std::filesystem::path list_file_;
    std::filesystem::path sibling_file_;
    Clock clock_;
    std::mutex lock_;
};

// The process's registry, its path fixed when the program is loaded.
TempFileRegistry& temp_file_registry();

// The registry operations on the process's registry.
void add_temp_file(const std::string& path);
// Periodic cleanup (every minute, from the background jobs): deletes listed
// files last modified more than 2 minutes ago.
void _perform_cleanup();
// Exit cleanup (from cleanup_resources): deletes every listed file.
void _cleanup_all_temp_files();
std::vector<std::string> _load_temp_files();
void _save_temp_files(const std::vector<std::string>& files);
std::vector<std::string> _get_eligible_files(double cutoff_epoch_seconds);
bool _cleanup_single_file(const std::string& path);

// ISO 8601 local time without a zone, microseconds only when not zero:
// 2024-05-01T09:30:15.123456 or 2024-05-01T09:30:15.
std::string iso_local_time(std::chrono::system_clock::time_point t);

}  // namespace qp::delivery
