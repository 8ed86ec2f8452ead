#include "net/requestThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include "support/eventually.h"

namespace qp::net {
namespace {
using namespace std::chrono_literals;

// A gate jobs wait at until the test opens it; counts who arrived.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    bool open = false;
    std::set<std::thread::id> threads;

    void pass() {
        std::unique_lock lk(mu);
        ++arrived;
        threads.insert(std::this_thread::get_id());
        cv.notify_all();
        cv.wait_for(lk, 30s, [&] { return open; });
    }
    bool wait_arrived(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 30s, [&] { return arrived >= n; });
    }
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

using test::eventually;

// A handler that blocks (a send waiting on the desktop, a capture waiting on
// the browser) must never hold back the requests that come after it.
TEST(RequestThreads, EveryRunningJobHasAThreadOfItsOwn) {
    RequestThreads pool;
    Gate gate;
    constexpr int n = 12;
    for (int i = 0; i < n; ++i) pool.run([&] { gate.pass(); });
    EXPECT_TRUE(gate.wait_arrived(n)) << "only " << gate.arrived << " of " << n << " jobs started";
    gate.release();
    EXPECT_EQ(gate.threads.size(), static_cast<size_t>(n));
    EXPECT_TRUE(eventually([&] { return pool.threads_waiting() == 8; }));  // the default to keep
}

TEST(RequestThreads, ThreadsAreReusedNotStartedPerJob) {
    RequestThreads pool;
    std::set<std::thread::id> seen;
    for (int i = 0; i < 50; ++i) {
        // The next job comes once the previous thread is back waiting.
        ASSERT_TRUE(eventually([&] { return i == 0 || pool.threads_waiting() == 1; }));
        std::promise<std::thread::id> ran;
        pool.run([&] { ran.set_value(std::this_thread::get_id()); });
        auto f = ran.get_future();
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        seen.insert(f.get());
    }
    EXPECT_EQ(pool.threads_started(), 1u);
    EXPECT_EQ(seen.size(), 1u);
}

TEST(RequestThreads, AtMostKeepIdleThreadsStayAfterABurst) {
    RequestThreads pool(2);
    for (int burst = 1; burst <= 2; ++burst) {
        Gate gate;
        for (int i = 0; i < 5; ++i) pool.run([&] { gate.pass(); });
        ASSERT_TRUE(gate.wait_arrived(5));
        gate.release();
        // Settled: the two kept threads wait and the other three have ended
        // (one on its way out would still take a job of the next burst).
        ASSERT_TRUE(eventually([&] { return pool.threads_waiting() == 2 && pool.threads_alive() == 2; }));
    }
    // The second burst found two threads waiting and started three more.
    EXPECT_EQ(pool.threads_started(), 8u);
}

TEST(RequestThreads, ARunningJobOutlivesThePool) {
    Gate gate;
    std::atomic<bool> finished{false};
    {
        RequestThreads pool;
        pool.run([&] {
            gate.pass();
            finished = true;
        });
        ASSERT_TRUE(gate.wait_arrived(1));
    }
    gate.release();
    EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

}  // namespace
}  // namespace qp::net
