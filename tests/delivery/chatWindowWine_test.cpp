// Keys only into a chat window of the client, on the real Windows build under
// Wine: the fake client's own settings window (a top-level window of
// WXWork.exe with a system EDIT control that has the focus) in front. The
// fake client leaves a lone Alt to DefWindowProc, so the activation's Alt,
// reaching that window, opens the client's keyboard menu on its one UI
// thread. Pauses are real here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "support/localHttpServer.h"
#include "testPictures.h"
#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {
using nlohmann::json;

const std::string kNotInFront = "企业微信窗口不在前台，已停止发送";
// GUI_INMENUMODE, GUI_SYSTEMMENUMODE, GUI_POPUPMENUMODE (the caret bit aside).
constexpr int kMenuFlags = 0x4 | 0x8 | 0x10;

// Opens (or raises) the client's settings window with the focus in its edit
// field; its handle.
platform::WindowHandle settings_in_front(FakeWeCom& fake) {
    const json r = fake.command({{"cmd", "open_editor"}, {"title", "设置"}});
    const auto h = r.at("handle").get<platform::WindowHandle>();
    EXPECT_TRUE(eventually([&] {
        return fake.command({{"cmd", "windows"}}).at("foreground").get<platform::WindowHandle>() == h;
    })) << r.dump();
    return h;
}

// Key messages the settings window's edit field got; `with_alt`: the
// activation's Alt tap included (it goes to whatever window is in front).
std::size_t editor_keys(const FakeWeCom& fake, bool with_alt = true) {
    constexpr int kAlt = 0x12;
    const auto ev = fake.events();
    return static_cast<std::size_t>(std::count_if(ev.begin(), ev.end(), [&](const json& e) {
        return e["event"] == "editor-key" && (with_alt || e["vk"] != kAlt);
    }));
}

std::size_t menu_entries(const FakeWeCom& fake) {
    const auto ev = fake.events();
    return static_cast<std::size_t>(std::count_if(
        ev.begin(), ev.end(), [](const json& e) { return e["event"] == "menu" && e["state"] == "enter"; }));
}

test::HttpAnswer press(WineService& service, const json& request) {
    return service.post_json("/press", request.dump());
}

// With the settings window in front: every single send answers 400 with no
// key in that window and nothing in its field; the composite brings the
// chat forward (the menu its Alt opens is left first) and arrives whole.
TEST(ChatWindowUnderWine, TheClientsOtherWindowGetsNoKey) {
    WineSession session;
    test::LocalHttpServer server;
    server.on("/notes.txt", [](const test::SeenRequest&) { return test::Reply::text("纯文本附件", "text/plain"); });
    server.on("/report.pdf", [](const test::SeenRequest&) { return test::Reply::text("%PDF-1.4 x", "application/pdf"); });
    FakeWeCom fake(session);
    WineService service(session);
    ASSERT_TRUE(wait_for_service_tray(session));

    const json singles[] = {
        {{"key", "sendText"}, {"text", "不该进设置"}},
        {{"key", "sendImage"}, {"img", test::ALPHA_PNG_BASE64}},
        {{"key", "sendFile"}, {"url", server.url("/notes.txt")}},
        {{"key", "sendFile"}, {"url", server.url("/report.pdf")}},
    };
    for (const auto& req : singles) {
        SCOPED_TRACE(req.dump());
        settings_in_front(fake);
        const std::size_t keys_before = editor_keys(fake);
        const auto a = press(service, req);
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(a.json(), json({{"error", kNotInFront}, {"code", "not_foreground"}}));
        EXPECT_EQ(editor_keys(fake), keys_before) << json(fake.events()).dump();
        EXPECT_EQ(fake.command({{"cmd", "editor"}})["text"], "");
    }
    EXPECT_TRUE(service.wait_for_log("类名 FakeWeComSettings，标题 设置，进程 WXWork.exe"));
    EXPECT_TRUE(fake.transcript().empty());

    settings_in_front(fake);
    const std::size_t keys_before = editor_keys(fake, false);
    const auto a = press(service, {{"key", "sendMessage"}, {"text", "进了聊天"}, {"urlList", {server.url("/report.pdf")}}});
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fake.wait_for_messages(1)) << json(fake.events()).dump();
    const json parts = fake.transcript()[0]["parts"];
    ASSERT_EQ(parts.size(), 2u) << parts.dump();
    EXPECT_EQ(parts[0], json({{"type", "text"}, {"text", "进了聊天"}}));
    EXPECT_EQ(parts[1]["type"], "file");
    EXPECT_EQ(editor_keys(fake, false), keys_before) << "no key of the send but the activation's Alt";
    EXPECT_EQ(fake.command({{"cmd", "editor"}})["text"], "");
    EXPECT_EQ(fake.command({{"cmd", "input_state"}})["menu_flags"].get<int>() & kMenuFlags, 0) << "no menu left open";

    // The settings window comes up under the paste: the client's read happens
    // while it is in front, so it is no proof and gets nothing; no clearing
    // key and no Enter reach that window.
    ASSERT_EQ(service.get("/callQyWx").json()["status"], "success");
    fake.command({{"cmd", "editor_on_paste"}});
    const std::size_t before_late = editor_keys(fake);
    const auto late = press(service, {{"key", "sendText"}, {"text", "设置弹出"}});
    EXPECT_EQ(late.status, 400) << late.body;
    EXPECT_EQ(late.json(), json({{"error", "企业微信未接收第 1 项内容"}, {"code", "paste_not_read"}}));
    EXPECT_EQ(editor_keys(fake), before_late);
    EXPECT_EQ(fake.command({{"cmd", "editor"}})["text"], "");
    EXPECT_EQ(fake.transcript().size(), 1u);
    EXPECT_TRUE(service.wait_for_log("剪贴板内容被其他程序请求，未交给它: WXWork.exe（聊天窗口不在前台）"));
}

