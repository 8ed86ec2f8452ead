// Fresh profile folders for launched browsers: one per launch, removed when
// that browser ends; folders left by a killed run are removed when the
// capture loop starts and by the service's periodic clean-up.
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
    // A folder inside the profile for the browser's temporary files (made on
    // first use), so they go when the profile goes; empty when its path is
    // too long for the sockets the browser makes there.
    std::filesystem::path temp_dir() const;
    void remove();

private:
    std::filesystem::path path_;
};

// Removes "quillpost-browser-<pid>-*" folders whose process is gone, and
// tries again the folders of this run that could not be removed when their
// browser ended. Safe on any thread.
void remove_stale_profiles();

}  // namespace qp::capture
