// Keys only into a chat window of the client, on the real Windows build under
// Wine: the fake client's own settings window (a top-level window of
// WXWork.exe with a system EDIT control that has the focus) in front. The
// fake client leaves a lone Alt to DefWindowProc, so the activation's Alt,
// reaching that window, opens the client's keyboard menu on its one UI
// thread. Pauses are real here.
#include <gtest/gtest.h>

#include <algorithm>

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
        EXPECT_EQ(a.json(), json({{"error", kNotInFront}}));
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
}

}  // namespace
}  // namespace qp::wine
