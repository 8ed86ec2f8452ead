// Origin consent through the real binary on the simulated desktop: a page's
// request waits for the consent box, which the test answers through
// /sim/question; the answer decides this request and is remembered; the
// settings file beside the binary allows origins without asking; requests
// without Origin and the cheap routes are untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/files.h"
#include "support/serviceProcess.h"

namespace qp::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kSendText = R"({"key": "sendText", "text": "来自网页的消息"})";

HttpAnswer press_from(const ServiceProcess& s, const std::string& origin, const std::string& body = kSendText) {
    return http_request(s.port(), "POST", "/press", body, "application/json", {{"Origin", origin}});
}

json questions(const ServiceProcess& s) { return s.get("/sim/presence").json()["questions"]; }

// Polls until `n` consent boxes have been shown; the last one.
json wait_for_question(const ServiceProcess& s, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        const json q = questions(s);
        if (q.size() >= n) return q.back();
        if (std::chrono::steady_clock::now() > deadline) return nullptr;
        std::this_thread::sleep_for(20ms);
    }
}

std::size_t messages(const ServiceProcess& s) { return s.get("/sim/chat").json()["messages"].size(); }

int count_lines(const ServiceProcess& s, const std::string& needle) {
    int n = 0;
    for (const auto& l : s.log_lines())
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

using qp::test::TempFolder;

TEST(OriginConsentService, DenyAndAllowThroughTheBoxAreRememberedAcrossRuns) {
    TempFolder data;
    ServiceOptions o;
    o.env["XDG_DATA_HOME"] = data.path.string();
    {
        ServiceProcess s(o);
        // Denied: the request waited for the box and nothing reached the chat.
        auto denied = std::async(std::launch::async, [&] { return press_from(s, "http://evil.example:8000"); });
        const json q = wait_for_question(s, 1);
        ASSERT_FALSE(q.is_null());
        EXPECT_EQ(q["title"], "鹊邮");
        EXPECT_EQ(q["text"], "允许 http://evil.example:8000 通过鹊邮发送消息吗？");
        EXPECT_EQ(q["yes"], "允许");
        EXPECT_EQ(q["no"], "拒绝");
        EXPECT_EQ(messages(s), 0u);
        EXPECT_EQ(s.post_json("/sim/question", json{{"id", q["id"]}, {"answer", false}}.dump()).status, 200);
        const HttpAnswer a = denied.get();
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.json(), json({{"error", "来源未获授权: http://evil.example:8000"}, {"code", "origin_denied"}}));
        EXPECT_EQ(a.headers.at("access-control-allow-origin"), "*");  // the page can read why

        // Allowed: this request and later ones run; no second box.
        auto allowed = std::async(std::launch::async, [&] { return press_from(s, "https://ok.example"); });
        const json q2 = wait_for_question(s, 2);
        ASSERT_FALSE(q2.is_null());
        EXPECT_EQ(q2["text"], "允许 https://ok.example 通过鹊邮发送消息吗？");
        EXPECT_EQ(messages(s), 0u);
        s.post_json("/sim/question", json{{"id", q2["id"]}, {"answer", true}}.dump());
        EXPECT_EQ(allowed.get().status, 200);
        EXPECT_EQ(press_from(s, "https://ok.example:443").status, 200);
        EXPECT_EQ(messages(s), 2u);

        // The denied origin stays denied without a box, on every gated route.
        EXPECT_EQ(press_from(s, "http://evil.example:8000").status, 403);
        EXPECT_EQ(http_request(s.port(), "GET", "/callQyWx", "", "", {{"Origin", "http://evil.example:8000"}}).status,
                  403);
        EXPECT_EQ(http_request(s.port(), "POST", "/update", R"({"url": "http://127.0.0.1:9/x.exe"})",
                               "application/json", {{"Origin", "http://evil.example:8000"}})
                      .status,
                  403);
        EXPECT_EQ(questions(s).size(), 2u);
        EXPECT_EQ(count_lines(s, "WARNING - ⚠️ 来源未获授权"), 4);

        // The status page lists both answers.
        const std::string page = s.get("/").body;
        EXPECT_NE(page.find("<code>https://ok.example</code> — 用户允许"), std::string::npos);
        EXPECT_NE(page.find("<code>http://evil.example:8000</code> — 用户拒绝"), std::string::npos);
    }
    const json saved = json::parse(std::ifstream(data.path / "Quillpost" / "origin_consent.json"));
    EXPECT_EQ(saved["allowed"], json::array({"https://ok.example"}));
    EXPECT_EQ(saved["denied"], json::array({"http://evil.example:8000"}));

    ServiceProcess again(o);
    EXPECT_EQ(press_from(again, "https://ok.example").status, 200);
    EXPECT_EQ(press_from(again, "http://evil.example:8000").status, 403);
    EXPECT_TRUE(questions(again).empty());
}

