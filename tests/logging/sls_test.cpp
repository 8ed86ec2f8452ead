// The remote ERROR handler: what it sends, when, and that it never holds up
// or breaks the logging thread beyond its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "logging/aliyunSls.h"
#include "logging/logConfig.h"
#include "support/logCapture.h"

namespace qp::logging {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

struct Sent {
    std::string url, body;
    std::chrono::milliseconds timeout;
};

struct Recorder {
    std::mutex mu;
    std::vector<Sent> sent;
    SlsPost post() {
        return [this](const std::string& url, const std::string& body, std::chrono::milliseconds t) {
            std::lock_guard lk(mu);
            sent.push_back({url, body, t});
        };
    }
    std::vector<Sent> all() {
        std::lock_guard lk(mu);
        return sent;
    }
};

SlsHostFacts facts() { return {"DESK-01", "10.1.2.3", "00000", ""}; }

std::vector<std::string> keys(const ojson& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

TEST(AliyunSLSHandler, BodyFieldsInOrder) {
    Recorder rec;
    auto sink = std::make_shared<AliyunSLSHandler>("http://127.0.0.1:1", SLS_PROJECT, SLS_LOGSTORE, rec.post(), facts());
    spdlog::logger lg("logConfig", sink);
    lg.error("检查更新失败: timeout");
    lg.critical("致命");
    ASSERT_TRUE(sink->wait_until_sent(5s));
    const auto sent = rec.all();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].url, "http://127.0.0.1:1/logstores/varnel-insured-rpa/track?APIVersion=0.6.0");
    EXPECT_EQ(sent[0].timeout, 3000ms);
    const ojson body = ojson::parse(sent[0].body);
    EXPECT_EQ(keys(body), (std::vector<std::string>{"__source__", "__topic__", "__logs__"}));
    EXPECT_EQ(body["__source__"], "varnel-client-rpa");
    EXPECT_EQ(body["__topic__"], "varnel-client-rpa");
    ASSERT_EQ(body["__logs__"].size(), 1u);
    const ojson& e = body["__logs__"][0];
    EXPECT_EQ(keys(e), (std::vector<std::string>{"level", "machine", "operator", "partnerId", "reply", "req", "time",
                                                 "tracerId", "err", "ip", "clientId"}));
    EXPECT_EQ(e, ojson::parse(R"({"level": "error", "machine": "DESK-01", "operator": "Quillpost",
        "partnerId": "00000", "reply": "检查更新失败: timeout", "req": "", "time": "0", "tracerId": "",
        "err": "", "ip": "10.1.2.3", "clientId": ""})"));
    EXPECT_EQ(ojson::parse(sent[1].body)["__logs__"][0]["level"], "critical");
}

TEST(AliyunSLSHandler, EndpointWithoutSchemeIsHttps) {
    Recorder rec;
    AliyunSLSHandler h(DEFAULT_SLS_ENDPOINT, SLS_PROJECT, SLS_LOGSTORE, rec.post(), facts());
    EXPECT_EQ(h.request_url(),
              std::string("https://") + DEFAULT_SLS_ENDPOINT + "/logstores/varnel-insured-rpa/track?APIVersion=0.6.0");
    EXPECT_EQ(h.project(), "varnel-saas-new");
}

TEST(AliyunSLSHandler, HostFactsFromTheEnvironmentFixedAtConstruction) {
    unsetenv("VARNEL_PARTNER_ID");
    unsetenv("VARNEL_CLIENT_ID");
    SlsHostFacts d = read_sls_host_facts();
    EXPECT_FALSE(d.machine.empty());
    EXPECT_EQ(d.partner_id, "00000");
    EXPECT_EQ(d.client_id, "");
    EXPECT_EQ(std::count(d.ip.begin(), d.ip.end(), '.'), 3) << d.ip;

    setenv("VARNEL_PARTNER_ID", "P-77", 1);
    setenv("VARNEL_CLIENT_ID", "C-9", 1);
    Recorder rec;
    auto sink = std::make_shared<AliyunSLSHandler>("http://127.0.0.1:1", SLS_PROJECT, SLS_LOGSTORE, rec.post());
    setenv("VARNEL_PARTNER_ID", "changed later", 1);  // read once, at construction
    spdlog::logger lg("logConfig", sink);
    lg.error("x");
    ASSERT_TRUE(sink->wait_until_sent(5s));
    unsetenv("VARNEL_PARTNER_ID");
    unsetenv("VARNEL_CLIENT_ID");
    const ojson e = ojson::parse(rec.all().at(0).body)["__logs__"][0];
    EXPECT_EQ(e["partnerId"], "P-77");
    EXPECT_EQ(e["clientId"], "C-9");
    EXPECT_EQ(e["machine"], d.machine);
}

TEST(AliyunSLSHandler, UnicodeHostFactsFromTheGivenSourcesReachTheEntryWhole) {
    SlsHostSources src;
    src.host_name = [] { return std::string("财务部-电脑"); };
    std::string resolved;
    src.ipv4_of = [&](const std::string& name) {
        resolved = name;
        return std::string();  // does not resolve
    };
    src.env = [](const char* name, const std::string& fallback) {
        return std::string(name) == "VARNEL_CLIENT_ID" ? std::string("客户-7") : fallback;
    };
    const SlsHostFacts f = read_sls_host_facts(src);
    EXPECT_EQ(resolved, "财务部-电脑");
    EXPECT_EQ(f.ip, "127.0.0.1");
    EXPECT_EQ(f.partner_id, "00000");
    Recorder rec;
    auto sink = std::make_shared<AliyunSLSHandler>("http://127.0.0.1:1", SLS_PROJECT, SLS_LOGSTORE, rec.post(), f);
    spdlog::logger lg("logConfig", sink);
    lg.error("x");
    ASSERT_TRUE(sink->wait_until_sent(5s));
    const ojson e = ojson::parse(rec.all().at(0).body)["__logs__"][0];
    EXPECT_EQ(e["machine"], "财务部-电脑");
    EXPECT_EQ(e["clientId"], "客户-7");

    src.host_name = []() -> std::string { throw std::runtime_error("no name"); };
    EXPECT_THROW(read_sls_host_facts(src), std::runtime_error);
}

