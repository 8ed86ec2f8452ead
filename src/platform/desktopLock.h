// One lock for everything that presses keys or writes the clipboard, granted
// in arrival order, so concurrent sends reach WeCom whole and in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace qp::platform {

class FairMutex {
public:
    void lock();
    void unlock();

    enum class Wait { granted, given_up, timed_out };
    // Waits in arrival order for at most `limit`. Leaves the queue (others
    // move up) as soon as `give_up` returns true; it is asked whenever the
    // lock changes hands and at least every `poll`.
    Wait lock_within(std::chrono::steady_clock::duration limit, const std::function<bool()>& give_up,
                     std::chrono::milliseconds poll = std::chrono::milliseconds(50));

    std::size_t waiting();  // how many are queued
    // Since when the lock has been held; empty while it is free.
    std::optional<std::chrono::steady_clock::time_point> held_since();

private:
    std::uint64_t enqueue();      // m_ held
    void leave(std::uint64_t t);  // m_ held

    std::mutex m_;
    std::condition_variable cv_;
    std::list<std::uint64_t> queue_;  // tickets waiting, oldest first
    std::uint64_t next_ticket_ = 0;
    bool held_ = false;
    std::chrono::steady_clock::time_point held_since_{};
};

FairMutex& desktop_lock();

}  // namespace qp::platform
