#include "support/files.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace qp::test {
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TempFolder::TempFolder(const std::string& prefix) {
    static std::mt19937_64 rng{std::random_device{}()};
    path = fs::temp_directory_path() / (prefix + std::to_string(::getpid()) + "_" + std::to_string(rng()));
    fs::create_directories(path);
}

TempFolder::~TempFolder() {
    if (std::getenv("QP_KEEP_TEST_DIRS")) return;
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace qp::test
