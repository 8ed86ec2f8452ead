#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include "platform/tempFile.h"

namespace qp::platform {

std::filesystem::path create_unique_file(const std::filesystem::path& dir, std::string_view prefix,
                                         std::string_view suffix) {
    std::random_device rd;
    int err = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char random[33];
        std::snprintf(random, sizeof random, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
        const auto path = dir / (std::string(prefix) + random + std::string(suffix));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        err = errno;
        if (err != EEXIST) break;
    }
    throw std::system_error(err, std::generic_category(), "无法创建临时文件 (" + dir.string() + ")");
}

}  // namespace qp::platform
