// New files with unpredictable names, created exclusively: an existing file
// or link of the same name is never opened or followed.
#pragma once

#include <filesystem>
#include <string_view>

namespace qp::platform {

// Creates a new empty file `dir`/`prefix`<random>`suffix` that did not exist
// before, readable and writable by the current user, and returns its path.
// Throws std::system_error when no file can be created.
std::filesystem::path create_unique_file(const std::filesystem::path& dir, std::string_view prefix,
                                         std::string_view suffix);

}  // namespace qp::platform
