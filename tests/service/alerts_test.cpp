// The alert decisions on a hand-moved clock, and the posting of what they
// decide to a real local webhook.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/alerts.h"
#include "support/localHttpServer.h"

namespace qp::service {
namespace {
using namespace std::chrono_literals;
using Time = AlertPolicy::Time;

// One moment of a timeline: what happened at `at` and what must be told.
struct Step {
    std::chrono::minutes at;
    enum { seen, send } what;
    bool ok;            // seen: the client can send; send: the send went
    std::string words;  // expected alert texts joined with " | " ("" = none)
};

std::string told(const std::vector<Alert>& alerts) {
    std::string out;
    for (const auto& a : alerts) out += (out.empty() ? "" : " | ") + std::string(a.recovered ? "+" : "-") + a.text;
    return out;
}

TEST(AlertPolicyRules, TimelinesOfAClientAndItsSends) {
    struct Timeline {
        const char* name;
        std::vector<Step> steps;
    };
    const std::string down30 = "-企业微信已连续 30 分钟无法发送（企业微信未运行），消息将等待或失败";
    const std::vector<Timeline> timelines = {
        {"down for 30 minutes, then back",
         {{0min, Step::seen, false, ""},
          {29min, Step::seen, false, ""},
          {30min, Step::seen, false, down30},
          {45min, Step::seen, false, ""},  // told once, not again while it lasts
          {50min, Step::seen, true, "+企业微信已恢复，可以发送（此前约 50 分钟无法发送）"},
          {51min, Step::seen, true, ""}}},
        {"back before the limit: nothing at all",
         {{0min, Step::seen, false, ""}, {29min, Step::seen, true, ""}, {40min, Step::seen, false, ""}}},
        {"down again within the hour: told again only once the hour has passed",
         {{0min, Step::seen, false, ""},
          {30min, Step::seen, false, down30},
          {31min, Step::seen, true, "+企业微信已恢复，可以发送（此前约 31 分钟无法发送）"},
          {32min, Step::seen, false, ""},
          {62min, Step::seen, false, ""},  // 30 minutes down, but the last alert was 32 minutes ago
          {90min, Step::seen, false, "-企业微信已连续 58 分钟无法发送（企业微信未运行），消息将等待或失败"}}},
        {"five failed sends in a row, then one that went",
         {{0min, Step::send, false, ""},
          {1min, Step::send, false, ""},
          {2min, Step::send, false, ""},
          {3min, Step::send, false, ""},
          {4min, Step::send, false, "-已连续 5 次发送失败（最近一次: client_not_running）"},
          {5min, Step::send, false, ""},
          {6min, Step::send, true, "+发送已恢复正常"},
          {7min, Step::send, true, ""}}},
        {"a success between failures starts the count again",
         {{0min, Step::send, false, ""},
          {1min, Step::send, false, ""},
          {2min, Step::send, false, ""},
          {3min, Step::send, false, ""},
          {4min, Step::send, true, ""},
          {5min, Step::send, false, ""},
          {6min, Step::send, false, ""}}},
        {"failing again within the hour is told once the hour has passed, at the next failure",
         {{0min, Step::send, false, ""}, {0min, Step::send, false, ""}, {0min, Step::send, false, ""},
          {0min, Step::send, false, ""}, {0min, Step::send, false, "-已连续 5 次发送失败（最近一次: client_not_running）"},
          {1min, Step::send, true, "+发送已恢复正常"},
          {2min, Step::send, false, ""}, {2min, Step::send, false, ""}, {2min, Step::send, false, ""},
          {2min, Step::send, false, ""}, {2min, Step::send, false, ""}, {59min, Step::send, false, ""},
          {60min, Step::send, false, "-已连续 7 次发送失败（最近一次: client_not_running）"}}},
    };
    for (const auto& t : timelines) {
        SCOPED_TRACE(t.name);
        AlertPolicy p({30min, 5, 1h});
        const Time t0{};
        for (const auto& s : t.steps) {
            const Time now = t0 + s.at;
            const auto alerts = s.what == Step::seen ? p.client_seen(s.ok, "not_running", now)
                                                     : p.send_ended(s.ok, "client_not_running", now);
            EXPECT_EQ(told(alerts), s.words) << "at minute " << s.at.count();
        }
    }
}

TEST(AlertPolicyRules, ACallersMistakeIsNoSendFailure) {
    AlertPolicy p({30min, 2, 1h});
    const Time t0{};
    for (const char* code : {"nothing_to_send", "invalid_field", "picture_invalid", "invalid_json", "missing_field"})
        EXPECT_EQ(told(p.send_ended(false, code, t0)), "") << code;
    EXPECT_EQ(told(p.send_ended(false, "paste_not_read", t0)), "");
    EXPECT_EQ(told(p.send_ended(false, "", t0)), "-已连续 2 次发送失败");
}

// The webhook: a group robot's text message, one POST per alert, a failure
// logged and not tried again.
TEST(AlertPosting, EachAlertIsOneTextMessageAndAFailureIsNotRetried) {
    test::LocalHttpServer hook;
    int answers = 0;
    hook.on("/robot/send", [&answers](const test::SeenRequest&) {
        // The first post is refused, the later ones taken.
        return ++answers == 1 ? test::Reply::text("{\"errcode\":93000}", "application/json", 500)
                              : test::Reply::text("{\"errcode\":0}", "application/json");
    });
    Time now{};
    std::vector<std::pair<std::string, bool>> balloons;
    AlertWiring w;
    w.rules = {30min, 5, 1h};
    w.webhook = hook.url("/robot/send?key=secret-key");
    w.machine = "DESK-01";
    w.post = post_webhook;  // the service's own HTTP client
    w.balloon = [&](const Alert& a) { balloons.emplace_back(a.text, a.recovered); };
    w.now = [&] { return now; };
    Alerts alerts(w);
    alerts.client_seen(false, "hung");
    now += 30min;
    alerts.client_seen(false, "hung");  // told: refused by the webhook
    ASSERT_TRUE(alerts.wait_idle(10s));
    now += 1min;
    alerts.client_seen(true, "ready");  // recovered: taken
    ASSERT_TRUE(alerts.wait_idle(10s));

    const auto seen = hook.requests();
    ASSERT_EQ(seen.size(), 2u) << "the refused alert was posted again";
    const auto first = nlohmann::json::parse(seen[0].body);
    EXPECT_EQ(first["msgtype"], "text");
    EXPECT_EQ(first["text"]["content"], "【鹊邮】DESK-01：企业微信已连续 30 分钟无法发送（企业微信窗口无响应），消息将等待或失败");
    EXPECT_EQ(seen[0].headers.at("content-type").rfind("application/json", 0), 0u);
    EXPECT_EQ(nlohmann::json::parse(seen[1].body)["text"]["content"],
              "【鹊邮】DESK-01：企业微信已恢复，可以发送（此前约 31 分钟无法发送）");
    ASSERT_EQ(balloons.size(), 2u);
    EXPECT_FALSE(balloons[0].second);
    EXPECT_TRUE(balloons[1].second);
    EXPECT_EQ(webhook_body("a\"b\n"), R"({"msgtype":"text","text":{"content":"a\"b\n"}})");
}

}  // namespace
}  // namespace qp::service