// Failure windows of the client with the focus: the composite closes them,
// its Alt reaches the client's thread through one of them; then eight texts
// at once. All arrive, and no menu is left open.
void failure_windows_then_eight_texts(FakeWeCom& fake, WineService& service) {
    const std::size_t before = fake.transcript().size();
    const auto failures = fake.open_windows("WXworkWindow - 企业微信", "", true, 2);
    ASSERT_TRUE(fake.command({{"cmd", "focus"}, {"handle", failures[1]}})["ok"].get<bool>());
    const auto a = press(service, {{"key", "sendMessage"}, {"text", "失败窗口之后"}});
    ASSERT_EQ(a.status, 200) << a.body;
    std::vector<std::future<test::HttpAnswer>> texts;
    for (int i = 0; i < 8; ++i)
        texts.push_back(std::async(std::launch::async, [&, i] {
            return press(service, {{"key", "sendText"}, {"text", "并发 " + std::to_string(i)}});
        }));
    for (auto& f : texts) EXPECT_EQ(f.get().status, 200);
    ASSERT_TRUE(fake.wait_for_messages(before + 9)) << json(fake.events()).dump();
    const auto t = fake.transcript();
    EXPECT_EQ(t[before]["parts"], json::array({{{"type", "text"}, {"text", "失败窗口之后"}}}));
    std::set<std::string> got;
    for (std::size_t i = before + 1; i < t.size(); ++i) got.insert(t[i]["parts"][0]["text"].get<std::string>());
    EXPECT_EQ(got.size(), 8u) << "each text once";
    EXPECT_EQ(fake.command({{"cmd", "input_state"}})["menu_flags"].get<int>() & kMenuFlags, 0);
}

// Ten rounds at the events pace: the settings window in front, a composite
// (its Alt goes to the client's thread through that window and opens the
// menu once the thread takes it), then a text. Every message arrives.
TEST(ChatWindowUnderWine, TenRoundsFromTheSettingsWindowAtTheEventsPaceAllArrive) {
    WineSession session;
    FakeWeCom fake(session);
    WineService service(session, {.settings = {{"pace", "events"}}});
    ASSERT_TRUE(wait_for_service_tray(session));
    constexpr int kRounds = 10;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        settings_in_front(fake);
        auto a = press(service, {{"key", "sendMessage"}, {"text", "组合 " + std::to_string(round)}});
        ASSERT_EQ(a.status, 200) << a.body;
        a = press(service, {{"key", "sendText"}, {"text", "随后 " + std::to_string(round)}});
        ASSERT_EQ(a.status, 200) << a.body;
        ASSERT_TRUE(fake.wait_for_messages(static_cast<std::size_t>(2 * round))) << json(fake.events()).dump();
    }
    const auto t = fake.transcript();
    ASSERT_EQ(t.size(), static_cast<std::size_t>(2 * kRounds));
    for (int round = 1; round <= kRounds; ++round) {
        EXPECT_EQ(t[2 * round - 2]["parts"], json::array({{{"type", "text"}, {"text", "组合 " + std::to_string(round)}}}));
        EXPECT_EQ(t[2 * round - 1]["parts"], json::array({{{"type", "text"}, {"text", "随后 " + std::to_string(round)}}}));
    }
    EXPECT_EQ(fake.command({{"cmd", "editor"}})["text"], "");
    EXPECT_EQ(fake.command({{"cmd", "input_state"}})["menu_flags"].get<int>() & kMenuFlags, 0) << "no menu left open";
    // The rounds show the fault only while the Alt does open the client's
    // menu (under Wine it does, every round); each left it before typing.
    EXPECT_GE(menu_entries(fake), static_cast<std::size_t>(kRounds / 2));

    failure_windows_then_eight_texts(fake, service);
}

// The same after failure windows at the fixed pace.
TEST(ChatWindowUnderWine, FailureWindowsWithTheFocusThenEightTextsAtTheFixedPaceAllArrive) {
    WineSession session;
    FakeWeCom fake(session);
    WineService service(session);
    ASSERT_TRUE(wait_for_service_tray(session));
    failure_windows_then_eight_texts(fake, service);
}

