// The HTTP client and its session against real servers on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "net/httpSession.h"
#include "net/selfAddress.h"
#include "platform/sleeper.h"
#include "support/localHttpServer.h"
#include "support/serviceProcess.h"

namespace qp::net {
namespace {
using namespace std::chrono_literals;
using test::LocalHttpServer;
using test::Reply;

RetryPolicy download_policy() {
    RetryPolicy p;
    p.total = 3;
    p.backoff_factor = 0.5;
    p.status_forcelist = {429, 500, 502, 503, 504};
    p.allowed_methods = {"GET"};
    return p;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { platform::set_fast_sleep(true); }
    LocalHttpServer server;
};

TEST_F(HttpClientTest, GetSendsHeadersAndQueryAndReadsBodyAndHeaders) {
    server.on("/a", [](const test::SeenRequest&) {
        Reply r = Reply::text("héllo 你好", "Text/Plain; charset=utf-8");
        r.headers.emplace_back("X-Extra", "1");
        return r;
    });
    HttpSession s;
    s.set_header("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
    const ClientResponse r = s.get(server.url("/a"), {{"q", "a b&c"}, {"名", "值"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "héllo 你好");
    EXPECT_EQ(r.headers.at("content-type"), "Text/Plain; charset=utf-8");
    EXPECT_EQ(r.headers.at("x-extra"), "1");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/a?q=a+b%26c&%E5%90%8D=%E5%80%BC");
    EXPECT_EQ(seen[0].headers.at("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
}

TEST_F(HttpClientTest, ChunkedBodyIsStreamedToTheSinkPieceByPiece) {
    Reply r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.chunks = {"first-", "second-", "third"};
    r.chunk_gap = 150ms;
    server.on("/stream", [r](const test::SeenRequest&) { return r; });
    HttpSession s;
    std::vector<std::string> pieces;
    const ClientResponse resp = s.get(server.url("/stream"), {}, {}, [&](std::string_view c) {
        pieces.emplace_back(c);
        return true;
    });
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body.empty()) << "a streamed body is not kept";
    std::string whole;
    for (const auto& p : pieces) whole += p;
    EXPECT_EQ(whole, "first-second-third");
    EXPECT_GE(pieces.size(), 2u) << "pieces arrive as they are sent, not at the end";
}

TEST_F(HttpClientTest, SinkCanStopReadingEarly) {
    Reply r;
    r.chunks = {"one", "two", "three"};
    r.chunk_gap = 100ms;
    server.on("/stream", [r](const test::SeenRequest&) { return r; });
    HttpSession s;
    int calls = 0;
    EXPECT_NO_THROW(s.get(server.url("/stream"), {}, {}, [&](std::string_view) { return ++calls < 1; }));
    EXPECT_EQ(calls, 1);
}

TEST_F(HttpClientTest, RedirectsAreFollowed) {
    server.on("/old", [this](const test::SeenRequest&) {
        Reply r;
        r.status = 302;
        r.headers.emplace_back("Location", server.url("/new"));
        return r;
    });
    server.on("/new", [](const test::SeenRequest&) { return Reply::text("moved here"); });
    HttpSession s;
    const ClientResponse r = s.get(server.url("/old"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "moved here");
}

struct RetryCase {
    const char* name;
    std::vector<int> statuses;  // what the server answers, in order (last one repeats)
    std::string method;
    int expected_hits;
    int expected_status;  // 0: the send throws HttpRetryError
    std::chrono::milliseconds expected_pauses;
};

class RetryTable : public HttpClientTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTable, FollowsThePolicy) {
    const RetryCase& c = GetParam();
    std::vector<Reply> replies;
    for (int st : c.statuses) replies.push_back(Reply::text("status " + std::to_string(st), "text/plain", st));
    server.on_sequence("/r", replies);
    HttpSession s;
    s.mount_retries(download_policy());
    const auto before = platform::paused_total();
    ClientRequest req;
    req.method = c.method;
    req.url = server.url("/r");
    if (c.expected_status == 0) {
        EXPECT_THROW(s.send(req), HttpRetryError);
    } else {
        const ClientResponse r = s.send(req);
        EXPECT_EQ(r.status, c.expected_status);
        EXPECT_EQ(r.body, "status " + std::to_string(c.expected_status)) << "the final answer's body is kept";
    }
    EXPECT_EQ(server.hits("/r"), c.expected_hits);
    EXPECT_EQ(platform::paused_total() - before, c.expected_pauses);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RetryTable,
    ::testing::Values(
        RetryCase{"NotFoundIsNotRetried", {404}, "GET", 1, 404, 0ms},
        RetryCase{"Twice503ThenOk", {503, 503, 200}, "GET", 3, 200, 1000ms},
        RetryCase{"Each429And5xxIsRetried", {429, 500, 502, 200}, "GET", 4, 200, 3000ms},
        RetryCase{"RetriesUsedUp", {503}, "GET", 4, 0, 3000ms},
        RetryCase{"PostIsNeverRetried", {503, 200}, "POST", 1, 503, 0ms},
        RetryCase{"OtherServerErrorsAreNot", {501, 200}, "GET", 1, 501, 0ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, ServerThatNeverAnswersFailsAfterTheReadTimeoutAndIsRetried) {
    Reply hang;
    hang.hang = true;
    server.on("/hang", [hang](const test::SeenRequest&) { return hang; });
    HttpSession s;
    RetryPolicy p = download_policy();
    p.total = 1;
    s.mount_retries(p);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(s.get(server.url("/hang"), {}, Timeouts{2000ms, 1000ms}), HttpReadError);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(server.hits("/hang"), 2);
    EXPECT_GE(took, 2000ms);
    EXPECT_LT(took, 8000ms);
}

TEST_F(HttpClientTest, SlowButSteadyBodyIsNotAReadTimeout) {
    Reply r;
    r.chunks = {"a", "b", "c", "d"};
    r.chunk_gap = 600ms;  // 2.4 s in all, never 1 s of silence
    server.on("/slow", [r](const test::SeenRequest&) { return r; });
    HttpSession s;
    const ClientResponse resp = s.get(server.url("/slow"), {}, Timeouts{2000ms, 1500ms});
    EXPECT_EQ(resp.body, "abcd");
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectError) {
    const unsigned short closed = test::free_port();
    HttpSession s;
    EXPECT_THROW(s.get("http://127.0.0.1:" + std::to_string(closed) + "/x"), HttpConnectError);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
    HttpSession s;
    for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url", "5"}) {
        EXPECT_THROW(s.get(url), HttpClientError) << url;
    }
}

TEST_F(HttpClientTest, PostJsonSendsTheBody) {
    server.on("/log", [](const test::SeenRequest& r) { return Reply::text(r.body, "application/json"); });
    HttpSession s;
    const ClientResponse r = s.post_json(server.url("/log"), {{"a", "中文"}});
    EXPECT_EQ(r.body, R"({"a":"中文"})");
    EXPECT_EQ(server.requests().at(0).headers.at("content-type"), "application/json");
}

// A server standing in for the service: its port is the one no request may
// reach on this machine, directly or through a redirect.
class SelfAddressTest : public HttpClientTest {
protected:
    void SetUp() override {
        HttpClientTest::SetUp();
        runtime_.set(own_port_slot(), service.port());
        server.on("/ok", [](const test::SeenRequest&) { return Reply::text("fine"); });
        server.on("/hop", [this](const test::SeenRequest& r) {
            Reply rep;
            rep.status = 302;
            rep.headers.emplace_back("Location", r.target.substr(r.target.find('=') + 1));
            return rep;
        });
    }
    std::string own(const std::string& host) const { return "http://" + host + ":" + std::to_string(service.port()) + "/api/sends"; }
    LocalHttpServer service;
    platform::ScopedRuntime runtime_;
};

TEST_F(SelfAddressTest, RefusedBeforeConnectingDirectlyAndAfterEveryRedirect) {
    struct Case {
        const char* name;
        std::string url;
        bool refused;
    };
    const Case cases[] = {
        {"IPv4 loopback", own("127.0.0.1"), true},
        {"another address of 127/8", own("127.0.0.2"), true},
        {"the name localhost", own("localhost"), true},
        {"IPv6 loopback", own("[::1]"), true},
        {"IPv4-mapped loopback", own("[::ffff:127.0.0.1]"), true},
        {"the unspecified address", own("0.0.0.0"), true},
        {"redirected there", server.url("/hop?to=" + own("127.0.0.1")), true},
        {"redirected there by name", server.url("/hop?to=" + own("localhost")), true},
        {"two redirects, then there", server.url("/hop?to=" + server.url("/hop?to=" + own("127.0.0.1"))), true},
        {"another port of the same host", server.url("/ok"), false},
        {"redirected to another port", server.url("/hop?to=" + server.url("/ok")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpSession s;
        s.mount_retries(download_policy());
        if (c.refused) {
            try {
                s.get(c.url);
                ADD_FAILURE() << "fetched " << c.url;
            } catch (const HttpSelfAddressError& e) {
                EXPECT_STREQ(e.what(), "不能下载本服务自身的地址");
            }
            EXPECT_EQ(s.last_retries(), 0) << "a refusal is not tried again";
        } else {
            EXPECT_EQ(s.get(c.url).body, "fine");
        }
        EXPECT_EQ(service.connections(), 0) << "nothing ever connected to the service's port";
    }
}

TEST(SelfAddress, LocalAddressesAndNames) {
    for (const char* ip : {"127.0.0.1", "127.255.3.4", "::1", "[::1]", "::ffff:127.0.0.9", "0.0.0.0", "::"})
        EXPECT_TRUE(is_local_host_address(ip)) << ip;
    for (const char* ip : {"10.0.0.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "192.168.1.1", "fe80::1%1", "", "x"})
        EXPECT_FALSE(is_local_host_address(ip)) << ip;
    for (const char* host : {"localhost", "LocalHost", "localhost.", "app.localhost", "127.0.0.1", "[::1]"})
        EXPECT_TRUE(is_local_host_name(host)) << host;
    for (const char* host : {"localhost.example.com", "mylocalhost", "example.com", "10.1.2.3"})
        EXPECT_FALSE(is_local_host_name(host)) << host;
}

TEST(RaiseForStatus, FourHundredAndAboveFail) {
    for (int st : {200, 204, 301, 399}) EXPECT_NO_THROW(raise_for_status(ClientResponse{st, {}, {}}, "u"));
    for (int st : {400, 404, 500, 503}) {
        try {
            raise_for_status(ClientResponse{st, {}, {}}, "http://x/y");
            ADD_FAILURE() << st;
        } catch (const HttpStatusError& e) {
            EXPECT_EQ(e.status, st);
            EXPECT_NE(std::string(e.what()).find("http://x/y"), std::string::npos);
        }
    }
}

TEST(RetryBackoff, NoneBeforeTheFirstRetryThenDoubling) {
    const RetryPolicy p = download_policy();
    EXPECT_EQ(p.backoff(1), 0ms);
    EXPECT_EQ(p.backoff(2), 1000ms);
    EXPECT_EQ(p.backoff(3), 2000ms);
}

}  // namespace
}  // namespace qp::net
