// The two paces side by side through the real binary on the simulated
// desktop: a service started with "pace = events" in its settings file
// sends the same keys in the same order, with the same answers and the same
// chat, as one with the built-in fixed pauses; only the time it waits
// differs (the fast-forwarded clock shows each pause the fixed pace takes and
// each event limit the events pace runs out).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "testPictures.h"
#include "support/serviceProcess.h"

using namespace qp::test;
using nlohmann::json;

namespace {

ServiceProcess& service_with_pace(const std::string& pace) {
    static std::map<std::string, std::unique_ptr<ServiceProcess>> services;
    auto& s = services[pace];
    if (!s) {
        ServiceOptions o;
        if (!pace.empty()) o.settings_file = "pace = " + pace + "\n";
        s = std::make_unique<ServiceProcess>(o);
        // Start-up work logs and pauses on threads of its own: let it finish.
        s->wait_for_log("ERROR - 检查更新失败");
        s->wait_for_log("清理完成 | 清理");
    }
    return *s;
}

struct SendRun {
    int status = 0;
    json answer;
    json chat;
    std::vector<std::string> keys;  // key and paste events of the simulated desktop
    std::vector<std::string> log;   // the send's logConfig messages
    long long paused_ms = 0;
};

SendRun run_send(ServiceProcess& s, const json& scene, const json& request) {
    if (s.post_json("/sim/scene", scene.dump()).status != 200) throw std::runtime_error("scene refused");
    const std::size_t log_from = s.log_lines().size();
    const long long before = s.get("/sim/clock").json()["paused_ms"].get<long long>();
    SendRun r;
    const auto a = s.post_json("/press", request.dump());
    r.status = a.status;
    r.answer = a.json_without_send_id();
    r.paused_ms = s.get("/sim/clock").json()["paused_ms"].get<long long>() - before;
    r.chat = s.get("/sim/chat").json()["messages"];
    for (const auto& e : s.get("/sim/state").json()["events"]) r.keys.push_back(e.get<std::string>());
    const auto lines = s.log_lines();
    for (std::size_t i = log_from; i < lines.size(); ++i)
        if (const auto at = lines[i].find(" - logConfig - "); at != std::string::npos) r.log.push_back(lines[i].substr(at + 15));
    return r;
}

bool has_line(const SendRun& r, const std::string& line) {
    return std::find(r.log.begin(), r.log.end(), line) != r.log.end();
}

TEST(Pace, EventsSendTheSameKeysWithoutTheFixedPauses) {
    const std::string picture = ALPHA_PNG_BASE64;
    struct Case {
        const char* name;
        json scene;
        json request;
        long long fixed_ms;   // the built-in pauses of this send
        long long events_ms;  // what the events pace still waits
        bool single;          // announces its wait before typing
    };
    const Case cases[] = {
        // 0.5 s before typing, 0.3 s write -> read-back, 0.3 s after Ctrl+V
        {"sendText", json::object(), {{"key", "sendText"}, {"text", "节奏 ⏱"}}, 1100, 0, true},
        // 0.5 s before typing, 0.3 s write -> Ctrl+V
        {"sendImage", json::object(), {{"key", "sendImage"}, {"img", picture}}, 800, 0, true},
        // 0.5 s settle, 0.5 s before typing, 0.1 s Ctrl+A -> Backspace (kept),
        // the text's 0.6 s, the picture's 0.3 s, 0.3 s between the Enters;
        // the events pace watches 0.1 s for a menu the activation's Alt opens
        {"sendMessage", json::object(), {{"key", "sendMessage"}, {"text", "图文"}, {"imgList", {picture}}}, 2300, 200,
         false},
        {"sendCustomizeMessage", json::object(),
         {{"key", "sendCustomizeMessage"},
          {"customizeMessageList", {{{"key", "text"}, {"value", "一"}}, {{"key", "img"}, {"value", picture}}}}},
         2400, 100, false},
        // The input has no focus: the events pace waits its whole limit
        // (0.5 + 2 s), then types as the fixed pace does; nobody reads the
        // paste, the send is refused the same way and the input cleared.
        {"no focus", {{"input_focused", false}}, {{"key", "sendText"}, {"text", "没有焦点"}}, 1200, 2600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SendRun fixed = run_send(service_with_pace(""), c.scene, c.request);
        const SendRun events = run_send(service_with_pace("events"), c.scene, c.request);
        EXPECT_EQ(events.status, fixed.status);
        EXPECT_EQ(events.answer, fixed.answer);
        EXPECT_EQ(events.chat, fixed.chat);
        EXPECT_EQ(events.keys, fixed.keys);
        EXPECT_EQ(fixed.paused_ms, c.fixed_ms);
        // The polls of a missing event are part of its limit, not more.
        EXPECT_GE(events.paused_ms, c.events_ms);
        EXPECT_LT(events.paused_ms, c.events_ms + 10);
        if (c.single) {
            EXPECT_TRUE(has_line(fixed, "INFO - ⏳ 等待0.5秒确保焦点就绪...")) << json(fixed.log).dump();
            EXPECT_TRUE(has_line(events, "INFO - ⏳ 等待企业微信窗口在前台并获得输入焦点...")) << json(events.log).dump();
            EXPECT_FALSE(has_line(events, "INFO - ⏳ 等待0.5秒确保焦点就绪..."));
        }
    }
    const SendRun ok = run_send(service_with_pace("events"), json::object(), {{"key", "sendText"}, {"text", "x"}});
    EXPECT_EQ(std::count_if(ok.log.begin(), ok.log.end(), [](const std::string& l) { return l.rfind("WARNING", 0) == 0; }),
              0)
        << json(ok.log).dump();
}

TEST(Pace, TheServiceSaysWhichPaceItUses) {
    for (const std::string pace : {"", "events"}) {
        ServiceProcess& s = service_with_pace(pace);
        const std::string shown = pace.empty() ? "fixed" : pace;
        EXPECT_EQ(s.get("/api/info").json()["pace"], shown);
        EXPECT_NE(s.get("/").body.find("<td id=\"pace\">" + shown + "</td>"), std::string::npos);
        EXPECT_TRUE(s.wait_for_log("INFO - 发送节奏: " + shown));
    }
    // A value it does not know leaves the built-in pace, with a WARNING.
    ServiceOptions o;
    o.settings_file = "pace = fast\n";
    ServiceProcess odd(o);
    EXPECT_EQ(odd.get("/api/info").json()["pace"], "fixed");
    EXPECT_TRUE(odd.wait_for_log("WARNING - ⚠️ 设置文件 "));
    EXPECT_TRUE(odd.wait_for_log("pace: 节奏必须是 fixed 或 events，已忽略"));
}

}  // namespace
