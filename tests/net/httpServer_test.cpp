// The HTTP server's limits and answers on the wire, and the queue in front of
// the desktop, against the real binary on the simulated desktop. Requests are
// written byte by byte on raw sockets where the test needs to see exactly
// what arrives when.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/rawConnection.h"
#include "support/serviceProcess.h"
#include "support/eventually.h"

namespace qp::test {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kBodyLimit = 64u * 1024 * 1024;

std::string post_head(unsigned short port, const std::string& path, std::size_t length,
                      const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
           "\r\n";
}

std::size_t count_in_log(const ServiceProcess& s, const std::string& needle) {
    const std::string text = s.log_text();
    std::size_t n = 0;
    for (std::size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
    return n;
}

template <class F>
bool eventually(F f, std::chrono::seconds within = 30s) {
    return test::eventually(f, within, 20ms);
}

ServiceProcess& shared_service() {
    static ServiceProcess s;
    return s;
}

// Requests the server refuses from what it can read of them: each gets a JSON
// answer with its status before the close, never a bare close.
TEST(HttpLimits, RefusedRequestsGetAJsonAnswerAndTheRightConnectionEnd) {
    auto& s = shared_service();
    const unsigned short port = s.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string body_after;  // sent after the answer was read (a body the server did not ask for)
        int status;
        std::string error;
        std::string code;
        bool closed;
    };
    const Case cases[] = {
        {"declared body over the limit", post_head(port, "/press", kBodyLimit + 1), "", 413,
         "请求体过大，上限为64MB", "body_too_large", true},
        {"headers over the limit", "GET /health HTTP/1.1\r\n" + host + "X-Pad: " + std::string(70000, 'a') + "\r\n\r\n",
         "", 431, "请求头过大", "headers_too_large", true},
        {"not HTTP", "HELLO THERE\r\n\r\n", "", 400, "无法解析的HTTP请求", "bad_request", true},
        {"bad content length", "POST /press HTTP/1.1\r\n" + host + "Content-Length: 12x\r\n\r\n", "", 400,
         "无法解析的HTTP请求", "bad_request", true},
        {"bad chunk", "POST /press HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "", 400,
         "无法解析的HTTP请求", "bad_request", true},
        // Answered from the headers alone: the body is never read, so the
        // connection cannot be used on.
        {"foreign host with a body", "POST /press HTTP/1.1\r\nHost: evil.test\r\nContent-Length: 2\r\n\r\n", "{}",
         403, "禁止访问: 只接受发往本机地址的请求", "host_denied", true},
        {"unknown path with a body", post_head(port, "/nope", 2), "{}", 404, "请求的路径不存在: /nope", "not_found", true},
        // No route speaks WebSocket, whatever the path.
        {"WebSocket upgrade of an action route",
         "GET /callQyWx HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "", 400,
         "不支持 WebSocket 连接", "bad_request", true},
        {"WebSocket upgrade of a page, spelled otherwise",
         "GET / HTTP/1.1\r\n" + host + "Upgrade: WebSocket, h2c\r\nConnection: keep-alive, Upgrade\r\n\r\n", "",
         400, "不支持 WebSocket 连接", "bad_request", true},
        {"WebSocket upgrade of an unknown path", "GET /ws HTTP/1.1\r\n" + host + "Upgrade: websocket\r\n\r\n", "",
         400, "不支持 WebSocket 连接", "bad_request", true},
        // Without a body the connection stays usable.
        {"unknown path", "GET /nope HTTP/1.1\r\n" + host + "\r\n", "", 404, "请求的路径不存在: /nope", "not_found", false},
        {"wrong method", "PUT /health HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", "", 405,
         "不支持的请求方法: PUT", "method_not_allowed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConn conn(port);
        ASSERT_TRUE(conn.send(c.request));
        const auto a = conn.read_answer();
        ASSERT_TRUE(a) << "closed without an answer";
        EXPECT_EQ(a->status, c.status) << a->head;
        EXPECT_EQ(a->json_body(), json({{"error", c.error}, {"code", c.code}})) << a->body;
        if (!c.body_after.empty()) conn.send(c.body_after);
        if (c.closed) {
            EXPECT_TRUE(conn.closed_by_peer());
        } else {
            ASSERT_TRUE(conn.send("GET /health HTTP/1.1\r\n" + host + "\r\n"));
            const auto next = conn.read_answer();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->status, 200);
        }
    }
    EXPECT_EQ(s.get("/health").status, 200);
}

// A body sent without a declared length is counted as it arrives.
TEST(HttpLimits, AChunkedBodyPastTheLimitIsRefusedWhileItArrives) {
    auto& s = shared_service();
    RawConn conn(s.port());
    ASSERT_TRUE(conn.send("POST /press HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";  // 1 MB each
    for (int i = 0; i < 65; ++i)
        if (!conn.send(chunk)) break;  // the server may stop taking data once it has refused
    const auto a = conn.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->json_body(), json({{"error", "请求体过大，上限为64MB"}, {"code", "body_too_large"}}));
    EXPECT_TRUE(conn.closed_by_peer());
}

// A body of exactly the limit is read and handled.
TEST(HttpLimits, ABodyOfExactlyTheLimitIsHandled) {
    auto& s = shared_service();
    std::string body = R"({"key":"noSuchAction","pad":")";
    const std::string tail = "\"}";
    body += std::string(kBodyLimit - body.size() - tail.size(), 'A') + tail;
    ASSERT_EQ(body.size(), kBodyLimit);
    const auto a = s.post_json("/press", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json(), json({{"error", "不支持的操作: noSuchAction"}, {"code", "unknown_action"}}));
}

std::string nested_arrays(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Nesting is refused while parsing, on every route that reads JSON, and the
// service serves on; up to the limit a document is handled (and logged) as
// before.
TEST(HttpLimits, DeepJsonIsRefusedAndTheServiceServesOn) {
    auto& s = shared_service();
    const std::string long_text(300, 'Z');
    struct Case {
        const char* name;
        const char* path;
        std::string body;
        int status;
        std::string error;
        std::string code = "invalid_json";
    };
    const Case cases[] = {
        {"press: 35000 brackets", "/press", std::string(35000, '['), 400, "无效的JSON格式"},
        {"press: 65 levels", "/press", R"({"key":"sendText","d":)" + nested_arrays(64) + "}", 400, "无效的JSON格式"},
        {"press: 64 levels", "/press", R"({"key":"deepAction","d":)" + nested_arrays(63, "\"" + long_text + "\"") + "}",
         400, "不支持的操作: deepAction", "unknown_action"},
        {"update: 65 levels", "/update", R"({"url":)" + nested_arrays(64) + "}", 400, "无效的JSON格式"},
        {"update: 100000 levels", "/update", nested_arrays(100000), 400, "无效的JSON格式"},
        {"sim: 65 levels", "/sim/scene", nested_arrays(65), 400, "无效的JSON格式"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = s.post_json(c.path, c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.json(), json({{"error", c.error}, {"code", c.code}}));
    }
    EXPECT_TRUE(s.wait_for_log("ERROR - JSON解析错误: JSON嵌套超过64层"));
    // The deepest text was shortened in the request's log line.
    EXPECT_TRUE(s.wait_for_log("\"" + std::string(64, 'Z') + "...(共300字符)\"" + std::string(63, ']')));
    EXPECT_EQ(s.get("/health").status, 200);
}

// Expect: 100-continue is answered before the body is sent; when the headers
// already decide the answer, that answer comes instead and the body is not
// waited for.
TEST(HttpExpectContinue, TheInterimAnswerComesBeforeTheBody) {
    auto& s = shared_service();
    const std::string body = R"({"key":"noSuchAction"})";
    {
        RawConn conn(s.port());
        ASSERT_TRUE(conn.send(post_head(s.port(), "/press", body.size(), "Expect: 100-continue\r\n")));
        const auto interim = conn.read_answer();  // the body has not been sent yet
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->head.substr(0, 25), "HTTP/1.1 100 Continue\r\n") << interim->head;
        ASSERT_TRUE(conn.send(body));
        const auto final_answer = conn.read_answer();
        ASSERT_TRUE(final_answer);
        EXPECT_EQ(final_answer->status, 400);
        EXPECT_EQ(final_answer->json_body(), json({{"error", "不支持的操作: noSuchAction"}, {"code", "unknown_action"}}));
    }
    struct Case {
        const char* name;
        std::string head;
        int status;
    };
    const Case decided[] = {
        {"too large", post_head(s.port(), "/press", kBodyLimit + 1, "Expect: 100-continue\r\n"), 413},
        {"foreign host", "POST /press HTTP/1.1\r\nHost: evil.test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
         403},
        {"unknown path", post_head(s.port(), "/nope", 5, "Expect: 100-continue\r\n"), 404},
    };
    for (const auto& c : decided) {
        SCOPED_TRACE(c.name);
        RawConn conn(s.port());
        ASSERT_TRUE(conn.send(c.head));
        const auto a = conn.read_answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status) << a->head;
        EXPECT_TRUE(a->json_body().contains("error"));
        EXPECT_TRUE(conn.closed_by_peer());
    }
}

// Sends queued behind a long one wait without holding a handler: more of
// them than there are handlers are all taken (none refused) while cheap
// routes still answer; the ones whose callers hang up are dropped before
// anything is typed, the one whose caller stays is sent.
TEST(DesktopQueue, CallersThatLeaveAreDroppedAndWaitingSendsHoldNoHandler) {
    ServiceOptions opts;
    opts.env["QUILLPOST_SIM_SCENE"] = R"({"op_latency_ms": 1500})";  // about ten seconds for one send
    ServiceProcess s(opts);
    std::optional<HttpAnswer> first;
    std::thread holder([&] { first = s.post_json("/press", R"({"key":"sendText","text":"first"})"); });
    ASSERT_TRUE(eventually([&] { return count_in_log(s, "press 入参：") == 1; }));

    constexpr int queued = 40;  // more than there are handler slots
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < queued; ++i) {
        const std::string body = json({{"key", "sendText"}, {"text", "queued " + std::to_string(i)}}).dump();
        conns.push_back(std::make_unique<RawConn>(s.port()));
        ASSERT_TRUE(conns.back()->send(post_head(s.port(), "/press", body.size()) + body));
    }
    ASSERT_TRUE(eventually([&] { return count_in_log(s, "press 入参：") == 1 + queued; }));
    std::optional<HttpAnswer> stays;
    std::thread stayer([&] { stays = s.post_json("/press", R"({"key":"sendText","text":"one more"})"); });
    ASSERT_TRUE(eventually([&] { return count_in_log(s, "press 入参：") == 2 + queued; }));
    EXPECT_EQ(s.get("/health").status, 200);
    EXPECT_EQ(s.get("/api/info").status, 200);
    EXPECT_EQ(s.post_json("/press", R"({"key":"noSuchAction"})").status, 400) << "handlers are free";
    EXPECT_EQ(count_in_log(s, "同时处理的请求已达上限"), 0);

