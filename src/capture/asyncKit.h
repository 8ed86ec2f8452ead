// Small building blocks for the capture loop's coroutines: the loop's clock
// (real, or a hand-moved one for tests), timers, fixed pauses, an async lock,
// semaphore and budget, a bounded async queue, a wake-up signal and "run these
// together".
//
// Everything here is used from the capture loop's one thread only and takes
// no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>

namespace qp::capture {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;
using Millis = std::chrono::milliseconds;

// The clock of every wait on the capture loop. Normally the steady clock; a
// test may switch it to manual time that moves only when told to.
struct CaptureClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<CaptureClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
    static void use_manual(bool manual);  // tests only
    static bool manual() noexcept;
    static void advance(duration d);      // manual time only
};

// With manual time the loop looks at the clock every millisecond, so a timer
// fires soon after the test has moved the clock past it.
struct CaptureWaitTraits {
    static CaptureClock::duration to_wait_duration(const CaptureClock::duration& d);
    static CaptureClock::duration to_wait_duration(const CaptureClock::time_point& t);
};

using Timer = asio::basic_waitable_timer<CaptureClock, CaptureWaitTraits>;

// Seconds since an arbitrary start on the capture clock, fractional.
double clock_seconds();

awaitable<void> sleep_for(CaptureClock::duration d);

// A fixed pause of the capture (0.2 s before a screenshot and the like). It
// goes through the service's sleeper rules: fast-forwarded in tests, where it
// only adds to the sleeper's virtual total.
awaitable<void> fixed_pause(Millis d);

// Wakes every coroutine waiting on it. Waiters check their own condition
// again after waking (a notification carries no data).
class Signal {
public:
    // Returns false when the deadline passed without a notification.
    awaitable<bool> wait_until(CaptureClock::time_point deadline);
    awaitable<void> wait();
    void notify_all();

private:
    std::vector<std::weak_ptr<Timer>> waiters_;
};

// A lock with `count` places, handed to waiters first come, first served.
class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t count) : free_(count) {}
    std::size_t available() const { return free_; }

    struct Guard {
        AsyncSemaphore* s = nullptr;
        Guard() = default;
        explicit Guard(AsyncSemaphore* ss) : s(ss) {}
        Guard(Guard&& o) noexcept : s(o.s) { o.s = nullptr; }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (s) s->release();
        }
    };
    // A place, once one is free.
    awaitable<Guard> scoped();

private:
    awaitable<void> acquire();
    void release();

    std::size_t free_;
    std::deque<std::shared_ptr<Timer>> waiters_;
};

// A budget of units (bytes, say) that claims share, first come, first
// served: a claim waits until it fits beside what is held, or until nothing
// is held, so a claim larger than the whole budget still goes, alone. A
// claim never overtakes an earlier one that is waiting. A waiting claim
// whose coroutine is cancelled or destroyed leaves the queue (or gives back
// what was handed to it), so the budget never shrinks by a claim nobody holds.
class AsyncBudget {
public:
    explicit AsyncBudget(std::size_t total) : total_(total) {}
    AsyncBudget(const AsyncBudget&) = delete;
    AsyncBudget& operator=(const AsyncBudget&) = delete;
    std::size_t total() const { return total_; }
    std::size_t held() const { return held_; }
    // True when a claim of `units` made now would have to wait.
    bool would_wait(std::size_t units) const { return !waiters_.empty() || !fits(units); }

    class Claim {
    public:
        Claim() = default;
        Claim(AsyncBudget* b, std::size_t units) : b_(b), units_(units) {}
        Claim(Claim&& o) noexcept : b_(o.b_), units_(o.units_) { o.b_ = nullptr; }
        Claim& operator=(Claim&& o) noexcept;
        ~Claim() { reset(); }
        void reset();
        std::size_t units() const { return b_ ? units_ : 0; }

    private:
        AsyncBudget* b_ = nullptr;
        std::size_t units_ = 0;
    };
    awaitable<Claim> claim(std::size_t units);

private:
    struct Waiter;
    bool fits(std::size_t units) const { return held_ == 0 || held_ + units <= total_; }
    void release(std::size_t units);
    void hand_out();
    void abandon(const std::shared_ptr<Waiter>& w);

    std::size_t total_;
    std::size_t held_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// An asynchronous lock, handed to waiters first come, first served.
class AsyncMutex : public AsyncSemaphore {
public:
    AsyncMutex() : AsyncSemaphore(1) {}
    bool locked() const { return available() == 0; }
};

// First-in first-out queue with a capacity; get waits (with a limit), put
// waits while the queue is full.
template <class T>
class AsyncQueue {
public:
    explicit AsyncQueue(std::size_t capacity) : capacity_(capacity) {}

    std::size_t size() const { return items_.size(); }
    std::size_t capacity() const { return capacity_; }
    bool full() const { return capacity_ > 0 && items_.size() >= capacity_; }
    const std::deque<T>& items() const { return items_; }

    std::optional<T> try_get() {
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return v;
    }
    bool try_put(T v) {
        if (full()) return false;
        items_.push_back(std::move(v));
        changed_.notify_all();
        return true;
    }
    // Ends every wait at once: waiting getters get nothing, waiting putters
    // return without queueing, and later calls do the same.
    void close() {
        closed_ = true;
        changed_.notify_all();
    }
    bool closed() const { return closed_; }

    // An item, or nothing when `limit` passes first or the queue is closed.
    awaitable<std::optional<T>> get(CaptureClock::duration limit) {
        const auto deadline = CaptureClock::now() + limit;
        for (;;) {
            if (closed_) co_return std::nullopt;
            if (auto v = try_get()) co_return v;
            if (!co_await changed_.wait_until(deadline)) {
                if (auto v = try_get()) co_return v;
                co_return std::nullopt;
            }
        }
    }
    // False when the queue was closed before there was room.
    awaitable<bool> put(T v) {
        while (full() && !closed_) co_await changed_.wait();
        if (closed_) co_return false;
        items_.push_back(std::move(v));
        changed_.notify_all();
        co_return true;
    }

private:
    bool closed_ = false;
    std::size_t capacity_;
    std::deque<T> items_;
    Signal changed_;
};

// Runs the tasks together on the current executor and waits for all of them.
// Each result is the task's value or the exception it ended with.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T>
awaitable<std::vector<Outcome<T>>> run_together(std::vector<awaitable<T>> tasks) {
    auto ex = co_await asio::this_coro::executor;
    auto results = std::make_shared<std::vector<Outcome<T>>>(tasks.size());
    auto left = std::make_shared<std::size_t>(tasks.size());
    auto done = std::make_shared<Signal>();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        asio::co_spawn(ex, std::move(tasks[i]), [results, left, done, i](std::exception_ptr e, T v) {
            if (e) (*results)[i].error = e;
            else (*results)[i].value = std::move(v);
            if (--*left == 0) done->notify_all();
        });
    }
    while (*left > 0) co_await done->wait();
    co_return std::move(*results);
}

}  // namespace qp::capture
