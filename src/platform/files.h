// File-system steps whose working differs between Windows and elsewhere:
// folders and files for the current user only, the replacing rename and the
// text line ending. Everything else goes through std::filesystem directly.
#pragma once

#include <filesystem>
#include <string_view>

namespace qp::platform {

// Creates exactly `dir` (its parent must exist), accessible to the current
// user only: mode 0700 on POSIX, a protected DACL with one full-access entry
// for the token's user on Windows. False when something already exists
// there; any other failure throws std::filesystem::filesystem_error.
bool create_private_directory(const std::filesystem::path& dir);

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