    for (auto& c : conns) c->close();
    EXPECT_TRUE(eventually([&] { return count_in_log(s, "INFO - 调用方已断开，取消发送") == queued; }));

    holder.join();
    stayer.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200) << first->body;
    ASSERT_TRUE(stays);
    EXPECT_EQ(stays->status, 200) << stays->body;
    const auto chat = s.get("/sim/chat").json();
    ASSERT_EQ(chat["messages"].size(), 2u) << chat;
    EXPECT_EQ(chat["messages"][0][0]["text"], "first") << chat;
    EXPECT_EQ(chat["messages"][1][0]["text"], "one more") << chat;
}

// Callers that send their body a byte at a time hold connections, never
// handler slots: with more of them than there are slots, a local send still
// runs, and each slow caller is answered once its body is complete.
TEST(HttpLimits, SlowBodiesTakeNoHandlerSlot) {
    ServiceProcess& s = shared_service();
    const std::string body = R"({"key":"noSuchAction"})";
    constexpr int slow = 40;
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < slow; ++i) {
        conns.push_back(std::make_unique<RawConn>(s.port()));
        ASSERT_TRUE(conns.back()->send(post_head(s.port(), "/press", body.size()) + body.substr(0, 1)));
    }
    const auto local = s.post_json("/press", R"({"key":"sendText","text":"本地程序的消息"})");
    EXPECT_EQ(local.status, 200) << local.body;
    for (auto& c : conns) {
        ASSERT_TRUE(c->send(body.substr(1)));
        const auto a = c->read_answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 400) << a->body;
    }
}

