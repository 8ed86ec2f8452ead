// /callQyWx and the "closeQywxFail" action through the real binary on the
// simulated desktop: the scene set through /sim/, the answers, the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/serviceProcess.h"

namespace qp::test {
namespace {
using nlohmann::json;

// Written out because this test drives the binary and does not include the sweeper's header. It
// has to equal the class the sweeper looks for, down to the lower-case w in "work".
constexpr const char* kFailureClass = "WXworkWindow - 企业微信";

// Every test gets its own service process with its own log and scene. The test can reach the
// simulation only through the /sim/ requests, so state, clock and log are all read from outside.
class WeComService : public ::testing::Test {
protected:
    ServiceProcess service;

    // The fatal check needs a function returning void, and it leaves only this helper: after a
    // refused scene the test body goes on to its next line.
    void scene(const json& s) { ASSERT_EQ(service.post_json("/sim/scene", s.dump()).status, 200); }
    // Returns one handle per opened window. A request without "count" is read through index 0 by
    // the callers; "count": 3 gives three.
    std::vector<std::uint64_t> open(const json& w) {
        const auto a = service.post_json("/sim/windows", w.dump());
        return a.json().at("handles").get<std::vector<std::uint64_t>>();
    }
    json state() { return service.get("/sim/state").json(); }
    // The pauses add up inside the service process, so its total has to be asked for. Tests
    // compare two readings, since earlier requests have already added to it.
    long long clock_ms() { return service.get("/sim/clock").json().at("paused_ms").get<long long>(); }
    std::vector<std::string> new_lines() {
        const auto all = service.log_lines();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
    }
    void mark() { mark_ = service.log_lines().size(); }
    // Searches anywhere in the line, because the level is not at its start. Needles such as " -
    // ERROR - " include the separators, so the word alone in a message does not count.
    std::size_t count(const std::string& needle) {
        const auto ls = new_lines();
        return static_cast<std::size_t>(
            std::count_if(ls.begin(), ls.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
    }
    std::size_t mark_ = 0;
};

TEST_F(WeComService, CallQyWxAnswersByTheActivationResult) {
    struct Case {
        const char* name;
        json scene;
        const char* status;
        std::size_t errors;
        std::size_t warnings;
        long long virtual_ms;  // paused by the service
        const char* key = nullptr;  // the answer's text when not the usual one
        const char* code = "not_foreground";  // a failure's code
    };
    const std::vector<Case> cases = {
        {"running and visible", json::object(), "success", 0, 0, 500},
        {"main window in the background", {{"main_focused", false}}, "success", 0, 0, 500},
        {"not running", {{"wecom_running", false}}, "fail", 1, 0, 0, "企业微信未运行", "client_not_running"},
        {"running without a main window", {{"main_window", false}}, "fail", 1, 5, 5000, nullptr, "client_hidden"},
        // Closed to its tray: shown, then activated as usual.
        {"main window hidden", {{"main_visible", false}}, "success", 0, 0, 500},
        {"foreground refused", {{"foreground_locked", true}, {"main_focused", false}}, "fail", 1, 5, 7500},
        {"client not answering", {{"hung", true}}, "fail", 6, 0, 7500, "企业微信窗口无响应", "client_hung"},
        {"client's menu open", {{"menu_mode", true}}, "success", 0, 1, 500},
    };
    for (const auto& c : cases) {
        scene(c.scene);
        mark();
        const long long t0 = clock_ms();
        const auto a = service.get("/callQyWx");
        ASSERT_EQ(a.status, 200) << c.name;
        EXPECT_EQ(clock_ms() - t0, c.virtual_ms) << c.name;
        const std::string key = c.key                                  ? c.key
                                : std::string(c.status) == "success" ? "窗口操作成功"
                                                                     : "尝试通过窗口标题前置失败，可以尝试其他方法。";
        json want{{"status", c.status}, {"key", key}};
        if (want["status"] == "fail") want["code"] = c.code;
        EXPECT_EQ(a.json(), want) << c.name;
        EXPECT_EQ(count(" - ERROR - "), c.errors) << c.name;
        EXPECT_EQ(count(" - WARNING - "), c.warnings) << c.name;
        EXPECT_EQ(count(" - INFO - " + key), 1u) << c.name;
    }
}

// The client is an ordinary window: a lone Alt reaching it while it is in
// front opens its keyboard menu, which would take every key of the send.
TEST_F(WeComService, ATextSentRightAfterCallQyWxArrives) {
    for (const bool in_front : {true, false}) {
        SCOPED_TRACE(in_front);
        // Resets the chat as well, which the second round needs: it again expects exactly one
        // message.
        scene({{"main_focused", in_front}});
        ASSERT_EQ(service.get("/callQyWx").json().at("status"), "success");
        const auto a = service.post_json("/press", json({{"key", "sendText"}, {"text", "紧接着的消息"}}).dump());
        ASSERT_EQ(a.status, 200) << a.body;
        const auto chat = service.get("/sim/chat").json();
        ASSERT_EQ(chat["messages"].size(), 1u) << state().dump();
        EXPECT_EQ(chat["messages"][0][0]["text"], "紧接着的消息");
        EXPECT_FALSE(state()["menu_mode"].get<bool>());
    }
}

TEST_F(WeComService, AMenuThatCannotBeClosedFailsTheSendWithAnErrorAndNothingIsTyped) {
    scene({{"menu_mode", true}, {"menu_exit", "never"}});
    service.post_json("/sim/clipboard", R"({"text": "之前的剪贴板"})");
    mark();
    auto a = service.get("/callQyWx");
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.json(), json({{"error", "执行操作失败: 企业微信窗口处于菜单模式，无法输入"}, {"code", "menu_stuck"}}));
    EXPECT_EQ(count(" - ERROR - ❌ 企业微信窗口无法退出菜单模式，为免按键落入菜单，取消本次操作"), 1u);

    mark();
    a = service.post_json("/press", json({{"key", "sendMessage"}, {"text", "不该进菜单"}}).dump());
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.json().at("error"), "执行操作失败: 企业微信窗口处于菜单模式，无法输入");
    EXPECT_EQ(count(" - ERROR - ❌ 企业微信窗口无法退出菜单模式"), 1u);
    EXPECT_EQ(count("窗口内容已清空"), 0u);
    // Only the Esc that tried to close the menu reached it; the clipboard is as it was.
    const json st = state();
    std::vector<std::string> typed;
    for (const auto& e : st["events"])
        if (e.get<std::string>().rfind("menu:", 0) == 0) typed.push_back(e.get<std::string>());
    EXPECT_EQ(typed, (std::vector<std::string>{"menu:escape", "menu:escape"})) << st["events"].dump();
    const json clip = state()["clipboard"];  // "之前的剪贴板", UTF-16 with its end
    EXPECT_EQ(clip["format"], 13);
    EXPECT_EQ(clip["size"], 14);
    const auto chat = service.get("/sim/chat").json();
    EXPECT_TRUE(chat["messages"].empty());
    EXPECT_TRUE(chat["draft"].empty());
}

// A hung client would queue every key until it wakes: a text for it is
// refused as hung before anything is offered or typed, and nothing turns up
// in its chat once it goes on.
TEST_F(WeComService, AHungClientFailsTheActivationAndATextIsRefusedBeforeAnyKey) {
    scene(json::object());
    ASSERT_EQ(service.post_json("/sim/hang", R"({"hung": true})").status, 200);
    const auto a = service.get("/callQyWx");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json().at("status"), "fail");
    const std::size_t before = state()["events"].size();
    const auto t = service.post_json("/press", json({{"key", "sendText"}, {"text", "等它醒来"}}).dump());
    EXPECT_EQ(t.status, 400) << t.body;
    EXPECT_EQ(t.json(), json({{"error", "企业微信窗口无响应"}, {"code", "client_hung"}}));
    ASSERT_EQ(service.post_json("/sim/hang", R"({"hung": false})").status, 200);
    const auto chat = service.get("/sim/chat").json();
    EXPECT_TRUE(chat["messages"].empty()) << state().dump();
    EXPECT_TRUE(chat["draft"].empty()) << chat.dump();
    // Awake, it has handled whatever was queued for it: nothing was.
    const json events = state()["events"];
    for (std::size_t i = before; i < events.size(); ++i) {
        const std::string e = events[i].get<std::string>();
        EXPECT_TRUE(e.rfind("no-answer:", 0) == 0) << "the text's send did " << e << " in " << events.dump();
    }
}

TEST_F(WeComService, CallQyWxWithoutTheProcessLooksForNoWindow) {
    scene({{"wecom_running", false}});
    mark();
    service.get("/callQyWx");
    EXPECT_EQ(count(" - ERROR - 企业微信进程未运行"), 1u);
    EXPECT_EQ(count("尝试查找企业微信窗口"), 0u);
    const auto events = state()["events"];
    EXPECT_TRUE(events.empty()) << events.dump();
}

TEST_F(WeComService, CloseQywxFailClosesThreeFailureWindowsAndLeavesTheRest) {
    const auto hidden = open({{"class", kFailureClass}, {"visible", false}});
    const auto decoy = open({{"class", "Qt51514QWindowIcon"}, {"title", kFailureClass}});
    // The service also sweeps every 3 s on its own: start right after one of
    // its sweeps, so that the action runs alone.
    const auto bait = open({{"class", kFailureClass}});
    // Measured in real time, unlike clock_ms(): the background sweep has to come round by itself.
    // Ten seconds leave room for several of its 3 s rounds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (bool gone = false; !gone;) {
        // Ends the loop with a failure if no sweep takes the bait; otherwise the test would wait
        // forever.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no background sweep";
        const auto st = state();
        gone = std::none_of(st["windows"].begin(), st["windows"].end(),
                            [&](const json& w) { return w["handle"] == bait[0]; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Opened only after the bait has gone, which leaves almost a full interval before the next
    // background sweep could take these windows away from the action.
    const auto targets = open({{"class", kFailureClass}, {"count", 3}});
    mark();
    const long long t0 = clock_ms();
    const auto a = service.post_json("/press", R"({"key": "closeQywxFail"})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(clock_ms() - t0, 1500);
    EXPECT_EQ(a.json(), json({{"status", "success"}, {"key", "closeQywxFail"}, {"result", nullptr}}));
    EXPECT_EQ(count(" - INFO - 找到 3 个目标窗口，正在尝试关闭..."), 1u);
    // Three requests in total, and below exactly one for each target, so none went to the hidden
    // window or the decoy.
    EXPECT_EQ(count("发送关闭请求"), 3u);
    for (const auto h : targets) EXPECT_EQ(count(" - INFO - 已向窗口 [" + std::to_string(h) + "] 发送关闭请求"), 1u);

    const auto st = state();
    std::vector<std::uint64_t> left;
    for (const auto& w : st["windows"]) left.push_back(w["handle"].get<std::uint64_t>());
    for (const auto h : targets) EXPECT_EQ(std::count(left.begin(), left.end(), h), 0) << h;
    EXPECT_EQ(std::count(left.begin(), left.end(), hidden[0]), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), decoy[0]), 1);
    EXPECT_EQ(std::count_if(st["windows"].begin(), st["windows"].end(), [](const json& w) { return w["wecom_main"].get<bool>(); }), 1);

    // A second run finds nothing and says nothing.
    mark();
    // Finding nothing is also a success: the answer is 200 again, and only the log differs from
    // the first run.
    EXPECT_EQ(service.post_json("/press", R"({"key": "closeQywxFail"})").status, 200);
    EXPECT_EQ(count("目标窗口"), 0u);
}

}  // namespace
}  // namespace qp::test
