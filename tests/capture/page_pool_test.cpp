// The page pool and the driver's connection against the stub browser, on a
// hand-moved clock: lending, the 30 s wait, the idle sweep, stale ids, resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/base_sink.h>

#include "capture/browserProfile.h"
#include "capture/cdpDriver.h"
#include "capture/pagePool.h"
#include "capture/sectionCut.h"
#include "capture/sendDrawImage.h"
#include "logging/logConfig.h"
#include "picture/base64.h"
#include "picture/imageCodec.h"
#include "platform/browserProcess.h"
#include "platform/desktop.h"
#include "platform/host.h"
#include "platform/presence.h"
#include "platform/sim/simDesktop.h"
#include "platform/sim/simPresence.h"
#include "platform/sleeper.h"
#include "stubBrowser.h"

namespace qp::test {
namespace {
using namespace std::chrono_literals;
using namespace qp::capture;
namespace asio = boost::asio;

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

using Lent = std::tuple<int, ContextPtr, PagePtr>;

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        CaptureClock::use_manual(true);
        platform::set_fast_sleep(true);
        sink_ = std::make_shared<LineSink>();
        logging::global_logger().sinks().push_back(sink_);
        stub_ = std::make_shared<StubBrowser>(io_.get_executor());
    }
    void TearDown() override {
        pump();
        auto& sinks = logging::global_logger().sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        CaptureClock::use_manual(false);
    }

    BrowserLaunchers launchers() {
        BrowserLaunchers l;
        auto none = [](const BrowserConfig&) -> awaitable<BrowserPtr> {
            throw DriverError("not installed");
            co_return nullptr;
        };
        l.edge = none;
        l.firefox = none;
        auto stub = stub_;
        l.chromium = [stub](const BrowserConfig&) -> awaitable<BrowserPtr> {
            co_return co_await connect_cdp(std::make_unique<StubTransport>(stub), nullptr, nullptr, 5s);
        };
        return l;
    }

    std::shared_ptr<PagePool> make_pool(PagePoolConfig cfg = {}) {
        auto pool = std::make_shared<PagePool>(BrowserConfig{}, cfg, launchers());
        auto done = spawn(pool->initialize());
        pump();
        EXPECT_TRUE(done->has_value());
        return pool;
    }

    // Runs a coroutine on the loop; the result appears once it has ended.
    template <class T>
    std::shared_ptr<std::optional<T>> spawn(awaitable<T> task) {
        auto out = std::make_shared<std::optional<T>>();
        asio::co_spawn(io_, std::move(task), [out](std::exception_ptr e, T v) {
            if (e) std::rethrow_exception(e);
            *out = std::move(v);
        });
        return out;
    }
    std::shared_ptr<std::optional<bool>> spawn(awaitable<void> task) {
        auto out = std::make_shared<std::optional<bool>>();
        asio::co_spawn(io_, std::move(task), [out](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            *out = true;
        });
        return out;
    }
    // Runs a borrower of `job`; its outcome is "page <id>" or "failed: <why>".
    std::shared_ptr<std::string> borrow(const std::shared_ptr<PagePool>& pool, long job = 0,
                                        std::optional<CaptureClock::time_point> deadline = std::nullopt) {
        auto out = std::make_shared<std::string>("(waiting)");
        asio::co_spawn(io_, pool->get_page(job, deadline), [out](std::exception_ptr e, Lent lent) {
            try {
                if (e) std::rethrow_exception(e);
                *out = "page " + std::to_string(std::get<0>(lent));
            } catch (const std::exception& x) {
                *out = std::string("failed: ") + x.what();
            }
        });
        return out;
    }
    void pump() {
        for (int i = 0; i < 30; ++i) {
            io_.restart();
            io_.run_for(2ms);
        }
    }
    void advance(std::chrono::milliseconds d) {
        CaptureClock::advance(d);
        pump();
    }
    int count(spdlog::level::level_enum lvl, const std::string& text) const {
        int n = 0;
        for (const auto& [l, m] : sink_->lines)
            if (l == lvl && m.find(text) != std::string::npos) ++n;
        return n;
    }

    asio::io_context io_;
    std::shared_ptr<LineSink> sink_;
    std::shared_ptr<StubBrowser> stub_;
};

