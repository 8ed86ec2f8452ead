// The temporary-file registry of file delivery: a small JSON file in the
// system temporary directory that lists downloaded files until a cleanup
// deletes them (each one together with its emptied download directory).
//
// The registry lives on disk only: every operation reads the file afresh and
// writes it whole, so entries left by one run are cleaned by the next.
// One lock orders every read-modify-write of the file: additions and both
// cleanups alike, in this process and across copies of the service (a named
// mutex on Windows, a file lock elsewhere), so no addition can drop out of
// the list another writer writes back. Each save goes through a sibling of
// its own name, flushed to disk before it replaces the list.
//
// The list lies in a folder that every program of the user can write to, so
// its entries are not trusted: the cleanups delete only regular files lying
// directly in a "clip_" folder of the temporary folder (links and reparse
// points are never followed); any other entry leaves the list with a
// WARNING and stays on disk.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qp::delivery {

inline constexpr const char* TEMP_LIST_FILE_NAME = "sendfile_temp_files.json";
// Each save writes "sendfile_temp_files.<random>.tmp" and renames it over the list.
inline constexpr const char* TEMP_LIST_SIBLING_PREFIX = "sendfile_temp_files.";
// The folders downloads are saved in, directly in the system temporary folder.
inline constexpr const char* DOWNLOAD_FOLDER_PREFIX = "clip_";
inline constexpr std::chrono::seconds TEMP_FILE_MAX_AGE{120};
// Download folders no paste claimed (a download cut by a kill, an unlisted
// folder) and list siblings left by a crash go once they are this old.
inline constexpr std::chrono::hours LEFTOVER_MAX_AGE{1};

// The system temporary directory as both the registry and the downloads use
// it (trailing separator removed, so that prefix tests compare like with like).
// A folder that is named but gone, or not a folder, is still the answer, so
// that what is made there fails instead of landing in the working folder;
// throws std::filesystem::filesystem_error only when none is named at all.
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

    // A download accounted for from its first byte: the "clip_" folder it has
    // just made is listed as pending (`pending` in the list file) and owned by
    // this process while the download lives. Settling it (the paste) lists its
    // file in its place; dropping it (the download given up, its folder
    // removed) takes it off. The periodic cleanup removes pending folders no
    // live download owns once they are LEFTOVER_MAX_AGE old, and so any
    // "clip_" folder of the temporary folder that no list names; the exit
    // cleanup removes the pending folders of this run.
    void add_pending_folder(const std::filesystem::path& dir);
    void settle_pending_folder(const std::filesystem::path& dir, const std::string& file);
    void drop_pending_folder(const std::filesystem::path& dir);
    std::vector<std::string> load_pending_folders();

    // Building blocks (no lock of their own).
    std::vector<std::string> load_temp_files();
    void save_temp_files(const std::vector<std::string>& files);
    // Entries whose path is gone or whose modification time is strictly
    // before the cut-off (seconds since the Unix epoch).
    std::vector<std::string> get_eligible_files(double cutoff_epoch_seconds);
    // True when nothing is left at the path afterwards.
    bool cleanup_single_file(const std::string& path);

private:
    enum class Outcome { cleaned, kept, dropped };
    Outcome cleanup_entry(const std::string& path);
    // True for "<temp>/clip_*/<name>" after normalisation; gives the folder and name.
    bool is_download_path(const std::string& entry, std::filesystem::path& dir, std::filesystem::path& name) const;

    // The list file's two lists, read and written whole under the lock.
    struct Lists {
        std::vector<std::string> files;
        std::vector<std::string> pending;
    };
    Lists load_lists();
    void save_lists(const Lists& lists);
    // True for "<temp>/clip_*" after normalisation.
    bool is_download_folder(const std::string& entry, std::filesystem::path& dir) const;
    bool owned_here(const std::string& dir);
    // Removes a download folder's plain files, then the folder; true when it is gone.
    bool remove_download_folder(const std::filesystem::path& dir);
    // Older than LEFTOVER_MAX_AGE: the folder and every entry in it.
    bool old_leftover(const std::filesystem::path& path);
    int sweep_pending(Lists& lists, bool all_of_ours);
    int sweep_unlisted(const Lists& lists);

    std::filesystem::path temp_dir_;
    std::filesystem::path normal_temp_dir_;
    std::filesystem::path list_file_;
    Clock clock_;
    std::mutex lock_;
    std::mutex live_mutex_;
    std::vector<std::string> live_;  // pending folders this process's downloads own
};

// The process's registry, its path fixed when the program is loaded.
TempFileRegistry& temp_file_registry();

// The registry operations on the process's registry.
void add_temp_file(const std::string& path);
// Periodic cleanup (every minute, from the background jobs): deletes listed
// files last modified more than 2 minutes ago.
void _perform_cleanup();
// Exit cleanup (from cleanup_resources): deletes every listed file but those
// pasted in the last 2 minutes, which stay listed for the next run, and the
// folders of this run's downloads that were never pasted.
void _cleanup_all_temp_files();
std::vector<std::string> _load_temp_files();
void _save_temp_files(const std::vector<std::string>& files);
std::vector<std::string> _get_eligible_files(double cutoff_epoch_seconds);
bool _cleanup_single_file(const std::string& path);

// ISO 8601 local time without a zone, microseconds only when not zero:
// 2024-05-01T09:30:15.123456 or 2024-05-01T09:30:15.
std::string iso_local_time(std::chrono::system_clock::time_point t);

}  // namespace qp::delivery
