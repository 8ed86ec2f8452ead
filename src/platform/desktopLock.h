// One lock for everything that presses keys or writes the clipboard, granted
// in arrival order, so concurrent sends reach WeCom whole and in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qp::platform {

class FairMutex {
public:
    void lock();
    void unlock();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

FairMutex& desktop_lock();

}  // namespace qp::platform
