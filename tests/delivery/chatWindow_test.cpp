// Which window takes the keys of a send, through the real binary on the
// simulated desktop: only a chat window of the client (its main window, or a
// class the settings list), never another window of the client's own; the
// client's menu settled before any key; a typing user waited out; a client in
// its tray shown; a client that does not run named as such.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "deliveryHarness.h"
#include "testPictures.h"

using namespace qp::test;
using nlohmann::json;

namespace {

const std::string kNotInFront = "企业微信窗口不在前台，已停止发送";
const std::string kNotRunning = "企业微信未运行";
const std::string kTyping = "用户正在输入，已停止发送";

// A service of its own with these settings (started once per settings text).
ServiceProcess& service_with(const std::string& settings) {
    static std::map<std::string, std::unique_ptr<ServiceProcess>> services;
    auto& s = services[settings];
    if (!s) {
        ServiceOptions o;
        o.settings_file = settings;
        s = std::make_unique<ServiceProcess>(o);
        s->wait_for_log("ERROR - 检查更新失败");
        s->wait_for_log("清理完成 | 清理");
    }
    return *s;
}

void scene(ServiceProcess& s, const json& sc) {
    if (s.post_json("/sim/scene", sc.dump()).status != 200) throw std::runtime_error("scene refused");
}

// Opens a window of `process` and puts it in front; its handle.
std::uint64_t open_in_front(ServiceProcess& s, const std::string& cls, const std::string& title,
                            const std::string& process = "WXWork.exe") {
    const json w = s.post_json("/sim/windows", json({{"class", cls}, {"title", title}, {"process", process}}).dump()).json();
    const std::uint64_t h = w["handles"][0].get<std::uint64_t>();
    s.post_json("/sim/focus", json({{"handle", h}}).dump());
    return h;
}

std::vector<std::string> events(ServiceProcess& s) {
    std::vector<std::string> out;
    const json state = s.get("/sim/state").json();
    for (const auto& e : state["events"]) out.push_back(e.get<std::string>());
    return out;
}

int count_prefix(const std::vector<std::string>& ev, const std::string& prefix) {
    return static_cast<int>(
        std::count_if(ev.begin(), ev.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

std::string edit_text(ServiceProcess& s, std::uint64_t handle) {
    const json state = s.get("/sim/state").json();
    for (const auto& w : state["windows"])
        if (w["handle"] == handle) return w["edit_text"].get<std::string>();
    return "(gone)";
}

json chat_messages(ServiceProcess& s) { return s.get("/sim/chat").json()["messages"]; }

// A client with a busy thread handles its last keys after the answer: polls
// until the chat holds `n` messages (or 10 s passed).
json wait_for_chat(ServiceProcess& s, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    json m = chat_messages(s);
    while (m.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m = chat_messages(s);
    }
    return m;
}

// The steps of the send's journal record as "name:outcome" ("paste#1:read").
std::vector<std::string> steps(ServiceProcess& s, const HttpAnswer& a) {
    std::vector<std::string> out;
    const json sends = s.get("/api/sends").json();
    for (const auto& rec : sends["sends"]) {
        if (rec["id"] != a.headers.at("x-quillpost-send-id")) continue;
        for (const auto& st : rec["steps"]) {
            std::string name = st["name"].get<std::string>();
            if (st.contains("item")) name += "#" + std::to_string(st["item"].get<int>());
            out.push_back(name + ":" + st["outcome"].get<std::string>());
        }
    }
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

std::size_t log_count(ServiceProcess& s, std::size_t from, const std::string& needle) {
    const auto lines = s.log_lines();
    std::size_t n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].find(needle) != std::string::npos;
    return n;
}

// A settings window of the client itself (its own process, an edit field
// with the focus) is in front. The single sends type nothing into it; the
// composites bring the main window forward first and arrive.
TEST(ChatWindowOnly, AnotherWindowOfTheClientGetsNoKey) {
    ServiceProcess& s = harness().service();
    const json sends[] = {
        {{"key", "sendText"}, {"text", "不该进设置"}},
        {{"key", "sendImage"}, {"img", ALPHA_PNG_BASE64}},
        {{"key", "sendCustomizeMessage"}, {"customizeMessageList", {{{"key", "text"}, {"value", "列表"}}}}},
        {{"key", "sendMessage"}, {"text", "组合"}},
    };
    for (const auto& req : sends) {
        const std::string key = req["key"];
        SCOPED_TRACE(key);
        scene(s, json::object());
        const auto settings = open_in_front(s, "SettingsWnd", "设置");
        const std::size_t from = s.log_lines().size();
        const auto a = s.post_json("/press", req.dump());
        const auto ev = events(s);
        EXPECT_EQ(count_prefix(ev, "editor:"), 0) << json(ev).dump();
        EXPECT_EQ(edit_text(s, settings), "");
        if (key == "sendMessage") {
            // The activation brought the main window forward: the text arrives.
            EXPECT_EQ(a.status, 200) << a.body;
            EXPECT_EQ(chat_messages(s).size(), 1u);
            continue;
        }
        if (key == "sendCustomizeMessage") {
            // Its items are single sends after the activation: they arrive too.
            EXPECT_EQ(a.status, 200) << a.body;
            EXPECT_EQ(chat_messages(s).size(), 1u);
            continue;
        }
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(a.json(), json({{"error", kNotInFront}, {"code", "not_foreground"}}));
        EXPECT_EQ(count_prefix(ev, "clipboard"), 0) << "nothing put on the clipboard";
        EXPECT_EQ(count_prefix(ev, "ctrl"), 0);
        EXPECT_EQ(log_count(s, from, "ERROR - ❌ " + kNotInFront), 1u);
        EXPECT_EQ(log_count(s, from, "类名 SettingsWnd，标题 设置，进程 WXWork.exe"), 1u);
        EXPECT_EQ(steps(s, a).back(), "foreground:other_window");
    }
}

// The client's other window comes up under the paste itself: the client
// reads the clipboard for that window's edit field. A read that is not under
// the chat window is no proof: it gets nothing, the send is refused, and no
// clearing key goes into that window.
TEST(ChatWindowOnly, AReadUnderAnotherWindowOfTheClientDoesNotCount) {
    ServiceProcess& s = harness().service();
    for (const char* key : {"sendText", "sendMessage"}) {
        SCOPED_TRACE(key);
        scene(s, {{"foreground_thief",
                   {{"when", "before_paste"}, {"class", "SearchWnd"}, {"title", "搜索"}, {"process", "WXWork.exe"}}}});
        const auto a = s.post_json("/press", json({{"key", key}, {"text", "读错了窗口"}}).dump());
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(a.json(), json({{"error", "企业微信未接收第 1 项内容"}, {"code", "paste_not_read"}}));
        const auto st = steps(s, a);
        EXPECT_TRUE(has(st, "read_by_other#1:WXWork.exe（聊天窗口不在前台）")) << json(st).dump();
        EXPECT_TRUE(has(st, "paste#1:not_read"));
        const json state = s.get("/sim/state").json();
        for (const auto& w : state["windows"])
            if (w["class"] == "SearchWnd") EXPECT_EQ(w["edit_text"], "") << "the late read got nothing";
        const auto ev = events(s);
        EXPECT_EQ(count_prefix(ev, "editor:ctrl+v"), 1) << json(ev).dump();
        EXPECT_EQ(count_prefix(ev, "editor:") , 1) << "no Ctrl+A, Backspace or Enter into it";
        EXPECT_EQ(count_prefix(ev, "enter"), 0);
        EXPECT_TRUE(chat_messages(s).empty());
    }
}

// A class the settings list counts as a chat window of the client; the same
// class of another program's does not, nor does it without the setting.
TEST(ChatWindowOnly, AListedClassOfTheClientTakesTheKeys) {
    struct Case {
        const char* name;
        std::string settings;
        const char* process;
        int status;
    } cases[] = {
        {"listed, the client's", "chat_window_classes = ConversationWnd, OtherChat\n", "WXWork.exe", 200},
        {"listed, another program's", "chat_window_classes = ConversationWnd\n", "Other.exe", 400},
        {"not listed", "", "WXWork.exe", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceProcess& s = c.settings.empty() ? harness().service() : service_with(c.settings);
        scene(s, json::object());
        const auto w = open_in_front(s, "ConversationWnd", "张三", c.process);
        const auto a = s.post_json("/press", json({{"key", "sendText"}, {"text", "单独的会话窗口"}}).dump());
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(edit_text(s, w), c.status == 200 && std::string(c.process) == "WXWork.exe" ? "单独的会话窗口" : "");
        if (c.status == 400) {
            EXPECT_EQ(a.json(), json({{"error", kNotInFront}, {"code", "not_foreground"}}));
        }
    }
}

TEST(ClientNotRunning, EverySendSaysSo) {
    ServiceProcess& s = harness().service();
    const json sends[] = {
        {{"key", "sendText"}, {"text", "x"}},
        {{"key", "sendImage"}, {"img", ALPHA_PNG_BASE64}},
        {{"key", "sendMessage"}, {"text", "x"}},
        {{"key", "sendCustomizeMessage"}, {"customizeMessageList", {{{"key", "text"}, {"value", "x"}}}}},
    };
    for (const auto& req : sends) {
        SCOPED_TRACE(req["key"].get<std::string>());
        scene(s, {{"wecom_running", false}});
        const auto a = s.post_json("/press", req.dump());
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.json(), json({{"error", kNotRunning}, {"code", "client_not_running"}}));
        EXPECT_EQ(count_prefix(events(s), "ctrl"), 0);
    }
    scene(s, {{"wecom_running", false}});
    EXPECT_EQ(s.get("/callQyWx").json(), json({{"status", "fail"}, {"key", kNotRunning}, {"code", "client_not_running"}}));
}

// The client's thread is busy: every key waits 40 ms in its queue. With a
// window of the client in front the activation's lone Alt reaches the
// client's thread, and its menu opens only after the foreground check. It is
// settled before the first key at both paces, and a single send leaves a
// menu that is open before it types.
TEST(MenuMode, SettledBeforeAnyKeyAtBothPaces) {
    for (const std::string pace : {"fixed", "events"}) {
        SCOPED_TRACE(pace);
        ServiceProcess& s = service_with("pace = " + pace + "\n");
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            scene(s, {{"key_lag_ms", 40}});
            open_in_front(s, "SettingsWnd", "设置");
            auto a = s.post_json("/press", json({{"key", "sendMessage"}, {"text", "第" + std::to_string(round) + "轮"}}).dump());
            EXPECT_EQ(a.status, 200) << a.body;
            a = s.post_json("/press", json({{"key", "sendText"}, {"text", "随后"}}).dump());
            EXPECT_EQ(a.status, 200) << a.body;
            EXPECT_EQ(wait_for_chat(s, 2).size(), 2u) << json(events(s)).dump();
            const auto ev = events(s);
            EXPECT_EQ(count_prefix(ev, "menu-enter"), 1) << json(ev).dump();
            EXPECT_EQ(count_prefix(ev, "menu:"), 0) << "no key went to the menu: " << json(ev).dump();
        }
        // A menu left open (by the user, or an earlier send): a single send
        // closes it first.
        scene(s, {{"menu_mode", true}});
        const auto a = s.post_json("/press", json({{"key", "sendText"}, {"text", "菜单后"}}).dump());
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(count_prefix(events(s), "menu:"), 0);
        EXPECT_EQ(chat_messages(s).size(), 1u);
    }
}

// The user types (one character every 200 ms). Before the first key and
// before each Enter the send waits until the user has been idle 1.5 s; a user
// who goes on for more than 10 s gets the send refused with nothing typed.
TEST(TypingUser, TheSendWaitsUntilTheUserStops) {
    ServiceProcess& s = harness().service();
    struct Case {
        const char* name;
        json typist;
        json request;
        int status;
    } cases[] = {
        {"typing as sendText starts", {{"start_ms", 0}, {"duration_ms", 2000}}, {{"key", "sendText"}, {"text", "等用户"}}, 200},
        {"typing as sendMessage starts", {{"start_ms", 0}, {"duration_ms", 2000}},
         {{"key", "sendMessage"}, {"text", "等用户"}}, 200},
        // Starts after the paste: the Enters wait; the second one sends no
        // stray character of its own.
        {"typing between paste and Enter", {{"start_ms", 1500}, {"duration_ms", 1000}},
         {{"key", "sendMessage"}, {"text", "中途"}}, 200},
        {"never stops", {{"start_ms", 0}, {"duration_ms", 60000}}, {{"key", "sendText"}, {"text", "不会发出"}}, 400},
        {"never stops, composite", {{"start_ms", 0}, {"duration_ms", 60000}}, {{"key", "sendMessage"}, {"text", "不会发出"}},
         400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scene(s, {{"typing_user", c.typist}});
        const std::size_t from = s.log_lines().size();
        const long long t0 = s.get("/sim/clock").json()["paused_ms"].get<long long>();
        const auto a = s.post_json("/press", c.request.dump());
        EXPECT_EQ(a.status, c.status) << a.body;
        const auto ev = events(s);
        const auto st = steps(s, a);
        EXPECT_TRUE(has(st, "user_input:typing")) << json(st).dump();
        if (c.status == 400) {
            EXPECT_EQ(a.json(), json({{"error", kTyping}, {"code", "user_typing"}}));
            EXPECT_TRUE(has(st, "user_input:still_typing"));
            EXPECT_EQ(count_prefix(ev, "ctrl"), 0) << json(ev).dump();
            EXPECT_EQ(count_prefix(ev, "backspace"), 0);
            EXPECT_EQ(count_prefix(ev, "enter"), 0);
            EXPECT_TRUE(chat_messages(s).empty());
            EXPECT_EQ(log_count(s, from, "ERROR - ❌ " + kTyping), 1u);
            const long long waited = s.get("/sim/clock").json()["paused_ms"].get<long long>() - t0;
            EXPECT_LT(waited, 12000) << "the wait is bounded";
            continue;
        }
        EXPECT_TRUE(has(st, "user_input:idle"));
        // Every key of the send came after the user's last character.
        const auto last_user = std::find_if(ev.rbegin(), ev.rend(), [](const std::string& e) {
                                   return e.rfind("user:", 0) == 0;
                               }).base();
        const auto first_ours = std::find_if(ev.begin(), ev.end(), [](const std::string& e) {
            return e == "enter" || e.rfind("ctrl", 0) == 0;
        });
        if (std::string(c.name) == "typing between paste and Enter") {
            const auto first_enter = std::find(ev.begin(), ev.end(), "enter");
            EXPECT_GE(first_enter - ev.begin(), last_user - ev.begin()) << json(ev).dump();
        } else {
            EXPECT_GE(first_ours - ev.begin(), last_user - ev.begin()) << json(ev).dump();
        }
        EXPECT_EQ(chat_messages(s).size(), 1u) << "one message, no stray one: " << chat_messages(s).dump();
    }
}

// A client closed to its tray (running, main window hidden): the composites
// show it and send; a single send has no window to type into.
TEST(TrayClient, IsShownForTheComposites) {
    ServiceProcess& s = harness().service();
    scene(s, {{"main_visible", false}});
    const std::size_t from = s.log_lines().size();
    auto a = s.post_json("/press", json({{"key", "sendMessage"}, {"text", "托盘"}}).dump());
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(chat_messages(s).size(), 1u);
    EXPECT_EQ(log_count(s, from, "INFO - 企业微信窗口已隐藏到托盘，正在显示窗口"), 1u);
    EXPECT_EQ(count_prefix(events(s), "show:"), 1);

    scene(s, {{"main_visible", false}});
    a = s.post_json("/press", json({{"key", "sendText"}, {"text", "单条"}}).dump());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json(), json({{"error", kNotInFront}, {"code", "not_foreground"}}));
}

}  // namespace
