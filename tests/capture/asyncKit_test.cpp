// The shared budget of the capture loop's coroutines: who holds it at once,
// in what order waiters get it, and what a cancelled waiter leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "capture/asyncKit.h"

namespace qp::capture {
namespace {

class BudgetTest : public ::testing::Test {
protected:
    // A claimant of `units`: recorded in `order` once its claim is handed out,
    // holding it until `release(name)`.
    struct Claimant {
        std::string name;
        std::size_t units;
        bool holding = false;
        bool done = false;
        bool aborted = false;
        Signal let_go;
    };
    std::shared_ptr<Claimant> start(std::string name, std::size_t units,
                                    asio::cancellation_slot slot = asio::cancellation_slot()) {
        auto c = std::make_shared<Claimant>();
        c->name = std::move(name);
        c->units = units;
        auto body = [](BudgetTest* t, std::shared_ptr<Claimant> c) -> awaitable<void> {
            auto claim = co_await t->budget_.claim(c->units);
            c->holding = true;
            t->order_.push_back(c->name);
            while (c->holding) co_await c->let_go.wait();
        };
        asio::co_spawn(io_, body(this, c), asio::bind_cancellation_slot(slot, [c](std::exception_ptr e) {
                           c->done = true;
                           c->aborted = e != nullptr;
                       }));
        pump();
        return c;
    }
    void release(const std::shared_ptr<Claimant>& c) {
        c->holding = false;
        c->let_go.notify_all();
        pump();
    }
    void pump() {
        io_.restart();
        io_.poll();
    }
    asio::io_context io_;
    AsyncBudget budget_{10};
    std::vector<std::string> order_;
};

// Claims go together while they fit; one larger than the budget goes alone
// once nothing is held; a small claim never overtakes a waiting large one.
TEST_F(BudgetTest, ClaimsShareWhatFitsInArrivalOrder) {
    auto a = start("a", 4), b = start("b", 4);
    auto big = start("big", 15);
    auto small = start("small", 1);  // would fit beside a and b, but big waits first
    EXPECT_EQ(order_, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(budget_.held(), 8u);
    EXPECT_TRUE(budget_.would_wait(1));
    release(a);
    EXPECT_EQ(order_.size(), 2u) << "big needs everything";
    release(b);
    EXPECT_EQ(order_, (std::vector<std::string>{"a", "b", "big"}));
    EXPECT_EQ(budget_.held(), 15u);
    release(big);
    EXPECT_EQ(order_.back(), "small");
    release(small);
    EXPECT_EQ(budget_.held(), 0u);
    EXPECT_FALSE(budget_.would_wait(10));
}

// A waiter cancelled at the head of the queue leaves it: those behind it
// that fit go at once, and the budget is whole again when they end.
TEST_F(BudgetTest, CancelledWaiterLeavesTheQueueAndGivesNothingAway) {
    auto a = start("a", 6);
    asio::cancellation_signal cancel;
    auto big = start("big", 9, cancel.slot());
    auto small = start("small", 3);
    EXPECT_EQ(order_, (std::vector<std::string>{"a"}));
    cancel.emit(asio::cancellation_type::terminal);
    pump();
    EXPECT_TRUE(big->done);
    EXPECT_TRUE(big->aborted);
    EXPECT_EQ(order_, (std::vector<std::string>{"a", "small"}));
    EXPECT_EQ(budget_.held(), 9u);
    release(a);
    release(small);
    EXPECT_EQ(budget_.held(), 0u);
    // Nothing of the cancelled claim is handed to a ghost later.
    auto c = start("c", 10);
    EXPECT_EQ(order_.back(), "c");
    release(c);
    EXPECT_EQ(budget_.held(), 0u);
}

}  // namespace
}  // namespace qp::capture