// An action that could not get the desktop within the waiting limit is not
// run; the caller is told the desktop is busy.
TEST(DesktopQueue, AnActionThatWaitedTooLongIsNotRun) {
    ServiceOptions opts;
    opts.env["QUILLPOST_SIM_SCENE"] = R"({"op_latency_ms": 800})";
    opts.env["QUILLPOST_DESKTOP_WAIT_MS"] = "300";
    ServiceProcess s(opts);
    std::optional<HttpAnswer> first;
    std::thread holder([&] { first = s.post_json("/press", R"({"key":"sendText","text":"first"})"); });
    ASSERT_TRUE(eventually([&] { return count_in_log(s, "press 入参：") == 1; }));
    const auto queued_send = s.post_json("/press", R"({"key":"sendText","text":"late"})");
    const auto queued_activation = s.get("/callQyWx");
    for (const auto* a : {&queued_send, &queued_activation}) {
        EXPECT_EQ(a->status, 503) << a->body;
        EXPECT_EQ(a->json(), json({{"error", "桌面忙，请稍后重试"}, {"code", "desktop_busy"}}));
    }
    EXPECT_TRUE(s.wait_for_log("WARNING - 等待桌面超过"));
    holder.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    const auto chat = s.get("/sim/chat").json();
    ASSERT_EQ(chat["messages"].size(), 1u) << chat;
    EXPECT_EQ(chat["messages"][0][0]["text"], "first");
}


