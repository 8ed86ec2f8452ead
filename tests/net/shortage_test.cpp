// Shortages fail one request, never the server: a handler thread that cannot
// start, the shared budget of request bodies, bodies that arrive too slowly.
// A real server on a loopback port, in this process, with small limits.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/logCapture.h"
#include "net/httpServer.h"
#include "support/rawConnection.h"
#include "support/eventually.h"

namespace qp::net {
namespace {
using namespace std::chrono_literals;
using test::RawConn;

class ServerUnderShortage : public ::testing::Test {
protected:
    void start(const ServerLimits& limits) {
        server.set_limits(limits);
        server.set_thread_starter([this](std::function<void()> job) {
            if (failing_starts > 0) {
                --failing_starts;
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "线程创建失败（测试注入）");
            }
            std::thread(std::move(job)).detach();
        });
        server.route("POST", "/echo", [](const HttpRequest& r) { return json_response(200, {{"size", r.body.size()}}); });
        server.listen(0);
        serving = std::thread([this] { server.run(nullptr); });
        test::log_capture().clear();
    }
    void TearDown() override {
        server.stop();
        if (serving.joinable()) serving.join();
    }
    std::string head(std::size_t length, const std::string& extra = "") const {
        return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
               "\r\nContent-Type: application/json\r\n" +
               (length == std::string::npos ? std::string("Transfer-Encoding: chunked\r\n")
                                            : "Content-Length: " + std::to_string(length) + "\r\n") +
               extra + "\r\n";
    }
    // One whole request on a fresh connection; its answer's status.
    int post(const std::string& body) {
        RawConn c(server.port());
        c.send(head(body.size()) + body);
        const auto a = c.read_answer(5s);
        return a ? a->status : 0;
    }
    template <class F>
    static bool eventually(F f) {
        return test::eventually(f, 5s, 10ms);
    }

    HttpServer server;
    std::thread serving;
    std::atomic<int> failing_starts{0};
};

TEST_F(ServerUnderShortage, AHandlerThreadThatCannotStartFailsThatRequestOnly) {
    start({});
    failing_starts = 2;
    for (int i = 0; i < 2; ++i) {
        RawConn c(server.port());
        c.send(head(2) + "{}");
        const auto a = c.read_answer(5s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 503);
        EXPECT_EQ(a->json_body(), nlohmann::json({{"error", "服务繁忙，请稍后重试"}, {"code", "service_busy"}}));
    }
    const auto errors = test::messages_at("ERROR");
    ASSERT_EQ(errors.size(), 2u) << "one ERROR line per failed request";
    EXPECT_NE(errors[0].find("无法启动请求处理线程: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("POST /echo"), std::string::npos) << errors[0];
    EXPECT_EQ(post("{}"), 200) << "the server serves on";
    EXPECT_TRUE(eventually([&] { return server.buffered_bytes() == 0; })) << "every share given back";
}

TEST_F(ServerUnderShortage, BodiesShareOneBudget) {
    ServerLimits limits;
    limits.max_buffered_bytes = 1u << 20;
    start(limits);

    // Declared over the budget on its own: refused before a byte of it is read.
    RawConn big(server.port());
    big.send(head((1u << 20) + 1));
    auto a = big.read_answer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(a->json_body(), nlohmann::json({{"error", "服务繁忙，请稍后重试"}, {"code", "service_busy"}}));
    EXPECT_NE(a->head.find("Connection: close"), std::string::npos) << a->head;

    // Two that fit alone but not together: the second is refused while the
    // first is still arriving, and taken again once the first is done.
    const std::size_t part = 600u << 10;
    RawConn first(server.port());
    first.send(head(part) + std::string(1000, ' '));
    ASSERT_TRUE(eventually([&] { return server.buffered_bytes() == part; }));
    EXPECT_EQ(post(std::string(part, ' ')), 503);
    first.send(std::string(part - 1000, ' '));
    a = first.read_answer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    ASSERT_TRUE(eventually([&] { return server.buffered_bytes() == 0; }));
    EXPECT_EQ(post(std::string(part, ' ')), 200);

    // A chunked body takes its share as it arrives, and is cut once it passes.
    RawConn chunked(server.port());
    chunked.send(head(std::string::npos));
    const std::string chunk(64u << 10, 'x');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    for (int i = 0; i < 24; ++i)  // 1.5 MB
        if (!chunked.send(size_line + chunk + "\r\n")) break;
    a = chunked.read_answer(5s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
    EXPECT_TRUE(chunked.closed_by_peer(5s));
    EXPECT_EQ(server.buffered_bytes(), 0u) << "every share given back";
    EXPECT_EQ(post("{}"), 200);
}

TEST_F(ServerUnderShortage, ABodyThatArrivesTooSlowlyIsDropped) {
    ServerLimits limits;
    limits.slow_body_grace = 300ms;
    limits.min_body_bytes_per_second = 64 * 1024;
    start(limits);
    RawConn slow(server.port());
    slow.send(head(1u << 20) + "{");
    const auto t0 = std::chrono::steady_clock::now();
    const auto a = slow.read_answer(10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 408);
    EXPECT_EQ(a->json_body(), nlohmann::json({{"error", "请求体发送过慢，已断开"}, {"code", "body_too_slow"}}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(server.buffered_bytes(), 0u);
    // A body that keeps up with the floor is read to its end.
    RawConn steady(server.port());
    steady.send(head(200u << 10));
    for (int i = 0; i < 10; ++i) {
        steady.send(std::string(20u << 10, ' '));
        std::this_thread::sleep_for(60ms);
    }
    const auto b = steady.read_answer(5s);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 200);
}

}  // namespace
}  // namespace qp::net