std::vector<std::string> steps_of(WineService& service, const test::HttpAnswer& a) {
    const std::string id = a.headers.at("x-quillpost-send-id");
    std::vector<std::string> out;
    const json journal = service.get("/api/sends").json();
    for (const auto& rec : journal["sends"])
        if (rec["id"] == id)
            for (const auto& step : rec["steps"])
                out.push_back(step["name"].get<std::string>() + ":" + step["outcome"].get<std::string>());
    return out;
}

// A user typing into the chat input (another process's SendInput, which the
// service cannot tell from a keyboard: it counts as the user's): one letter
// every 300 ms while `typing` holds.
void type_slowly(ProbeDesktop& probe, const std::atomic<bool>& typing, std::atomic<int>& typed) {
    constexpr std::uint16_t kA = 'A';
    while (typing) {
        probe.raw_keys({{kA, false}, {kA, true}});
        ++typed;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

std::size_t index_of_last(const std::vector<json>& ev, const std::function<bool(const json&)>& pred) {
    for (std::size_t i = ev.size(); i-- > 0;)
        if (pred(ev[i])) return i;
    return std::string::npos;
}

// A user typing slowly into the client while a send starts: the send waits
// until they have been idle 1.5 s, then types; its paste comes after their
// last letter. A user who never stops gets the refusal, with nothing typed.
TEST(TypingUserUnderWine, TheSendWaitsForTheUserAndGivesUpAfterTenSeconds) {
    WineSession session;
    FakeWeCom fake(session);
    WineService service(session);
    ASSERT_TRUE(wait_for_service_tray(session));
    ASSERT_EQ(service.get("/callQyWx").json()["status"], "success");
    ProbeDesktop probe(session);

    // 1. Types for about 2.5 s from the send's start.
    std::atomic<bool> typing{true};
    std::atomic<int> typed{0};
    std::thread user([&] { type_slowly(probe, typing, typed); });
    ASSERT_TRUE(eventually([&] { return typed > 0; }));
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [&] {
        return press(service, {{"key", "sendText"}, {"text", "等你打完"}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    typing = false;
    user.join();
    const auto stopped = std::chrono::steady_clock::now();
    auto a = answer.get();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(1400)) << "not idle long enough";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
    ASSERT_TRUE(fake.wait_for_messages(1));
    const std::string text = fake.transcript()[0]["parts"][0]["text"];
    EXPECT_EQ(text, std::string(static_cast<std::size_t>(typed.load()), 'a') + "等你打完") << "the user's letters, then ours";
    const auto ev = fake.events();
    const std::size_t last_user = index_of_last(ev, [](const json& e) {
        return e["event"] == "key" && e["vk"] == 'A' && !e["ctrl"].get<bool>();
    });
    const std::size_t paste = index_of_last(ev, [](const json& e) { return e["event"] == "paste"; });
    ASSERT_NE(last_user, std::string::npos);
    ASSERT_NE(paste, std::string::npos);
    EXPECT_GT(paste, last_user);
    const auto st = steps_of(service, a);
    EXPECT_NE(std::find(st.begin(), st.end(), "user_input:typing"), st.end()) << json(st).dump();
    EXPECT_NE(std::find(st.begin(), st.end(), "user_input:idle"), st.end()) << json(st).dump();

    // 2. Never stops: after 10 s the send gives up and types nothing.
    const std::size_t keys_before = fake.events().size();
    typing = true;
    std::thread busy([&] { type_slowly(probe, typing, typed); });
    a = press(service, {{"key", "sendText"}, {"text", "不会发出"}});
    typing = false;
    busy.join();
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.json(), json({{"error", "用户正在输入，已停止发送"}, {"code", "user_typing"}}));
    const auto after = fake.events();
    for (std::size_t i = keys_before; i < after.size(); ++i)
        EXPECT_FALSE(after[i]["event"] == "key" && (after[i]["ctrl"].get<bool>() || after[i]["vk"] == 0x0D))
            << "a key of the send: " << after[i].dump();
    EXPECT_EQ(fake.transcript().size(), 1u);
    EXPECT_TRUE(service.wait_for_log("ERROR - ❌ 用户正在输入，已停止发送"));
    // Our own keys are not the user's: a send with nobody typing waits for nothing.
    const std::size_t from = service.log_lines().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    a = press(service, {{"key", "sendText"}, {"text", "没人打字"}});
    ASSERT_EQ(a.status, 200) << a.body;
    const auto lines = service.log_lines();
    EXPECT_TRUE(std::none_of(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), [](const std::string& l) {
        return l.find("用户正在使用键盘或鼠标") != std::string::npos;
    })) << "the service's own Ctrl+V counted as the user's";
}

}  // namespace
}  // namespace qp::wine
