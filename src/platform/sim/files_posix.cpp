// File-system steps on POSIX hosts.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/files.h"

namespace qp::platform {
namespace fs = std::filesystem;

bool create_private_directory(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    // False also covers an existing plain file or a directory with wider rights, since mkdir()
    // changes nothing then.
    if (errno == EEXIST) return false;
    throw fs::filesystem_error("mkdir", dir, std::error_code(errno, std::generic_category()));
}

void restrict_file_to_current_user(const fs::path&) {}

void replace_file(const fs::path& from, const fs::path& to) {
    // rename() swaps the target in one step, so readers see the old or the new file; across file
    // systems it fails and this throws.
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw fs::filesystem_error("rename", from, to, std::error_code(errno, std::generic_category()));
}

std::string_view text_line_ending() { return "\n"; }

}  // namespace qp::platform