// One page floods the service with requests of one origin while nobody
// answers its box: the first waits for the box without holding a handler
// slot, the others are refused at once, a local send goes through meanwhile,
// and once the box timed out the origin is refused without a new box, and so
// is every other origin for ten minutes.
TEST(OriginConsentService, AFloodOfOneOriginShowsOneBoxAndBlocksNoSender) {
    ServiceOptions o;
    o.env["QUILLPOST_CONSENT_WAIT_MS"] = "3000";
    ServiceProcess s(o);
    const std::string origin = "http://flood.example:81";
    auto first = std::async(std::launch::async, [&] { return press_from(s, origin); });
    ASSERT_FALSE(wait_for_question(s, 1).is_null());
    std::vector<std::future<HttpAnswer>> rest;
    for (int i = 0; i < 39; ++i) rest.push_back(std::async(std::launch::async, [&] { return press_from(s, origin); }));
    for (auto& r : rest) {
        const HttpAnswer a = r.get();
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.json(), json({{"error", "来源等待授权中"}, {"code", "origin_pending"}}));
    }
    EXPECT_EQ(s.post_json("/press", kSendText).status, 200);
    EXPECT_EQ(messages(s), 1u);
    EXPECT_EQ(first.get().status, 403);  // nobody answered
    const HttpAnswer again = press_from(s, origin);
    EXPECT_EQ(again.status, 403);
    // The quiet time after the unanswered box: its own code, and when to come back.
    EXPECT_EQ(again.json(), json({{"error", "来源未获授权: " + origin}, {"code", "origin_cooldown"}}));
    ASSERT_TRUE(again.headers.count("retry-after")) << again.body;
    const int retry_after = std::stoi(again.headers.at("retry-after"));
    EXPECT_GE(retry_after, 1);
    EXPECT_LE(retry_after, 600);
    EXPECT_EQ(questions(s).size(), 1u);
    EXPECT_EQ(messages(s), 1u);
    EXPECT_EQ(count_lines(s, "10分钟内不再询问"), 1);
    // Nor does a new origin get a box after one nobody answered: it is told
    // when to come back.
    const HttpAnswer fresh = press_from(s, "http://flood2.example:81");
    EXPECT_EQ(fresh.status, 403);
    EXPECT_EQ(fresh.json(), json({{"error", "来源等待授权中"}, {"code", "origin_pending"}}));
    ASSERT_TRUE(fresh.headers.count("retry-after"));
    const int retry = std::stoi(fresh.headers.at("retry-after"));
    EXPECT_GT(retry, 590);
    EXPECT_LE(retry, 600);
    EXPECT_EQ(questions(s).size(), 1u);
}

// Opaque origins and browser requests that carry no Origin are web callers
// too: refused without a box unless the settings file says otherwise.
TEST(OriginConsentService, OpaqueOriginsAndCrossSiteRequestsWithoutOriginAreRefusedWithoutABox) {
    ServiceProcess s;
    for (const char* opaque : {"null", " NULL "}) {
        const HttpAnswer a = press_from(s, opaque);
        EXPECT_EQ(a.status, 403) << opaque;
    }
    struct Case {
        const char* method;
        const char* path;
        const char* site;  // Sec-Fetch-Site, or nullptr for none sent
        int status;
    };
    const Case cases[] = {
        {"GET", "/callQyWx", "cross-site", 403},  // an <img> on any page
        {"GET", "/callQyWx", "same-site", 403},   // another port of this host
        {"POST", "/press", "cross-site", 403},    // a no-cors form post
        {"GET", "/api/sends", "cross-site", 403},
        {"GET", "/sim/chat", "cross-site", 403},
        {"GET", "/callQyWx", "same-origin", 200}, // the service's own pages
        {"GET", "/callQyWx", "none", 200},        // typed into the address bar
        {"GET", "/callQyWx", nullptr, 200},       // a local program
        {"GET", "/health", "cross-site", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.site ? c.site : "-"));
        std::map<std::string, std::string> headers;
        if (c.site) headers["Sec-Fetch-Site"] = c.site;
        const std::string body = std::string(c.method) == "POST" ? kSendText : "";
        const HttpAnswer a = http_request(s.port(), c.method, c.path, body, body.empty() ? "" : "application/json", headers);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 403) {
            EXPECT_EQ(a.json(), json({{"error", "来源未获授权"}, {"code", "origin_denied"}}));
        }
    }
    EXPECT_TRUE(questions(s).empty());
    EXPECT_EQ(messages(s), 0u);
    // Every page forbids being framed.
    for (const char* page : {"/", "/test.html"}) {
        const HttpAnswer a = s.get(page);
        EXPECT_EQ(a.headers.at("x-frame-options"), "DENY") << page;
        EXPECT_EQ(a.headers.at("content-security-policy"), "frame-ancestors 'none'") << page;
    }
}

