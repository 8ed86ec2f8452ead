#include "platform/desktopLock.h"

#include <algorithm>

namespace qp::platform {

std::uint64_t FairMutex::enqueue() {
    queue_.push_back(next_ticket_);
    return next_ticket_++;
}

void FairMutex::leave(std::uint64_t t) {
    queue_.remove(t);
    cv_.notify_all();  // the one behind may be first now
}

void FairMutex::lock() {
    std::unique_lock lk(m_);
    const std::uint64_t mine = enqueue();
    cv_.wait(lk, [&] { return !held_ && queue_.front() == mine; });
    queue_.pop_front();
    held_ = true;
    held_since_ = std::chrono::steady_clock::now();
}

FairMutex::Wait FairMutex::lock_within(std::chrono::steady_clock::duration limit,
                                       const std::function<bool()>& give_up, std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lk(m_);
    const std::uint64_t mine = enqueue();
    for (;;) {
        if (!held_ && queue_.front() == mine) {
            queue_.pop_front();
            held_ = true;
            held_since_ = std::chrono::steady_clock::now();
            return Wait::granted;
        }
        if (give_up && give_up()) {
            leave(mine);
            return Wait::given_up;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            leave(mine);
            return Wait::timed_out;
        }
        cv_.wait_until(lk, std::min(deadline, now + poll));
    }
}

void FairMutex::unlock() {
    {
        std::lock_guard lk(m_);
        held_ = false;
    }
    cv_.notify_all();
}

std::size_t FairMutex::waiting() {
    std::lock_guard lk(m_);
    return queue_.size();
}

std::optional<std::chrono::steady_clock::time_point> FairMutex::held_since() {
    std::lock_guard lk(m_);
    if (!held_) return std::nullopt;
    return held_since_;
}

FairMutex& desktop_lock() {
    static FairMutex m;
    return m;
}

}  // namespace qp::platform
