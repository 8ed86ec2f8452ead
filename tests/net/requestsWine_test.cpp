// Requests in a row and side by side against quillpost.exe under Wine: every
// one is answered. A thread started and ended per request used to hang the
// Windows build's threading runtime now and then (a new thread spinning on its
// first thread-local access), leaving a request unanswered for good.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {

TEST(RequestsUnderWine, RequestsInARowAndSideBySideAreAllAnswered) {
    WineSession session;
    WineService svc(session);
    struct Case {
        const char* body;
        const char* message;
    };
    // One logs only INFO; the other logs an ERROR, which also goes to the
    // (unreachable) log service on the request's thread.
    const Case cases[] = {{R"({"key":"noSuchAction"})", "不支持的操作: noSuchAction"},
                          {R"({"key":)", "无效的JSON格式"}};
    constexpr int clients = 4, per_client = 50;
    std::atomic<int> answered{0};
    std::vector<std::string> wrong;
    std::mutex wrong_mu;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < per_client; ++i) {
                const Case& k = cases[(c + i) % 2];
                std::string failure;
                try {
                    const auto a = svc.post_json("/press", k.body);
                    if (a.status == 400 && a.body.find(k.message) != std::string::npos) {
                        ++answered;
                        continue;
                    }
                    failure = std::to_string(a.status) + " " + a.body;
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                std::lock_guard lk(wrong_mu);
                wrong.push_back(failure);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), clients * per_client);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << (wrong.empty() ? "" : wrong.front());
    EXPECT_EQ(svc.get("/health").status, 200);
}

}  // namespace
}  // namespace qp::wine