TEST(OriginConsentService, SettingsFileAllowsOriginsAndTheServicesOwnPagesNeedNoBox) {
    struct Case {
        const char* name;
        std::string settings;
        std::vector<std::pair<std::string, int>> requests;  // origin, expected status
    };
    const std::vector<Case> cases = {
        {"listed origins",
         "allowed_origins = https://crm.example, http://localhost:8080\n",
         {{"https://crm.example", 200}, {"HTTP://LOCALHOST:8080", 200}, {"not an origin", 403}}},
        {"default port written out", "allowed_origins = https://crm.example:443\n", {{"https://crm.example", 200}}},
        {"every origin but the opaque one", "allowed_origins = *\n", {{"http://anything.example", 200}, {"null", 403}}},
        {"the opaque origin named", "allowed_origins = null\n", {{"null", 200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceOptions o;
        o.settings_file = c.settings;
        ServiceProcess s(o);
        for (const auto& [origin, status] : c.requests) EXPECT_EQ(press_from(s, origin).status, status) << origin;
        EXPECT_EQ(press_from(s, "http://127.0.0.1:" + std::to_string(s.port())).status, 200);
        EXPECT_EQ(press_from(s, "http://localhost:" + std::to_string(s.port())).status, 200);
        EXPECT_TRUE(questions(s).empty());
        EXPECT_NE(s.log_text().find("已读取设置文件: " + (s.dir() / "quillpost.ini").string()), std::string::npos);
    }
}

TEST(OriginConsentService, OnlyActionsAreGatedAndTheSimulatedDesktopRefusesPages) {
    ServiceProcess s;
    const std::map<std::string, std::string> page = {{"Origin", "http://other.example"}};
    // Cheap routes, pages and the preflight answer any page without a box.
    for (const char* path : {"/health", "/api/info", "/", "/test.html"})
        EXPECT_EQ(http_request(s.port(), "GET", path, "", "", page).status, 200) << path;
    const auto pre = http_request(s.port(), "OPTIONS", "/press", "", "",
                                  {{"Origin", "http://other.example"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(pre.status, 200);
    // A page cannot answer the box itself, nor change the simulated desktop.
    EXPECT_EQ(http_request(s.port(), "POST", "/sim/question", R"({"answer": true})", "application/json", page).status,
              403);
    EXPECT_EQ(http_request(s.port(), "GET", "/sim/chat", "", "", page).status, 403);
    EXPECT_EQ(http_request(s.port(), "GET", "/sim/chat", "", "",
                           {{"Origin", "http://127.0.0.1:" + std::to_string(s.port())}})
                  .status,
              200);
    EXPECT_TRUE(questions(s).empty());
}

TEST(UpdateAddressSetting, NoAddressSkipsTheChecksWithOneInfoLine) {
    ServiceOptions o;
    o.env["QUILLPOST_UPDATE_URL"] = "";
    ServiceProcess s(o);
    ASSERT_TRUE(s.wait_for_log("跳过自动检查更新"));
    EXPECT_EQ(count_lines(s, "INFO - 未配置更新地址（设置文件 quillpost.ini 的 update_url），跳过自动检查更新"), 1);
    EXPECT_EQ(count_lines(s, "检查更新失败"), 0);
    EXPECT_EQ(count_lines(s, "正在检查更新"), 0);
}

}  // namespace
}  // namespace qp::test
