// File delivery: downloads what a URL names and pastes it into the focused
// input the way its content type suits: as text, as a picture, or as a file
// dropped the way a file manager copies one. Downloaded files go to a fresh
// "clip_" directory in the system temporary directory and are listed in the
// temporary-file registry (tempFileRegistry.h), which deletes them later.
//
// A download is made in two steps so that no one waits for a slow server
// while the desktop is held: fetch_download does the network and file work
// (before the desktop lock), paste_download logs the download's lines in
// their usual order and pastes (under the lock). download_to_clipboard does
// both at once.
//
// Nothing here brings WeCom forward or takes the desktop lock.
#pragma once

#include <functional>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "delivery/sendOutcome.h"

#include "delivery/sendOutcome.h"
#include "net/httpSession.h"

namespace qp::delivery {

inline constexpr double FILE_FOCUS_DELAY_S = 0.5;
inline constexpr std::chrono::milliseconds DOWNLOAD_CONNECT_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds DOWNLOAD_READ_TIMEOUT{30'000};
inline constexpr const char* DOWNLOAD_USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
inline constexpr int DOWNLOAD_RETRIES = 3;  // in total
inline constexpr double DOWNLOAD_BACKOFF_FACTOR = 0.5;
inline constexpr double FILE_CLIPBOARD_TO_PASTE_DELAY_S = 0.3;
inline constexpr const char* DOWNLOAD_DIR_PREFIX = "clip_";
inline constexpr const char* DEFAULT_DOWNLOAD_NAME = "download.bin";
inline constexpr std::size_t MAX_DOWNLOAD_NAME_UNITS = 200;  // UTF-16 code units, extension kept

// Bounds of one download: body sizes by branch and one deadline across all
// tries and pauses.
struct DownloadLimits {
    std::uint64_t file_bytes = 1ull << 30;      // streamed to its file
    std::uint64_t text_bytes = 10ull << 20;     // held in memory
    std::uint64_t picture_bytes = 64ull << 20;  // held in memory, then decoded
    std::chrono::milliseconds deadline{60'000};
    // What the prepared downloads of one request may hold in memory; pictures
    // past it wait in files of their own and are read back at their paste.
    std::uint64_t prepared_memory_bytes = 256ull << 20;
};
DownloadLimits download_limits();
// Tests shrink the limits; the Linux build also reads the deadline from
// QUILLPOST_DOWNLOAD_DEADLINE_MS at start (the Windows build never does).
void set_download_limits(const DownloadLimits& limits);

// One download, made and not yet pasted. Move-only. A saved file that was
// never handed to the registry is removed with its folder when the download
// is dropped (a request that ends before its desktop step).
struct Download {
    enum class Kind { failed, text, picture, file };
    enum class Level { info, warning, error };

    std::string url;
    Kind kind = Kind::failed;
    // Lines logged when the download is pasted, in the order they arose.
    std::vector<std::pair<Level, std::string>> lines;
    std::string error;                  // failed: the failure's text
    net::ErrorCode error_code = net::ErrorCode::download_failed;  // failed: its code
    std::string text;                   // text
    std::string picture;                // picture: the bytes, decoded when pasted
    std::filesystem::path file;         // file: the saved file; picture: its bytes when kept on disk

    Download() = default;
    Download(Download&& other) noexcept;
    Download& operator=(Download&& other) noexcept;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download();

    // The folder this download created and still owns (empty once registered).
    std::filesystem::path owned_dir;
    void discard() noexcept;
};

// The network and file half: GET under the retry policy, the caps and the
// deadline; the body kept as text, decoded as a picture, or saved in a new
// "clip_" folder. Touches neither desktop nor log; never throws.
Download fetch_download(const std::string& url);

// Told of every download's end: whether it came in whole and how many body
// bytes arrived (a failed one's too). Set once at start; empty: nobody.
using DownloadObserver = std::function<void(bool ok, std::uint64_t bytes)>;
void set_download_observer(DownloadObserver observer);

// The desktop half: logs "🌐 正在下载文件" and the download's lines, registers
// a saved file, puts the content on the clipboard and sends Ctrl+V. True when
// WeCom took the paste; else the error (as logged) goes to `error` when
// given, and a failure before the paste is noted on the running send. Never
// throws.
bool paste_download(Download& download, Failure* error = nullptr);

// The downloads of one request, made before its desktop step, in the order
// that step uses them.
class PreparedDownloads {
public:
    // Keeps the download; a picture that would take the memory held past
    // the limit (prepared_memory_bytes) is moved to a file of its own.
    void add(Download d);
    // The next prepared download when it is for this URL, else one made now.
    Download take(const std::string& url);
    std::size_t size() const { return queue_.size(); }
    // Bytes of text and pictures held in memory.
    std::uint64_t memory_held() const { return held_; }

private:
    std::deque<Download> queue_;
    std::uint64_t held_ = 0;
};

// What "sendFile" downloads: its `url`, when given.
PreparedDownloads prepare_send_file(const nlohmann::json& request);

// The URL text of a `url` value: a string as it is, anything else as JSON.
std::string url_text(const nlohmann::json& value);

// A new session for one download: the retry policy (3 retries in total,
// backoff factor 0.5, statuses 429/500/502/503/504, GET only) and the
// User-Agent header.
std::unique_ptr<net::HttpSession> create_session_with_retries();

// Downloads the URL (or takes its prepared download), puts it on the
// clipboard and sends Ctrl+V; as paste_download.
bool download_to_clipboard(const std::string& url, PreparedDownloads* prepared = nullptr, Failure* error = nullptr);

// The "sendFile" action: validates `url`, waits 0.5 s, downloads and pastes,
// then presses Enter when that succeeded. Only an error of the Enter reaches
// the caller.
SendOutcome auto_send_file(const nlohmann::json& request, PreparedDownloads* prepared = nullptr);

// Leaves the file readable and writable by the current user alone (one
// access-allowed entry in its DACL). Windows only; failures are logged.
void fix_windows_permissions(const std::filesystem::path& file);

// Puts the file on the clipboard as a file drop (CF_HDROP). Throws when the
// clipboard cannot be written.
void _copy_file_to_clipboard(const std::filesystem::path& file);

// The CF_HDROP block for one file: a 20-byte DROPFILES header (pFiles 20,
// pt 0,0, fNC 0, fWide 1), the path in UTF-16LE and two NUL characters.
std::vector<std::uint8_t> drop_files_block(std::u16string_view absolute_path);

// The file name a download is saved under: the URL text after its last slash
// or backslash, with any query string and fragment cut off first, not
// percent-decoded, made a plain file name by safe_file_name.
std::string file_name_from_url(std::string_view url);

// A name that can only ever mean a file of its own in the folder it is
// joined to, on Windows as elsewhere: control characters, separators, ':'
// (drive prefixes, alternate streams) and <>"|?* become '_'; the direction
// and format controls (U+200E-200F, U+202A-202E, U+2066-2069) go; trailing dots
// and blanks go; a reserved device name (CON, NUL, COM1, LPT1...; with or
// without extension) gets a leading '_'; at most 200 UTF-16 code units with
// the extension kept; "download.bin" when nothing is left.
std::string safe_file_name(std::string_view name);

}  // namespace qp::delivery
