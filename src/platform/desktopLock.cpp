#include "platform/desktopLock.h"

namespace qp::platform {

void FairMutex::lock() {
    std::unique_lock lk(m_);
    const std::uint64_t mine = next_ticket_++;
    cv_.wait(lk, [&] { return serving_ == mine; });
}

void FairMutex::unlock() {
    {
        std::lock_guard lk(m_);
        ++serving_;
    }
    cv_.notify_all();
}

FairMutex& desktop_lock() {
    static FairMutex m;
    return m;
}

}  // namespace qp::platform
