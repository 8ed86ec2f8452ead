// Files for tests: a whole file read as bytes, and a folder of the test's own.
#pragma once

#include <filesystem>
#include <string>

namespace qp::test {

// The file's bytes as they are; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A fresh folder under the system temp folder (its name starts with
// `prefix`, then the process id and a random part), removed with everything
// in it at the end unless QP_KEEP_TEST_DIRS is set.
struct TempFolder {
    explicit TempFolder(const std::string& prefix = "qp_test_");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::filesystem::path path;
};

}  // namespace qp::test