TEST_F(PoolTest, InitialisationAfterEdgeFailsMakesFiveQueuedPagesEachInItsOwnContext) {
    auto pool = make_pool();
    EXPECT_TRUE(pool->initialized());
    EXPECT_EQ(pool->queued_ids(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(stub_->commands("Target.createBrowserContext").size(), 5u);
    std::set<std::string> contexts;
    for (const auto& c : stub_->commands("Target.createTarget")) contexts.insert(c["params"]["browserContextId"]);
    EXPECT_EQ(contexts.size(), 5u);
    for (const auto& a : stub_->commands("Target.attachToTarget")) EXPECT_EQ(a["params"]["flatten"], true);
    const auto metrics = stub_->commands("Emulation.setDeviceMetricsOverride");
    ASSERT_FALSE(metrics.empty());
    EXPECT_EQ(metrics[0]["params"]["width"], 1920);
    EXPECT_EQ(metrics[0]["params"]["height"], 1080);
    EXPECT_EQ(count(spdlog::level::warn, "\xEF\xB8\x8F 无法启动 msedge: not installed"), 1);
    EXPECT_EQ(count(spdlog::level::info, " 使用 Chromium 启动成功"), 1);
    EXPECT_EQ(count(spdlog::level::info, "✅ 页面池初始化完成，初始页面数: 5"), 1);
    const auto stats = pool->get_stats();
    EXPECT_EQ(stats["total_created"], 5);
    EXPECT_EQ(stats["queue_size"], 5);
    EXPECT_EQ(stats["config"]["idle_timeout"], 300);
}

TEST_F(PoolTest, BorrowersBeyondTheIdlePagesGetNewPagesAtOnceUpToMaxPagesThenTheFirstReturnedOne) {
    auto pool = make_pool({5, 6, 300, 60, 30});
    std::vector<std::shared_ptr<std::string>> got;
    for (int i = 0; i < 7; ++i) got.push_back(borrow(pool));
    pump();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(*got[i], "page " + std::to_string(i));
    EXPECT_EQ(*got[5], "page 5") << "made for the sixth borrower at once";
    EXPECT_TRUE(pool->queued_ids().empty()) << "the new page is lent, not queued";
    EXPECT_EQ(*got[6], "(waiting)") << "the pool is at max_pages";
    advance(29s);
    EXPECT_EQ(*got[6], "(waiting)");
    spawn(pool->return_page(3));
    pump();
    EXPECT_EQ(*got[6], "page 3") << "the first page returned, not the one lent to the sixth";
    EXPECT_EQ(pool->active_pages().size(), 6u);
    EXPECT_EQ(pool->get_stats()["total_reused"], 6);
    EXPECT_EQ(pool->get_stats()["max_active"], 6);
    // The reset went to about:blank and cleared the context's cookies on the
    // browser session.
    const auto cookies = stub_->commands("Storage.clearCookies");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_FALSE(cookies[0].contains("sessionId"));
    EXPECT_EQ(cookies[0]["params"]["browserContextId"],
              stub_->commands("Target.createTarget")[3]["params"]["browserContextId"]);
    EXPECT_EQ(stub_->commands("Page.navigate").back()["params"]["url"], "about:blank");
}

TEST_F(PoolTest, AtMaxPagesABorrowerWaitsOnPastTheQueueTimeoutWithoutAddingAPageUntilItsDeadline) {
    auto pool = make_pool({2, 2, 300, 60, 30});
    auto a = borrow(pool), b = borrow(pool);
    auto waiter = borrow(pool, 1, CaptureClock::now() + 60s);
    pump();
    ASSERT_EQ(*b, "page 1");
    advance(30s + 10ms);
    EXPECT_EQ(*waiter, "(waiting)");
    EXPECT_EQ(pool->active_pages().size(), 2u) << "no page beyond max_pages";
    EXPECT_EQ(count(spdlog::level::warn, "⚠️ 页面池已满"), 1);
    EXPECT_EQ(count(spdlog::level::warn, "⚠️ 页面队列为空，创建新页面"), 0);
    advance(29s);
    EXPECT_EQ(*waiter, "(waiting)");
    advance(1s);
    EXPECT_EQ(*waiter, "failed: 等待空闲页面超时");
    // Its place in line is gone: the next page back goes to a later borrower.
    auto later = borrow(pool);
    spawn(pool->return_page(0));
    pump();
    EXPECT_EQ(*later, "page 0");
    EXPECT_EQ(pool->get_stats()["max_active"], 2);
}

// Pages that come back go to the waiting job holding the fewest pages, so a
// small job is served between the pages of a large one; among jobs holding
// as many, the earlier job, and within a job its earliest borrower.
TEST_F(PoolTest, ReturnedPagesGoToTheWaitingJobThatHoldsTheFewest) {
    auto pool = make_pool({2, 2, 300, 60, 30});
    std::vector<std::shared_ptr<std::string>> big;
    for (int i = 0; i < 4; ++i) big.push_back(borrow(pool, 1));
    pump();
    ASSERT_EQ(*big[0], "page 0");
    ASSERT_EQ(*big[1], "page 1");
    auto small = borrow(pool, 2);
    auto third = borrow(pool, 3);
    pump();
    spawn(pool->return_page(0));  // job 1 holds one, jobs 2 and 3 none: job 2, the earlier
    pump();
    EXPECT_EQ(*small, "page 0");
    EXPECT_EQ(*big[2], "(waiting)");
    EXPECT_EQ(*third, "(waiting)");
    spawn(pool->return_page(1));  // job 1 holds none now, as job 3: job 1, the earlier
    pump();
    EXPECT_EQ(*big[2], "page 1");
    EXPECT_EQ(*third, "(waiting)");
    spawn(pool->return_page(0));  // job 2 is done; job 1 holds one, job 3 none
    pump();
    EXPECT_EQ(*third, "page 0");
    EXPECT_EQ(*big[3], "(waiting)");
    spawn(pool->return_page(1));
    pump();
    EXPECT_EQ(*big[3], "page 1");
}

TEST_F(PoolTest, IdleSweepKeepsMinPagesAndSparesExactlyThreeHundredSeconds) {
    auto pool = make_pool();
    for (int i = 0; i < 3; ++i) spawn(pool->_create_new_page(true));
    pump();
    ASSERT_EQ(pool->active_pages().size(), 8u);

    advance(300s);  // exactly the limit: nothing goes
    spawn(pool->_cleanup_idle_pages_once());
    pump();
    EXPECT_EQ(pool->active_pages().size(), 8u);

    advance(1s);
    spawn(pool->_cleanup_idle_pages_once());
    pump();
    std::vector<int> left;
    for (const auto& [id, _] : pool->active_pages()) left.push_back(id);
    EXPECT_EQ(left, (std::vector<int>{3, 4, 5, 6, 7})) << "the first three in map order go";
    EXPECT_EQ(pool->queued_ids(), (std::vector<int>{3, 4, 5, 6, 7}));
    EXPECT_EQ(count(spdlog::level::info, "🧹 清理了 3 个空闲页面"), 1);
    EXPECT_EQ(stub_->commands("Target.closeTarget").size(), 3u);
    EXPECT_EQ(stub_->commands("Target.disposeBrowserContext").size(), 3u);

    advance(1000s);  // the running sweep (every 60 s) never goes below five
    EXPECT_EQ(pool->active_pages().size(), 5u);
    EXPECT_EQ(count(spdlog::level::info, "🧹 清理了"), 1);
}

TEST_F(PoolTest, StaleIdInTheQueueGivesAFreshPageAndLeavesTheQueue) {
    auto pool = make_pool();
    spawn(pool->_destroy_page(0));  // destroyed while its id is still queued
    pump();
    EXPECT_EQ(pool->queued_ids().front(), 0);
    auto got = spawn(pool->get_page());
    pump();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(std::get<0>(**got), 5);
    EXPECT_EQ(count(spdlog::level::warn, "⚠️ 页面 0 已被清理，创建新页面"), 1);
    EXPECT_EQ(pool->queued_ids(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(PoolTest, ReturningAnUnknownIdOnlyWarns) {
    auto pool = make_pool();
    spawn(pool->return_page(99));
    pump();
    EXPECT_EQ(count(spdlog::level::warn, "⚠️ 页面 99 不存在或已被清理"), 1);
    EXPECT_EQ(pool->queued_ids().size(), 5u);
    EXPECT_EQ(pool->get_stats()["errors"], 0);
}

TEST_F(PoolTest, AReturnToAFullQueueWaitsForRoom) {
    auto pool = make_pool({2, 2, 300, 60, 30});
    auto extra = spawn(pool->_create_new_page(false));  // lent: the queue stays at its capacity of 2
    pump();
    ASSERT_TRUE(extra->has_value());
    auto back = spawn(pool->return_page(2));
    advance(60s);
    EXPECT_FALSE(back->has_value());
    auto borrower = spawn(pool->get_page());
    pump();
    ASSERT_TRUE(borrower->has_value());
    EXPECT_TRUE(back->has_value());
    EXPECT_EQ(pool->queued_ids(), (std::vector<int>{1, 2}));
}

TEST_F(PoolTest, APageWhoseResetTimesOutIsClosedAndReplacedByAFreshOne) {
    auto pool = make_pool();
    auto got = spawn(pool->get_page());
    pump();
    const std::string target = stub_->commands("Target.attachToTarget")[0]["params"]["targetId"];
    const std::string session = "ses-" + target;
    stub_->hang_sessions.insert(session);  // the page no longer answers (an endless script)
    auto back = spawn(pool->return_page(0));
    pump();
    advance(4900ms);
    EXPECT_FALSE(back->has_value());
    advance(200ms);
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(count(spdlog::level::warn, "⚠️ 重置页面 0 状态失败: "), 1);
    // The poisoned page and its context are gone; a new page stands in the
    // queue in its place, so no later borrower receives the stuck one.
    EXPECT_EQ(pool->active_pages().count(0), 0u);
    EXPECT_EQ(pool->queued_ids(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(pool->active_pages().size(), 5u);
    bool closed = false;
    for (const auto& m : stub_->commands("Target.closeTarget")) closed |= m["params"]["targetId"] == target;
    EXPECT_TRUE(closed);
    EXPECT_EQ(stub_->commands("Target.disposeBrowserContext").size(), 1u);
    std::set<int> lent;
    for (int i = 0; i < 5; ++i) {
        auto b = spawn(pool->get_page());
        pump();
        ASSERT_TRUE(b->has_value());
        lent.insert(std::get<0>(**b));
    }
    EXPECT_EQ(lent.count(0), 0u);
}

TEST_F(PoolTest, ACrashedPageIsReplacedInsteadOfLentAgain) {
    auto pool = make_pool({1, 20, 300, 60, 30});
    auto first = spawn(pool->get_page());
    pump();
    ASSERT_TRUE(first->has_value());
    const std::string session = "ses-" + stub_->commands("Target.attachToTarget")[0]["params"]["targetId"].get<std::string>();
    stub_->event(session, "Inspector.targetCrashed", json::object());
    pump();
    EXPECT_TRUE(std::get<2>(**first)->is_closed());
    spawn(pool->return_page(0));
    pump();
    auto second = spawn(pool->get_page());
    pump();
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ(std::get<0>(**second), 1);
    EXPECT_FALSE(std::get<2>(**second)->is_closed());
    EXPECT_EQ(pool->active_pages().count(0), 0u);
}

// The unit's own pool (get_page_pool), each launch on a stub browser of its
// own, so that the replaced browser and the new one can be told apart.
class UnitPoolTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        BrowserLaunchers l = launchers();
        auto ex = io_.get_executor();
        auto stubs = stubs_;
        l.chromium = [ex, stubs](const BrowserConfig&) -> awaitable<BrowserPtr> {
            auto stub = std::make_shared<StubBrowser>(ex);
            stubs->push_back(stub);
            co_return co_await connect_cdp(std::make_unique<StubTransport>(stub), nullptr, nullptr, 5s);
        };
        set_pool_launchers(l);
        reset_page_pool();
    }
    void TearDown() override {
        reset_page_pool();
        set_pool_launchers(std::nullopt);
        PoolTest::TearDown();
    }
    std::shared_ptr<PagePool> unit_pool() {
        auto pool = spawn(get_page_pool());
        pump();
        EXPECT_TRUE(pool->has_value());
        return pool->has_value() ? **pool : nullptr;
    }
    std::shared_ptr<std::vector<std::shared_ptr<StubBrowser>>> stubs_ =
        std::make_shared<std::vector<std::shared_ptr<StubBrowser>>>();
};

TEST_F(UnitPoolTest, BorrowersWaitingOnAReplacedPoolFailCleanlyAndTheNewPoolServes) {
    auto old_pool = unit_pool();
    ASSERT_TRUE(old_pool);
    std::vector<std::shared_ptr<std::string>> holders;
    for (int i = 0; i < old_pool->pool_config.max_pages; ++i) holders.push_back(borrow(old_pool));
    auto waiter = borrow(old_pool);
    pump();
    EXPECT_EQ(*waiter, "(waiting)");

    (*stubs_)[0]->disconnect();  // the browser dies while every page is lent
    pump();
    auto new_pool = unit_pool();
    ASSERT_TRUE(new_pool);
    EXPECT_NE(new_pool, old_pool);
    EXPECT_EQ(stubs_->size(), 2u);
    EXPECT_EQ(count(spdlog::level::warn, "⚠️ 浏览器已断开，重新启动浏览器"), 1);
    // The waiter learns at once that its pool is gone, instead of using the
    // old pool's browser after its time limit.
    EXPECT_EQ(waiter->rfind("failed: ", 0), 0u) << *waiter;
    advance(31s);
    EXPECT_EQ(waiter->rfind("failed: ", 0), 0u) << *waiter;
    auto late = borrow(old_pool);
    pump();
    EXPECT_EQ(late->rfind("failed: ", 0), 0u) << "a retired pool lends nothing";
    EXPECT_EQ(stubs_->size(), 2u) << "a retired pool never launches a browser";
    // The holders give their pages back to the old pool: warnings only.
    for (int i = 0; i < old_pool->pool_config.max_pages; ++i) spawn(old_pool->return_page(i));
    pump();
    auto fresh = borrow(new_pool);
    pump();
    EXPECT_EQ(*fresh, "page 0");
}

TEST_F(UnitPoolTest, ABrowserThatDoesNotAnswerWithinTenSecondsIsEndedAndReplaced) {
    auto old_pool = unit_pool();
    ASSERT_TRUE(old_pool);
    auto first = (*stubs_)[0];
    auto healthy = spawn(get_page_pool());
    pump();
    ASSERT_TRUE(healthy->has_value());
    EXPECT_EQ(**healthy, old_pool) << "a browser that answers is kept";

    first->hang.insert("Browser.getVersion");  // stopped: nothing answers any more
    first->hang.insert("Page.navigate");
    auto held = borrow(old_pool);
    pump();
    auto next = spawn(get_page_pool());
    pump();
    advance(9900ms);
    EXPECT_FALSE(next->has_value());
    advance(200ms);
    ASSERT_TRUE(next->has_value());
    EXPECT_NE(**next, old_pool);
    EXPECT_EQ(stubs_->size(), 2u);
    EXPECT_FALSE(first->open) << "the hung browser was ended";
    EXPECT_TRUE((**next)->initialized());
    EXPECT_EQ(count(spdlog::level::warn, "秒内无响应，结束并重新启动浏览器"), 1);
}

TEST_F(PoolTest, NoBrowserAtAllShowsTheBoxAndFailsInitialisation) {
    auto presence = std::make_unique<platform::sim::SimPresence>();
    const auto& sim_presence = *presence;
    platform::ScopedRuntime runtime;
    runtime.set(platform::desktop_slot(), std::make_unique<platform::sim::SimDesktop>())
        .set(platform::presence_slot(), std::move(presence));
    BrowserLaunchers l = launchers();
    l.chromium = [](const BrowserConfig&) -> awaitable<BrowserPtr> {
        throw DriverError("no chromium");
        co_return nullptr;
    };
    auto pool = std::make_shared<PagePool>(BrowserConfig{}, PagePoolConfig{}, l);
    auto failed = std::make_shared<std::optional<std::string>>();
    asio::co_spawn(io_, pool->initialize(), [failed](std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
            *failed = "";
        } catch (const std::exception& x) {
            *failed = x.what();
        }
    });
    // Initialisation ends without waiting for anyone to click the box.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!failed->has_value() && std::chrono::steady_clock::now() < deadline) pump();
    ASSERT_TRUE(failed->has_value()) << "initialisation never ended";
    EXPECT_EQ(**failed, "not installed");
    EXPECT_FALSE(pool->initialized());
    EXPECT_EQ(count(spdlog::level::err, " 无法启动 Chromium: no chromium"), 1);
    EXPECT_EQ(count(spdlog::level::err, " 无法启动任何浏览器: not installed"), 1);
    EXPECT_EQ(count(spdlog::level::err, "❌ 页面池初始化失败: not installed"), 1);

    // The box has a thread of its own, which shows it and, once it is
    // confirmed, offers the download page: wait for that last step, so that
    // nothing of the box outlives the test.
    auto& sim = dynamic_cast<platform::sim::SimDesktop&>(platform::desktop());
    const auto offered = [&] { return !sim_presence.state()["opened_urls"].empty(); };
    while (!offered() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(offered()) << "the download page was never offered";
    EXPECT_EQ(sim_presence.state()["opened_urls"], nlohmann::ordered_json::array({EDGE_DOWNLOAD_PAGE}));
    const auto boxes = sim.state()["boxes"];
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["kind"], "error");
    EXPECT_EQ(boxes[0]["title"], "浏览器打开失败");
    EXPECT_EQ(boxes[0]["text"], "请检查是否安装IE浏览器是否安装！");
}

TEST_F(PoolTest, CommandsTimeOutAndALostBrowserFailsWhatIsPending) {
    auto conn = std::make_shared<Connection>(std::make_unique<StubTransport>(stub_), Dialect::Cdp);
    conn->start();
    stub_->hang.insert("Slow.method");
    auto error_of = [&](awaitable<json> task) {
        auto out = std::make_shared<std::string>("(running)");
        asio::co_spawn(io_, std::move(task), [out](std::exception_ptr e, json) {
            try {
                if (e) std::rethrow_exception(e);
                *out = "";
            } catch (const TimeoutError& t) {
                *out = std::string("timeout: ") + t.what();
            } catch (const std::exception& x) {
                *out = std::string("error: ") + x.what();
            }
        });
        return out;
    };
    auto slow = error_of(conn->call("Slow.method", json::object(), 1000ms));
    pump();
    advance(999ms);
    EXPECT_EQ(*slow, "(running)");
    advance(2ms);
    EXPECT_EQ(*slow, "timeout: Slow.method: Timeout 1000ms exceeded.");

    stub_->fail["Bad.method"] = "Invalid parameters";
    auto bad = error_of(conn->call("Bad.method", json::object(), 1000ms));
    pump();
    EXPECT_EQ(*bad, "error: Bad.method: Invalid parameters");

    auto pending = error_of(conn->call("Slow.method", json::object(), 60s));
    pump();
    stub_->disconnect();
    pump();
    EXPECT_EQ(*pending, "error: Slow.method: stub browser went away");
    EXPECT_TRUE(conn->closed());
}

// "answered" or, after 1 s, "timed out": what a call of `method` came to.
awaitable<std::string> answered_or_timed_out(std::shared_ptr<Connection> conn, std::string method) {
    try {
        co_await conn->call(std::move(method), json::object(), 1000ms);
        co_return "answered";
    } catch (const TimeoutError&) {
        co_return "timed out";
    }
}

// Replies carrying long texts (screenshots) are read without the JSON
// reader's copies of them: the long literals are taken out of the message
// first and put back at their places. Whatever the message holds around
// them, the reply must be the document the browser sent.
TEST_F(PoolTest, RepliesWithLongTextsAreReadAsTheBrowserSentThem) {
    auto conn = std::make_shared<Connection>(std::make_unique<StubTransport>(stub_), Dialect::Cdp);
    conn->start();
    std::string base64;
    for (int i = 0; i < 120000; ++i) base64 += "AZaz09+/"[i % 8];
    const std::string escaped = std::string(70000, 'x') + "\\\" \\\\ \\u00e4\\n" + std::string(70000, 'y');
    const std::string long_key(66000, 'k');
    struct Case {
        const char* name;
        std::string result;  // JSON text of the reply's result
    };
    const std::vector<Case> cases = {
        {"a screenshot", "{\"data\":\"" + base64 + "\"}"},
        {"short texts with escaped quotes around it",
         "{\"a\":\"q\\\"uote\\\\\",\"data\":\"" + base64 + "\",\"b\":[\"\\\"\",\"\"],\"c\":\"end\"}"},
        {"a long text with escapes stays as it was read", "{\"data\":\"" + escaped + "\",\"after\":\"z\"}"},
        {"long keys, arrays of long texts and what follows them",
         "{\"" + long_key + "\":\"" + base64 + "\",\"list\":[\"" + base64 + "x\",1,\"" + base64 +
             "yy\",{\"k\":\"v\"}],\"n\":{\"deep\":[\"" + base64 + "\"]},\"tail\":true}"},
        {"a long text that is the whole result", "\"" + base64 + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub_->raw["Page.captureScreenshot"] = c.result;
        auto reply = spawn(conn->call("Page.captureScreenshot", json::object(), 5000ms));
        pump();
        ASSERT_TRUE(reply->has_value());
        EXPECT_TRUE(**reply == json::parse(c.result));
    }
    // A reply that is no JSON is dropped, and its caller waits on to its limit.
    stub_->raw["Page.captureScreenshot"] = "{\"data\":\"" + base64 + "\",}";
    auto broken = spawn(answered_or_timed_out(conn, "Page.captureScreenshot"));
    pump();
    advance(1001ms);
    ASSERT_TRUE(broken->has_value());
    EXPECT_EQ(**broken, "timed out");
}

// A message is read to a bounded depth: a reply nested deeper is dropped like
// one that is no JSON (its caller waits to its limit), one within it arrives.
TEST_F(PoolTest, RepliesNestedBeyondTheBoundAreDropped) {
    auto conn = std::make_shared<Connection>(std::make_unique<StubTransport>(stub_), Dialect::Cdp);
    conn->start();
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::size_t depth;  // of the result, inside the reply's own object
        bool answered;
    };
    for (const Case c : {Case{1000, true}, Case{1023, true}, Case{1024, false}, Case{100000, false}}) {
        SCOPED_TRACE(c.depth);
        stub_->raw["Runtime.callFunctionOn"] = nested(c.depth);
        auto reply = spawn(answered_or_timed_out(conn, "Runtime.callFunctionOn"));
        pump();
        advance(1001ms);
        ASSERT_TRUE(reply->has_value());
        EXPECT_EQ(**reply, c.answered ? "answered" : "timed out");
    }
}

// A page of two side x side sections, one above the other, whose one
// screenshot is a plain colour; the screenshot takes `yields` turns of the
// loop, or fails.
struct ShotTally {
    int open = 0;  // screenshots taken whose capture has not ended
    int most_open = 0;
    std::size_t bytes_open = 0;  // their decoded size
    std::size_t most_bytes = 0;
};

class OneShotPage final : public Page {
public:
    OneShotPage(int side, std::uint8_t shade, int yields, bool fails, std::shared_ptr<ShotTally> tally)
        : side_(side), shade_(shade), yields_(yields), fails_(fails), tally_(std::move(tally)) {
        // Tall enough for both sections: no viewport growth to plan for.
        viewport_ = {std::max(1920, side + 16), std::max(1080, 2 * side + 16)};
    }
    awaitable<void> navigate(std::string, WaitUntil, Millis) override { co_return; }
    bool is_closed() const override { return false; }
    awaitable<void> close() override { co_return; }
    awaitable<json> call(std::string, std::vector<Arg>) override {
        co_return json{{"kids", {{{"x", 8}, {"y", 8}, {"width", side_}, {"height", side_}},
                                 {{"x", 8}, {"y", 8 + side_}, {"width", side_}, {"height", side_}}}},
                       {"hazard", nullptr}};
    }
    awaitable<std::vector<ElementPtr>> call_for_elements(std::string, std::vector<Arg>) override {
        co_return std::vector<ElementPtr>{};
    }
    awaitable<std::string> capture_png(Box) override {
        throw DriverError("only the fast screenshot is taken");
        co_return "";
    }
    bool has_fast_capture() const override { return true; }
    awaitable<std::string> capture_png_fast(Box clip) override {
        tally_->most_open = std::max(tally_->most_open, ++tally_->open);
        units_ = shot_memory_units(clip);
        tally_->bytes_open += units_;
        tally_->most_bytes = std::max(tally_->most_bytes, tally_->bytes_open);
        for (int i = 0; i < yields_; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (fails_) throw DriverError("the screenshot failed");
        picture::Picture picture;
        picture.width = static_cast<std::uint32_t>(clip.width);
        picture.height = static_cast<std::uint32_t>(clip.height);
        picture.pixels.reset(static_cast<std::uint8_t*>(std::malloc(std::size_t{picture.width} * picture.height * 3)));
        std::memset(picture.pixels.get(), shade_, std::size_t{picture.width} * picture.height * 3);
        co_return picture::encode_base64(picture::encode_png(picture));
    }
    awaitable<void> set_viewport_size(ViewportSize size) override {
        viewport_ = size;
        co_return;
    }
    std::size_t units() const { return units_; }

private:
    int side_;
    std::uint8_t shade_;
    int yields_;
    bool fails_;
    std::shared_ptr<ShotTally> tally_;
    std::size_t units_ = 0;
};

// Pages cut together take their screenshots at once as far as the shot
// memory allows: small ones all together, large ones as many as fit in the
// budget (never more bytes held than the budget), the largest one alone,
// even though the first pages take longest; every page gets its own pieces,
// and a page whose screenshot fails gives its memory back and says why.
TEST_F(PoolTest, PagesCutTogetherShareTheShotMemoryAndKeepTheirOwnPieces) {
    struct Case {
        int side;       // of each of the page's two sections
        int pages;
        int most_open;  // screenshots held at once
    };
    // At 8 bytes a pixel of 64 MiB: 40x80 clips, all ten at once; 700x1400
    // (7.8 MB) eight at once; 1024x2048 (16 MiB) four; 2000x4000 (61 MiB)
    // alone.
    for (const Case c : {Case{40, 10, 10}, Case{700, 10, 8}, Case{1024, 6, 4}, Case{2000, 2, 1}}) {
        SCOPED_TRACE("side " + std::to_string(c.side));
        auto tally = std::make_shared<ShotTally>();
        const int failing = c.pages / 2;
        std::vector<std::shared_ptr<std::optional<CutShots>>> cuts;
        for (int i = 0; i < c.pages; ++i) {
            auto page = std::make_shared<OneShotPage>(c.side, static_cast<std::uint8_t>(20 * i), 40 - 4 * i,
                                                      i == failing, tally);
            auto task = [](std::shared_ptr<OneShotPage> p, std::shared_ptr<ShotTally> t) -> awaitable<CutShots> {
                std::vector<ElementPtr> children{std::make_shared<Element>(), std::make_shared<Element>()};
                CutShots cut = co_await take_cut_screenshots(p, std::make_shared<Element>(), children);
                --t->open;
                t->bytes_open -= p->units();
                co_return cut;
            };
            cuts.push_back(spawn(task(page, tally)));
        }
        for (int i = 0; i < 200 && !std::all_of(cuts.begin(), cuts.end(), [](auto& c) { return c->has_value(); });
             ++i)
            pump();
        EXPECT_EQ(tally->most_open, c.most_open);
        EXPECT_LE(tally->most_bytes, SHOT_MEMORY_BUDGET);
        for (int i = 0; i < c.pages; ++i) {
            SCOPED_TRACE("page " + std::to_string(i));
            ASSERT_TRUE(cuts[i]->has_value());
            const CutShots& cut = **cuts[i];
            if (i == failing) {
                EXPECT_FALSE(cut.shots);
                EXPECT_NE(cut.why_not.find("the screenshot failed"), std::string::npos) << cut.why_not;
                continue;
            }
            ASSERT_TRUE(cut.shots) << cut.why_not;
            ASSERT_EQ(cut.shots->size(), 2u);
            for (const auto& piece : *cut.shots) {
                const auto png = picture::decode_base64(piece);
                const picture::Picture p = picture::decode_picture(png);
                EXPECT_EQ(p.width, static_cast<std::uint32_t>(c.side));
                EXPECT_EQ(p.height, static_cast<std::uint32_t>(c.side));
                EXPECT_EQ(p.pixels.get()[0], 20 * i);
            }
        }
        EXPECT_EQ(shot_memory().held(), 0u);
    }
}

TEST(BrowserProfiles, LeftoversOfEndedRunsGoAndLiveOnesStay) {
    namespace fs = std::filesystem;
    const fs::path tmp = fs::temp_directory_path();
    const fs::path dead = tmp / "quillpost-browser-4194999-7";  // above any pid this system hands out
    const fs::path mine = tmp / ("quillpost-browser-" + std::to_string(platform::current_process_id()) + "-999");
    for (const auto& d : {dead, mine}) {
        fs::create_directories(d / "Default");
        std::ofstream(d / "Default" / "Cookies") << "x";
    }
    ProfileDir fresh;
    EXPECT_TRUE(fs::is_directory(fresh.path()));
    remove_stale_profiles();
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(fresh.path()));
    const fs::path fresh_path = fresh.path();
    fresh.remove();
    EXPECT_FALSE(fs::exists(fresh_path));
    fs::remove_all(mine);
}

// With a temporary folder whose profile paths are too long for the browser's
// sockets, its temporary files go to a short folder of its own, never loose
// into the temporary folder, and that folder goes with the profile (or, its
// run gone, with the stale profiles).
TEST(BrowserProfiles, ALongTemporaryPathGetsAShortFolderThatGoesWithTheProfile) {
    namespace fs = std::filesystem;
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before ? before : "";
    fs::path base = fs::temp_directory_path() / "qp_long_";
    while (base.native().size() < 40) base += "x";
    fs::create_directories(base);
    setenv("TMPDIR", base.c_str(), 1);
    {
        ProfileDir profile;
        const fs::path t = profile.temp_dir();
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.parent_path(), base);
        EXPECT_EQ(t.filename().string().rfind("qpt-" + std::to_string(platform::current_process_id()) + "-", 0), 0u) << t;
        EXPECT_LE(t.native().size() + sizeof("/org.chromium.Chromium.XXXXXX/SingletonSocket") - 1, 107u);
        EXPECT_TRUE(fs::is_directory(t));
        EXPECT_EQ(fs::status(t).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(profile.temp_dir(), t) << "one per profile";
        profile.remove();
        EXPECT_FALSE(fs::exists(t));
    }
    const fs::path dead = base / "qpt-4194999-abcdef";  // above any pid this system hands out
    fs::create_directories(dead / "org.chromium.Chromium.AbCdEf");
    remove_stale_profiles();
    EXPECT_FALSE(fs::exists(dead));
    if (before) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    fs::remove_all(base);
}

TEST(ViewportArithmetic, TallerChildrenGrowTheViewportNeverShrinkIt) {
    struct Case {
        ViewportSize current;
        Box box;
        std::optional<std::pair<int, int>> want;
    };
    const std::vector<Case> cases = {
        {{1920, 1080}, {0, 0, 1920, 2500}, std::pair{2120, 2700}},
        {{1920, 1080}, {0, 0, 800, 2500}, std::pair{1920, 2700}},
        {{1920, 1080}, {0, 0, 800, 2500.9}, std::pair{1920, 2700}},  // the fraction is dropped
        {{1920, 1080}, {0, 0, 3000, 1080}, std::nullopt},            // not taller: nothing
        {{2120, 2700}, {0, 0, 100, 300}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = enlarged_viewport(c.current, c.box);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.box.width << "x" << c.box.height;
        if (got) {
            EXPECT_EQ(got->width, c.want->first);
            EXPECT_EQ(got->height, c.want->second);
        }
    }
}

}  // namespace
}  // namespace qp::test
