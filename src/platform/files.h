// File-system steps whose working differs between Windows and elsewhere:
// folders and files for the current user only, the replacing rename and the
// text line ending. Everything else goes through std::filesystem directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qp::platform {

// Creates exactly `dir` (its parent must exist), accessible to the current
// user only: mode 0700 on POSIX, a protected DACL with one full-access entry
// for the token's user on Windows. False when something already exists
// there; any other failure throws std::filesystem::filesystem_error.
bool create_private_directory(const std::filesystem::path& dir);

// Creates exactly `dir` (its parent must exist) so that only the system and
// administrators may change it or what is created in it: on Windows a
// protected DACL (inheritance off) of SYSTEM and Administrators with full
// control and the token's user and the Users group with read and execute
// (platform/protectedAcl.h), inherited by files made inside; mode 0700 on
// POSIX. For what the elevated service writes and
// then runs or trusts: the user's own programs (not elevated) cannot swap
// it. False when something already exists there; any other failure throws
// std::filesystem::filesystem_error.
bool create_protected_directory(const std::filesystem::path& dir);

// Gives an existing file the same protected DACL (SYSTEM and Administrators
// full control, the user and Users read and execute, inheritance off). Does nothing off
// Windows. Throws std::runtime_error with the system's error text.
void protect_file(const std::filesystem::path& file);

// Replaces the file's DACL by one holding a single access-allowed entry:
// read and write (FILE_GENERIC_READ | FILE_GENERIC_WRITE) for the user of
// the process token. Owner and group stay. Does nothing off Windows (POSIX
// modes are set by the caller). Throws std::runtime_error with the system's
// error text.
void restrict_file_to_current_user(const std::filesystem::path& file);

// Renames `from` over `to` in one step, replacing `to` when it exists
// (MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows). Throws
// std::filesystem::filesystem_error.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The platform's text line ending: "\r\n" on Windows, "\n" elsewhere.
std::string_view text_line_ending();

}  // namespace qp::platform

namespace qp::platform {

// A file created new for writing: creation fails when anything (a file, a
// folder, a link) already exists at the path, and nothing is ever followed.
// Readable and writable by the current user.
class NewFile {
public:
    // Throws std::filesystem::filesystem_error (file_exists when taken).
    // `plain_folder_only`: the folder the file goes into must be a real
    // folder, not a link, junction or other reparse point; it is held open
    // (and so cannot be renamed, removed or swapped for one) until the file
    // exists, so nothing redirects the write elsewhere.
    explicit NewFile(const std::filesystem::path& path, bool plain_folder_only = false);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Each throws std::filesystem::filesystem_error.
    void write(std::string_view data);
    void flush_to_disk();  // fsync / FlushFileBuffers
    void close();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::intptr_t handle_ = -1;
};

enum class RemoveOutcome { removed, missing, not_a_plain_file };

// Removes the entry `name` of the folder `dir` only when `dir` is a real
// folder (not a link, junction or other reparse point) and the entry is a
// regular file (not a link or reparse point either); the folder is held
// open while the file is checked and removed, so neither can be swapped for
// a link in between. Throws std::filesystem::filesystem_error when the file
// exists but cannot be removed.
RemoveOutcome remove_plain_file(const std::filesystem::path& dir, const std::filesystem::path& name);

// Paths compared the way the platform's file system does: exact elsewhere,
// ASCII case folded on Windows.
bool same_path_text(const std::filesystem::path& a, const std::filesystem::path& b);

// A lock shared by every process of the user that names the same `key` (an
// absolute file path): a named mutex on Windows, an exclusive flock on
// "<key>.lock" elsewhere. Waits at most `wait`; held() says whether it was
// got (a lock that another program holds forever must not stall us).
class CrossProcessLock {
public:
    CrossProcessLock(const std::filesystem::path& key, std::chrono::milliseconds wait);
    ~CrossProcessLock();
    CrossProcessLock(const CrossProcessLock&) = delete;
    CrossProcessLock& operator=(const CrossProcessLock&) = delete;
    bool held() const { return held_; }

private:
    std::intptr_t handle_ = -1;
    bool held_ = false;
};

}  // namespace qp::platform