// 48 callers that each stop one byte short of a 60 MB body: the bodies share
// one budget (256 MB), so the service holds at most that much of them, the
// callers past it are refused at once, and a local send still goes through.
TEST(HttpLimits, StalledLargeBodiesShareOneBudget) {
    ServiceProcess s;
    constexpr std::size_t kBody = 60u << 20;
    constexpr int kCallers = 48;
    const std::string filler(1u << 20, ' ');
    std::vector<std::unique_ptr<RawConn>> conns;
    int refused = 0, stalled = 0;
    for (int i = 0; i < kCallers; ++i) {
        auto c = std::make_unique<RawConn>(s.port());
        ASSERT_TRUE(c->send(post_head(s.port(), "/press", kBody)));
        // Refused on its headers, or taken: then all of the body but its last byte.
        if (const auto a = c->read_answer(300ms); a) {
            EXPECT_EQ(a->status, 503) << a->body;
            EXPECT_EQ(a->json_body(), json({{"error", "服务繁忙，请稍后重试"}, {"code", "service_busy"}}));
            ++refused;
            continue;
        }
        ++stalled;
        for (std::size_t sent = 0; sent < kBody - 1; sent += filler.size())
            ASSERT_TRUE(c->send(std::string_view(filler).substr(0, std::min(filler.size(), kBody - 1 - sent))));
        conns.push_back(std::move(c));
    }
    EXPECT_EQ(stalled, 4) << "as many as fit in 256 MB";
    EXPECT_EQ(refused, kCallers - 4);
    const auto local = s.post_json("/press", R"({"key":"sendText","text":"本地程序的消息"})");
    EXPECT_EQ(local.status, 200) << local.body;
    std::ifstream status("/proc/" + std::to_string(s.service_pid()) + "/status");
    long rss_kb = -1;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::stol(line.substr(6));
    EXPECT_GT(rss_kb, 0);
    RecordProperty("service_rss_kb", static_cast<int>(rss_kb));
    EXPECT_LT(rss_kb, (256 + 64) * 1024) << "resident memory in KB with the stalled bodies held";
}

}  // namespace
}  // namespace qp::test
