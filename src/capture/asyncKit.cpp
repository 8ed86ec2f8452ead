#include "capture/asyncKit.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>


#include "platform/sleeper.h"

namespace qp::capture {
namespace {
std::atomic<bool> g_manual{false};
std::atomic<CaptureClock::rep> g_manual_ticks{0};
const auto g_origin = std::chrono::steady_clock::now();
}  // namespace

CaptureClock::time_point CaptureClock::now() noexcept {
    if (g_manual.load()) return time_point(duration(g_manual_ticks.load()));
    return time_point(std::chrono::steady_clock::now() - g_origin);
}
void CaptureClock::use_manual(bool manual) {
    if (manual && !g_manual) g_manual_ticks = (std::chrono::steady_clock::now() - g_origin).count();
    g_manual = manual;
}
bool CaptureClock::manual() noexcept { return g_manual.load(); }
void CaptureClock::advance(duration d) { g_manual_ticks += d.count(); }

CaptureClock::duration CaptureWaitTraits::to_wait_duration(const CaptureClock::duration& d) {
    if (CaptureClock::manual()) return std::min<CaptureClock::duration>(d, std::chrono::milliseconds(1));
    return d;
}
CaptureClock::duration CaptureWaitTraits::to_wait_duration(const CaptureClock::time_point& t) {
    const auto now = CaptureClock::now();
    if (t <= now) return CaptureClock::duration::zero();
    return to_wait_duration(t - now);
}

double clock_seconds() {
    return std::chrono::duration<double>(CaptureClock::now().time_since_epoch()).count();
}

awaitable<void> sleep_for(CaptureClock::duration d) {
    Timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<void> fixed_pause(Millis d) {
    if (platform::fast_sleep()) {
        platform::pause(d);  // fast mode: counts the pause, returns at once
        co_return;
    }
    co_await sleep_for(d);
}

awaitable<bool> Signal::wait_until(CaptureClock::time_point deadline) {
    auto t = std::make_shared<Timer>(co_await asio::this_coro::executor);
    t->expires_at(deadline);
    waiters_.push_back(t);
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A wait that ran out leaves its entry behind: drop it (and any other
    // gone waiter) so a signal waited on with limits does not grow.
    std::erase_if(waiters_, [&](const std::weak_ptr<Timer>& w) {
        const auto live = w.lock();
        return !live || live == t;
    });
    co_return ec == asio::error::operation_aborted;
}

awaitable<void> Signal::wait() {
    co_await wait_until(CaptureClock::time_point::max());
}

void Signal::notify_all() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters)
        if (auto t = w.lock()) t->cancel();
}

awaitable<void> AsyncSemaphore::acquire() {
    if (free_ > 0) {
        --free_;
        co_return;
    }
    auto t = std::make_shared<Timer>(co_await asio::this_coro::executor);
    t->expires_at(CaptureClock::time_point::max());
    waiters_.push_back(t);
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Woken by release(): the place was handed over without being freed.
}

void AsyncSemaphore::release() {
    if (!waiters_.empty()) {
        auto next = waiters_.front();
        waiters_.pop_front();
        next->cancel();
        return;
    }
    ++free_;
}

awaitable<AsyncSemaphore::Guard> AsyncSemaphore::scoped() {
    co_await acquire();
    co_return Guard(this);
}

struct AsyncBudget::Waiter {
    std::size_t units;
    Timer timer;
    bool granted = false;
};

AsyncBudget::Claim& AsyncBudget::Claim::operator=(Claim&& o) noexcept {
    if (this != &o) {
        reset();
        b_ = o.b_;
        units_ = o.units_;
        o.b_ = nullptr;
    }
    return *this;
}

void AsyncBudget::Claim::reset() {
    if (b_) std::exchange(b_, nullptr)->release(units_);
}

awaitable<AsyncBudget::Claim> AsyncBudget::claim(std::size_t units) {
    if (!would_wait(units)) {
        held_ += units;
        co_return Claim(this, units);
    }
    auto w = std::make_shared<Waiter>(Waiter{units, Timer(co_await asio::this_coro::executor)});
    w->timer.expires_at(CaptureClock::time_point::max());
    waiters_.push_back(w);
    // Whatever ends this frame before the claim is handed to the caller (a
    // cancellation, the loop shutting down) undoes the place in the queue.
    struct Undo {
        AsyncBudget* b;
        std::shared_ptr<Waiter> w;
        bool kept = false;
        ~Undo() {
            if (!kept) b->abandon(w);
        }
    } undo{this, w};
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!w->granted) throw boost::system::system_error(asio::error::operation_aborted);
    undo.kept = true;
    co_return Claim(this, units);
}

void AsyncBudget::release(std::size_t units) {
    held_ -= units;
    hand_out();
}

// Wakes the waiters at the head of the queue, in order, while they fit.
void AsyncBudget::hand_out() {
    while (!waiters_.empty() && fits(waiters_.front()->units)) {
        auto next = waiters_.front();
        waiters_.pop_front();
        held_ += next->units;
        next->granted = true;
        next->timer.cancel();
    }
}

void AsyncBudget::abandon(const std::shared_ptr<Waiter>& w) {
    if (w->granted) {
        release(w->units);
        return;
    }
    std::erase(waiters_, w);
    // A large claim at the head that leaves may let smaller ones behind it go.
    hand_out();
}

}  // namespace qp::capture
