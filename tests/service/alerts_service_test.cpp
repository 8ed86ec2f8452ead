// The real binary with alert_webhook pointing at a local webhook: the
// simulated client stops, the service tells the webhook and the tray once,
// then once more when it is back; a second stop within the hour is not told;
// sends that keep failing are told once.
#include <gtest/gtest.h>

#include <thread>

#include "support/localHttpServer.h"
#include "support/serviceProcess.h"

namespace qp::test {
namespace {
using namespace std::chrono_literals;
using json = nlohmann::json;

std::vector<std::string> contents(const LocalHttpServer& hook) {
    std::vector<std::string> out;
    for (const auto& r : hook.requests()) {
        const json body = json::parse(r.body);
        EXPECT_EQ(body["msgtype"], "text") << r.body;
        out.push_back(body["text"]["content"].get<std::string>());
    }
    return out;
}

json balloons(const ServiceProcess& s) {
    const json trays = s.get("/sim/presence").json()["trays"];
    return trays.empty() ? json::array() : trays.back()["balloons"];
}

TEST(AlertsService, TheClientDownThenBackIsToldOnceEachAndAgainOnlyAfterTheHour) {
    LocalHttpServer hook;
    hook.on("/cgi-bin/webhook/send", [](const SeenRequest&) { return Reply::text(R"({"errcode":0})", "application/json"); });
    ServiceOptions o;
    o.settings_file = "alert_webhook = " + hook.url("/cgi-bin/webhook/send?key=K-123") + "\nalert_failures = 3\n";
    // Down for 400 ms counts as down for the minutes of the setting; the
    // client is looked at every 50 ms.
    o.env["QUILLPOST_ALERT_AFTER_MS"] = "400";
    o.env["QUILLPOST_ALERT_CHECK_MS"] = "50";
    ServiceProcess s(o);
    EXPECT_TRUE(s.wait_for_log("告警发送到 " + hook.url("/cgi-bin/webhook/send") + "?…")) << "the key is not logged";
    EXPECT_EQ(s.log_count("K-123"), 0u);

    ASSERT_EQ(s.post_json("/sim/scene", R"({"wecom_running": false})").status, 200);
    ASSERT_TRUE(wait_until([&] { return hook.requests().size() >= 1; }, 10s)) << s.log_text();
    auto told = contents(hook);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("【鹊邮】"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("无法发送（企业微信未运行）"), std::string::npos) << told[0];

    ASSERT_EQ(s.post_json("/sim/scene", R"({"wecom_running": true})").status, 200);
    ASSERT_TRUE(wait_until([&] { return hook.requests().size() >= 2; }, 10s)) << s.log_text();
    told = contents(hook);
    EXPECT_NE(told.at(1).find("企业微信已恢复，可以发送"), std::string::npos) << told[1];
    // The tray showed the same two, the first as a warning.
    const json b = balloons(s);
    ASSERT_EQ(b.size(), 2u) << b;
    EXPECT_EQ(b[0]["text"], told[0].substr(told[0].find("：") + std::string("：").size()));
    EXPECT_TRUE(b[0]["warning"]);
    EXPECT_FALSE(b[1]["warning"]);

    // Down again at once: longer than the limit, but within the hour of the
    // first alert. Give it five limits.
    ASSERT_EQ(s.post_json("/sim/scene", R"({"wecom_running": false})").status, 200);
    EXPECT_FALSE(wait_until([&] { return hook.requests().size() > 2; }, 2s)) << contents(hook).back();
    // The sends fail meanwhile; three in a row is the other condition, told once.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(s.post_json("/press", R"({"key": "sendText", "text": "x"})").status, 400);
    ASSERT_TRUE(wait_until([&] { return hook.requests().size() >= 3; }, 10s)) << s.log_text();
    told = contents(hook);
    EXPECT_NE(told.at(2).find("已连续 3 次发送失败"), std::string::npos) << told[2];
    EXPECT_FALSE(wait_until([&] { return hook.requests().size() > 3; }, 1s));
    EXPECT_EQ(s.log_count("告警发送失败"), 0u);
}

TEST(AlertsService, AWebhookThatFailsIsLoggedOnceAndNotTriedAgain) {
    LocalHttpServer hook;
    hook.on("/hook", [](const SeenRequest&) { return Reply::text("busy", "text/plain", 503); });
    ServiceOptions o;
    o.settings_file = "alert_webhook = " + hook.url("/hook") + "\n";
    o.env["QUILLPOST_ALERT_AFTER_MS"] = "200";
    o.env["QUILLPOST_ALERT_CHECK_MS"] = "50";
    o.env["QUILLPOST_SIM_SCENE"] = R"({"wecom_running": false})";
    ServiceProcess s(o);
    ASSERT_TRUE(s.wait_for_log("告警发送失败")) << s.log_text();
    EXPECT_FALSE(wait_until([&] { return hook.requests().size() > 1; }, 2s));
    EXPECT_EQ(s.log_count("WARNING - ⚠️ 告警发送失败（" + hook.url("/hook") + "）: HTTP 503"), 1u) << s.log_text();
}

TEST(AlertsService, AWebhookThatIsNoHttpAddressIsRefusedAtStart) {
    for (const std::string bad : {"ftp://hooks.example/x", "hooks.example/x", "https:///x", "http://a b"}) {
        ServiceOptions o;
        o.settings_file = "alert_webhook = " + bad + "\n";
        ServiceProcess s(o);
        EXPECT_TRUE(s.wait_for_log("alert_webhook: 告警地址必须是 http:// 或 https:// 开头的网址")) << bad;
        EXPECT_TRUE(s.wait_for_log("告警只在托盘显示（未设置 alert_webhook）")) << bad;
    }
}

}  // namespace
}  // namespace qp::test
