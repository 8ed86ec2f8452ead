// Fresh profile folders for launched browsers: one per launch, removed when
// that browser ends; folders left by a killed run are removed at the first
// launch of the next.
#pragma once

#include <filesystem>

namespace qp::capture {

class ProfileDir {
public:
    ProfileDir();  // makes a new, empty folder
    ~ProfileDir();
    ProfileDir(const ProfileDir&) = delete;
    ProfileDir& operator=(const ProfileDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void remove();

private:
    std::filesystem::path path_;
};

// Removes "quillpost-browser-<pid>-*" folders whose process is gone.
void remove_stale_profiles();

}  // namespace qp::capture
