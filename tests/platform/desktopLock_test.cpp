#include "platform/desktopLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include "support/eventually.h"

namespace qp::platform {
namespace {
using namespace std::chrono_literals;

using test::eventually;

// Waiters that give up or run out of time leave the queue: the ones behind
// them still get the lock, in arrival order, and nobody is left stuck.
TEST(DesktopLock, WaitersThatLeaveDoNotBlockTheQueue) {
    FairMutex m;
    m.lock();
    std::mutex order_mu;
    std::vector<char> order;
    std::atomic<bool> b_gone{false};

    auto waiter = [&](char name, std::chrono::steady_clock::duration limit, std::atomic<bool>* gone) {
        return std::async(std::launch::async, [&, name, limit, gone] {
            const auto r = m.lock_within(limit, [gone] { return gone && gone->load(); });
            if (r == FairMutex::Wait::granted) {
                {
                    std::lock_guard lk(order_mu);
                    order.push_back(name);
                }
                m.unlock();
            }
            return r;
        });
    };
    auto a = waiter('a', 1h, nullptr);
    ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
    auto b = waiter('b', 1h, &b_gone);
    ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));
    auto c = waiter('c', 1ms, nullptr);  // runs out of time while the lock is held
    auto d = waiter('d', 1h, nullptr);
    EXPECT_EQ(c.get(), FairMutex::Wait::timed_out);
    ASSERT_TRUE(eventually([&] { return m.waiting() == 3; }));

    b_gone = true;  // its caller went away while it waited
    EXPECT_EQ(b.get(), FairMutex::Wait::given_up);
    EXPECT_EQ(m.waiting(), 2u);

    m.unlock();
    EXPECT_EQ(a.get(), FairMutex::Wait::granted);
    EXPECT_EQ(d.get(), FairMutex::Wait::granted);
    EXPECT_EQ(order, (std::vector<char>{'a', 'd'}));
    EXPECT_EQ(m.waiting(), 0u);
    EXPECT_EQ(m.lock_within(0s, {}), FairMutex::Wait::granted);  // free: granted without waiting
    m.unlock();
}

// The first in the queue leaving hands the lock on to the next one.
TEST(DesktopLock, TheFirstWaiterLeavingWakesTheNext) {
    FairMutex m;
    m.lock();
    std::atomic<bool> first_gone{false};
    auto first = std::async(std::launch::async, [&] { return m.lock_within(1h, [&] { return first_gone.load(); }); });
    ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
    auto second = std::async(std::launch::async, [&] {
        const auto r = m.lock_within(1h, {});
        if (r == FairMutex::Wait::granted) m.unlock();
        return r;
    });
    ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));
    m.unlock();
    // The lock is free now, but the first in line must leave before the
    // second may take it. (The first may win the race and take it; then it
    // releases it below.)
    first_gone = true;
    const auto r = first.get();
    if (r == FairMutex::Wait::granted) m.unlock();
    EXPECT_EQ(second.get(), FairMutex::Wait::granted);
}

}  // namespace
}  // namespace qp::platform
