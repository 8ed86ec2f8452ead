// Facts about the running process and host that every backend answers the
// same way whatever desktop is simulated.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qp::platform {

std::filesystem::path executable_path();
inline std::filesystem::path executable_dir() { return executable_path().parent_path(); }

// The process's arguments after the program path, as UTF-8.
std::vector<std::string> process_arguments(int argc, char** argv);

// The user's own folder for application data: the roaming AppData folder on
// Windows, $XDG_DATA_HOME (when absolute) or ~/.local/share elsewhere. Empty
// when it cannot be found.
std::filesystem::path user_data_dir();

// Environment variable as UTF-8; `fallback` when unset.
std::string env(const char* name, const std::string& fallback = {});

// UTF-8 <-> platform path without surprises on Windows.
std::filesystem::path path_from_utf8(const std::string& s);
std::string path_to_utf8(const std::filesystem::path& p);

}  // namespace qp::platform
