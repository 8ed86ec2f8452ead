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
    // A folder for the browser's temporary files (made on first use) that
    // goes when the profile goes: inside the profile, or, when that path is
    // too long for the sockets the browser makes there, a short
    // "qpt-<pid>-<random>" folder beside it; empty when even that is too long.
    std::filesystem::path temp_dir() const;
    void remove();

private:
    std::filesystem::path path_;
    mutable std::filesystem::path short_temp_;
};

// Removes "quillpost-browser-<pid>-*" and "qpt-<pid>-*" folders whose process is gone, and
// tries again the folders of this run that could not be removed when their
// browser ended. Safe on any thread.
void remove_stale_profiles();

}  // namespace qp::capture
