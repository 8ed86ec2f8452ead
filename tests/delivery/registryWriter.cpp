// A second process for the registry tests: adds `count` download paths
// "<temp>/clip_<tag>/<n>" to the registry in <temp>, one at a time.
#include <cstdlib>
#include <iostream>
#include <string>

#include "delivery/tempFileRegistry.h"
#include "platform/host.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: registry_writer TEMP_DIR TAG COUNT\n";
        return 2;
    }
    const std::filesystem::path dir = qp::platform::path_from_utf8(argv[1]);
    qp::delivery::TempFileRegistry registry(dir);
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i)
        registry.add_temp_file(qp::platform::path_to_utf8(dir / (std::string("clip_") + argv[2]) / std::to_string(i)));
    return 0;
}
