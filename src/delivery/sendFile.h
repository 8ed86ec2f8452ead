// File delivery: downloads what a URL names and pastes it into the focused
// input the way its content type suits: as text, as a picture, or as a file
// dropped the way a file manager copies one. Downloaded files go to a fresh
// "clip_" directory in the system temporary directory and are listed in the
// temporary-file registry (tempFileRegistry.h), which deletes them later.
//
// Nothing here brings WeCom forward or takes the desktop lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// A new session for one download: the retry policy (3 retries in total,
// backoff factor 0.5, statuses 429/500/502/503/504, GET only) and the
// User-Agent header.
std::unique_ptr<net::HttpSession> create_session_with_retries();

// Downloads the URL, puts it on the clipboard and sends Ctrl+V. True when
// the paste chord was sent; never throws.
bool download_to_clipboard(const std::string& url);

// The "sendFile" action: validates `url`, waits 0.5 s, downloads and pastes,
// then presses Enter when that succeeded. Only an error of the Enter reaches
// the caller.
void auto_send_file(const nlohmann::json& request);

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
// percent-decoded; "download.bin" when that is empty, "." or "..".
std::string file_name_from_url(std::string_view url);

}  // namespace qp::delivery
