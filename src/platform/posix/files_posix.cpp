// File-system steps on POSIX hosts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/files.h"

namespace qp::platform {
namespace fs = std::filesystem;

bool create_private_directory(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    throw fs::filesystem_error("mkdir", dir, std::error_code(errno, std::generic_category()));
}

bool create_protected_directory(const fs::path& dir) { return create_private_directory(dir); }

void protect_file(const fs::path&) {}

void restrict_file_to_current_user(const fs::path&) {}

void replace_file(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw fs::filesystem_error("rename", from, to, std::error_code(errno, std::generic_category()));
}

std::string_view text_line_ending() { return "\n"; }

namespace {
[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}
}  // namespace

NewFile::NewFile(const fs::path& path, bool plain_folder_only) : path_(path) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (!plain_folder_only) {
        const int fd = ::open(path.c_str(), flags, 0600);
        if (fd < 0) fail("无法创建文件", path, errno);
        handle_ = fd;
        return;
    }
    // The folder is opened without following a link, and the file is made
    // relative to that descriptor.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) fail("下载目录不是普通目录", path.parent_path(), errno);
    const int fd = ::openat(dir, path.filename().c_str(), flags, 0600);
    const int err = errno;
    ::close(dir);
    if (fd < 0) fail("无法创建文件", path, err);
    handle_ = fd;
}

NewFile::~NewFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void NewFile::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("写入文件失败", path_, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void NewFile::flush_to_disk() {
    if (::fsync(static_cast<int>(handle_)) != 0) fail("写入磁盘失败", path_, errno);
}

void NewFile::close() {
    if (handle_ < 0) return;
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (::close(fd) != 0) fail("关闭文件失败", path_, errno);
}

RemoveOutcome remove_plain_file(const fs::path& dir, const fs::path& name) {
    // O_NOFOLLOW on the folder itself: a symbolic link there is refused.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        if (errno == ENOENT) return RemoveOutcome::missing;
        if (errno == ELOOP || errno == ENOTDIR) return RemoveOutcome::not_a_plain_file;
        fail("无法打开目录", dir, errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{dfd};
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return RemoveOutcome::missing;
        fail("无法读取文件信息", dir / name, errno);
    }
    if (!S_ISREG(st.st_mode)) return RemoveOutcome::not_a_plain_file;
    if (::unlinkat(dfd, name.c_str(), 0) != 0) {
        if (errno == ENOENT) return RemoveOutcome::missing;
        fail("无法删除文件", dir / name, errno);
    }
    return RemoveOutcome::removed;
}

bool same_path_text(const fs::path& a, const fs::path& b) { return a.native() == b.native(); }

CrossProcessLock::CrossProcessLock(const fs::path& key, std::chrono::milliseconds wait) {
    const fs::path file = fs::path(key.native() + ".lock");
    // O_NONBLOCK: a FIFO planted under that name must not hang the open.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    handle_ = fd;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        if (std::chrono::steady_clock::now() >= until) return;
        // Polling, not a pause of the sequence: the holder only reads and
        // writes one small file.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

CrossProcessLock::~CrossProcessLock() {
    if (handle_ < 0) return;
    if (held_) ::flock(static_cast<int>(handle_), LOCK_UN);
    ::close(static_cast<int>(handle_));
}

}  // namespace qp::platform
