// Large blocks freed on any thread leave the process: a capture's pictures,
// cut on many workers, must not stay resident after it has ended.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"

namespace {

long resident_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(LargeBlocks, FreedOnWorkerThreadsTheyDoNotStayResident) {
    qp::platform::release_large_blocks_on_free();
    constexpr std::size_t kBlock = 6 * 1024 * 1024;
    constexpr int kThreads = 8;
    const long before = resident_kb();
    ASSERT_GT(before, 0);
    long most_retained = 0;
    for (int round = 0; round < 4; ++round) {
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t)
            workers.emplace_back([t] {
                // Blocks of several sizes, as pictures of several pages are.
                for (std::size_t size : {kBlock, kBlock / 2, kBlock + 4096 * static_cast<std::size_t>(t)}) {
                    auto block = std::make_unique<char[]>(size);
                    std::memset(block.get(), 0x5A, size);
                    ASSERT_EQ(block[size - 1], 0x5A);
                }
            });
        for (auto& w : workers) w.join();
        most_retained = std::max(most_retained, resident_kb() - before);
    }
    // Each round touches over 100 MB; what glibc keeps for reuse by default
    // is several blocks per thread's arena.
    EXPECT_LT(most_retained, 12 * 1024) << "kB still resident after the blocks were freed";
}

}  // namespace