// Through the real log set-up: only ERROR and above, the trace in "reply",
// file and console first, and a failing send never reaches the caller.
class SlsThroughLogSetup : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("qp_sls_test_" + std::to_string(::getpid()));
    Recorder rec;
    std::function<void()> during_post;
    std::shared_ptr<AliyunSLSHandler> handler;
    void SetUp() override {
        fs::remove_all(dir);
        LogSetup s;
        s.exe_dir = dir;
        s.console = false;
        s.make_remote = [this] {
            handler = std::make_shared<AliyunSLSHandler>(
                "http://127.0.0.1:1", SLS_PROJECT, SLS_LOGSTORE,
                [this](const std::string& u, const std::string& b, std::chrono::milliseconds t) {
                    if (during_post) during_post();
                    rec.post()(u, b, t);
                },
                facts());
            return handler;
        };
        setup_logger(s);
    }
    void settle() { ASSERT_TRUE(handler->wait_until_sent(10s)); }
    std::string log_text() { return qp::test::log_file_text(); }
    void TearDown() override {
        LogSetup plain;
        plain.exe_dir = dir;
        plain.console = false;
        setup_logger(plain);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST_F(SlsThroughLogSetup, OnlyErrorsAreSentWithTheirTrace) {
    log::info("程序正式启动");
    log::warning("更新接口未返回下载地址");
    settle();
    EXPECT_TRUE(rec.all().empty());
    std::runtime_error boom("页面加载超时");
    log::error_with_trace("截图失败: 页面加载超时", stack_text(boom, "capture_sections"));
    settle();
    const auto sent = rec.all();
    ASSERT_EQ(sent.size(), 1u);
    const std::string reply = ojson::parse(sent[0].body)["__logs__"][0]["reply"];
    EXPECT_EQ(reply, "截图失败: 页面加载超时\n" + stack_text(boom, "capture_sections"));
    EXPECT_NE(reply.find("\nTraceback (most recent call last):\n"), std::string::npos);
}

TEST_F(SlsThroughLogSetup, FailedSendIsDroppedSilently) {
    during_post = [] { throw std::runtime_error("connection refused"); };
    EXPECT_NO_THROW(log::error("检查更新失败: x"));
    settle();
    during_post = {};
    log::error("第二条");
    settle();
    ASSERT_EQ(rec.all().size(), 1u);
    const std::string text = log_text();
    EXPECT_NE(text.find("ERROR - 检查更新失败: x"), std::string::npos);  // the file has it
    EXPECT_EQ(text.find("connection refused"), std::string::npos);     // nothing logged about it
}

TEST_F(SlsThroughLogSetup, AnErrorLoggedWhileSendingDoesNotSendAgainOrHang) {
    during_post = [] { log::error("HTTP client: connection reset"); };
    log::error("原始错误");
    settle();
    std::this_thread::sleep_for(20ms);
    settle();
    ASSERT_EQ(rec.all().size(), 1u);
    EXPECT_NE(rec.all()[0].body.find("原始错误"), std::string::npos);
}

TEST_F(SlsThroughLogSetup, SendsAreSerialised) {
    std::atomic<int> inside{0}, most{0};
    during_post = [&] {
        const int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(10ms);
        --inside;
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([i] { log::error("并发错误 " + std::to_string(i)); });
    for (auto& t : ts) t.join();
    settle();
    EXPECT_EQ(rec.all().size(), 4u);
    EXPECT_EQ(most, 1);
}

// An unreachable service (each post runs into its 3 s limit) holds up no
// thread that logs: the records queue, at most 100 of them, the oldest go
// first, one WARNING says so, and the file keeps every record.
TEST_F(SlsThroughLogSetup, AStalledServiceDelaysNoLoggerAndKeepsTheNewestHundred) {
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false, posting = false;
    during_post = [&] {
        std::unique_lock lk(gate_mu);
        posting = true;
        gate_cv.notify_all();
        gate_cv.wait_for(lk, 3s, [&] { return open; });
    };
    const auto start = std::chrono::steady_clock::now();
    log::error("截图失败 #0");
    {
        std::unique_lock lk(gate_mu);
        ASSERT_TRUE(gate_cv.wait_for(lk, 2s, [&] { return posting; }));
    }
    for (int i = 1; i < 250; ++i) log::error("截图失败 #" + std::to_string(i));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "logging waited for the service";
    {
        std::lock_guard lk(gate_mu);
        open = true;
    }
    gate_cv.notify_all();
    settle();
    const auto sent = rec.all();
    // The one already being posted when the queue filled, then the newest 100.
    ASSERT_EQ(sent.size(), 101u);
    EXPECT_NE(sent.front().body.find("截图失败 #0\""), std::string::npos);
    EXPECT_NE(sent[1].body.find("截图失败 #150\""), std::string::npos);
    EXPECT_NE(sent.back().body.find("截图失败 #249\""), std::string::npos);
    const std::string text = log_text();
    std::size_t warnings = 0;
    for (std::size_t at = 0; (at = text.find("WARNING - 阿里云日志上报队列已满", at)) != std::string::npos; ++at) ++warnings;
    EXPECT_EQ(warnings, 1u);
    EXPECT_NE(text.find("ERROR - 截图失败 #17\n"), std::string::npos) << "the file keeps every record";
}

}  // namespace
}  // namespace qp::logging
