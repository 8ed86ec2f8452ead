// Sends against a fake client that behaves like an ordinary Win32 window (it
// leaves Alt to DefWindowProc, so a lone Alt opens its keyboard menu), on the
// real Windows build under Wine with unmanaged windows. Pauses are real here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>

#include "fake-wecom/contentHash.h"
#include "support/localHttpServer.h"
#include "testPictures.h"
#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int VK_BACK = 0x08, VK_RETURN = 0x0D, VK_CONTROL = 0x11, VK_MENU = 0x12, VK_LSHIFT = 0xA0;

// Wine's tray window for the service's icon takes the foreground once, soon
// after the start: wait for it, then put the client in front.
void client_in_front(WineSession& session, FakeWeCom& fake) {
    ProbeDesktop probe(session);
    eventually([&] { return has_window(probe, "__winex11_standalone_tray"); }, 15s);
    // A lone Alt to the client itself would open its menu: tap only when
    // another window is in front.
    if (probe.foreground_window() != fake.main_window()) probe.alt_tap();
    probe.set_foreground_window(fake.main_window());
    ASSERT_TRUE(eventually([&] { return probe.foreground_window() == fake.main_window(); }, 10s));
}

std::vector<json> key_events(const FakeWeCom& fake) {
    std::vector<json> out;
    for (const auto& e : fake.events())
        if (e["event"] == "key") out.push_back(e);
    return out;
}

std::size_t menu_entries(const FakeWeCom& fake) {
    const auto ev = fake.events();
    return static_cast<std::size_t>(std::count_if(ev.begin(), ev.end(), [](const json& e) {
        return e["event"] == "menu" && e["state"] == "enter";
    }));
}

// Every key the client acted on came with exactly the modifiers it needs
// (Ctrl for A and V, none for Enter and Backspace), every Ctrl that went
// down came up, and no modifier is down now.
void expect_clean_keys(FakeWeCom& fake, std::size_t from) {
    const auto keys = key_events(fake);
    int ctrl_down = 0, ctrl_up = 0;
    for (std::size_t i = from; i < keys.size(); ++i) {
        const json& k = keys[i];
        const int vk = k["vk"].get<int>();
        const bool up = k["up"].get<bool>();
        if (vk == VK_CONTROL) (up ? ctrl_up : ctrl_down)++;
        if (up) continue;
        if (vk == 'A' || vk == 'V') {
            EXPECT_TRUE(k["ctrl"].get<bool>() && !k["alt"].get<bool>() && !k["shift"].get<bool>()) << k.dump();
        } else if (vk == VK_RETURN || vk == VK_BACK) {
            EXPECT_FALSE(k["ctrl"].get<bool>() || k["alt"].get<bool>() || k["shift"].get<bool>() || k["win"].get<bool>())
                << k.dump();
        }
    }
    EXPECT_GT(ctrl_down, 0);
    EXPECT_EQ(ctrl_down, ctrl_up);
    const json state = fake.command({{"cmd", "input_state"}});
    EXPECT_EQ(state, json({{"ctrl", false}, {"shift", false}, {"alt", false}, {"win", false}, {"menu_flags", 0}}));
}

class SendsUnderWine : public ::testing::Test {
protected:
    WineSession session;
    test::LocalHttpServer server;
};

// The same sends at each pace of the settings file ("pace"): the fixed
// pauses, and the events they stand for.
class SendsAtEachPace : public SendsUnderWine, public ::testing::WithParamInterface<const char*> {};

// The composite, the custom list and a text right after /callQyWx, each with
// the client in front before it starts; then a Ctrl held down by a user and a
// menu the user opened, both of which the service clears before it types;
// eight texts at once; a composite to a client that reads each paste late.
TEST_P(SendsAtEachPace, EverySendArrivesWholeInOrderOnceWithTheClientInFront) {
    const std::string report = "周报 body\r\n" + std::string(3000, 'x');
    server.on("/files/report.pdf", [&](const test::SeenRequest&) { return test::Reply::text(report, "application/pdf"); });
    test::Bytes big_rgb;
    const test::Bytes big = test::rgba_png(40, 30, &big_rgb);
    const std::string big_hash = fake_wecom::rgb_hash_hex(big_rgb.data(), 40, 30);
    const std::string report_hash = fake_wecom::hash_hex(report.data(), report.size());

    FakeWeCom fake(session);
    WineService service(session, {.settings = {{"pace", GetParam()}}});
    client_in_front(session, fake);
    const std::size_t keys_from = key_events(fake).size();
    EXPECT_EQ(service.get("/api/info").json()["pace"], GetParam());

    // 1. sendMessage: a text, two pictures and a file as one message.
    auto a = service.post_json("/press", json({{"key", "sendMessage"},
                                               {"text", "本周报表 📊"},
                                               {"imgList", {test::ALPHA_PNG_BASE64, test::base64_encode(big)}},
                                               {"urlList", {server.url("/files/report.pdf")}}})
                                             .dump());
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fake.wait_for_messages(1)) << json(fake.events()).dump();
    ASSERT_TRUE(service.wait_for_log("📤 清空剪切板"));

    // 2. sendCustomizeMessage: text, picture and file, one message each.
    ASSERT_EQ(fake.command({{"cmd", "windows"}}).at("foreground").get<platform::WindowHandle>(), fake.main_window());
    a = service.post_json("/press", json({{"key", "sendCustomizeMessage"},
                                          {"customizeMessageList",
                                           {{{"key", "text"}, {"value", "第一条"}},
                                            {{"key", "img"}, {"value", test::ALPHA_PNG_BASE64}},
                                            {{"key", "url"}, {"value", server.url("/files/report.pdf")}}}}})
                                        .dump());
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fake.wait_for_messages(4)) << json(fake.events()).dump();

    // 3. /callQyWx with the client already in front, then a plain sendText.
    a = service.get("/callQyWx");
    ASSERT_EQ(a.json().at("status"), "success") << a.body;
    a = service.post_json("/press", json({{"key", "sendText"}, {"text", "紧接着"}}).dump());
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fake.wait_for_messages(5)) << json(fake.events()).dump();

    EXPECT_EQ(menu_entries(fake), 0u) << "a menu opened during the sends";
    expect_clean_keys(fake, keys_from);

    // 4. A user holds Shift down: the service lets it go before it types, so
    //    its Ctrl+V is no Ctrl+Shift+V.
    {
        ProbeDesktop probe(session);
        probe.raw_keys({{VK_LSHIFT, false}});
    }
    a = service.post_json("/press", json({{"key", "sendText"}, {"text", "按住的 Shift"}}).dump());
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fake.wait_for_messages(6)) << json(fake.events()).dump();

    // 5. The client's keyboard menu is open (a lone Alt reached it): the
    //    activation closes it before anything is typed.
    {
        ProbeDesktop probe(session);
        probe.raw_keys({{VK_MENU, false}, {VK_MENU, true}});
        ASSERT_TRUE(eventually([&] { return probe.in_menu_mode(fake.main_window()); }, 10s));
    }
    a = service.get("/callQyWx");
    ASSERT_EQ(a.json().at("status"), "success") << a.body;
    EXPECT_TRUE(service.wait_for_log(" - INFO - 已退出菜单模式"));
    a = service.post_json("/press", json({{"key", "sendText"}, {"text", "菜单之后"}}).dump());
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fake.wait_for_messages(7)) << json(fake.events()).dump();

    const auto t = fake.transcript();
    ASSERT_EQ(t.size(), 7u);
    const auto image = [](const std::string& hash, int w, int h) {
        return json({{"type", "image"}, {"width", w}, {"height", h}, {"bits", 24}, {"hash", hash}});
    };
    const auto text = [](const std::string& s) { return json({{"type", "text"}, {"text", s}}); };
    const auto file_hash = [](const json& part) { return part.at("hash"); };
    ASSERT_EQ(t[0]["parts"].size(), 4u) << t[0].dump();
    EXPECT_EQ(t[0]["parts"][0], text("本周报表 📊"));
    EXPECT_EQ(t[0]["parts"][1], image(test::alpha_png_rgb_hash(), 3, 2));
    EXPECT_EQ(t[0]["parts"][2], image(big_hash, 40, 30));
    EXPECT_EQ(file_hash(t[0]["parts"][3]), report_hash);
    EXPECT_EQ(t[1]["parts"], json::array({text("第一条")}));
    EXPECT_EQ(t[2]["parts"], json::array({image(test::alpha_png_rgb_hash(), 3, 2)}));
    ASSERT_EQ(t[3]["parts"].size(), 1u);
    EXPECT_EQ(file_hash(t[3]["parts"][0]), report_hash);
    EXPECT_EQ(t[4]["parts"], json::array({text("紧接着")}));
    EXPECT_EQ(t[5]["parts"], json::array({text("按住的 Shift")}));
    EXPECT_EQ(t[6]["parts"], json::array({text("菜单之后")}));
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i]["seq"], i + 1);

    // Keys 4 and 5 included: no modifier left down, the one menu closed.
    expect_clean_keys(fake, keys_from);
    EXPECT_EQ(menu_entries(fake), 1u);

    // 6. Eight texts at once: each arrives once and whole, none mixed into
    //    another (the desktop takes them one at a time).
    std::set<std::string> texts;
    std::vector<std::future<test::HttpAnswer>> eight;
    for (int i = 0; i < 8; ++i) {
        const std::string body = "并发 " + std::to_string(i) + " " + std::string(40 + i, 'a' + i);
        texts.insert(body);
        eight.push_back(std::async(std::launch::async, [&service, body] {
            return service.post_json("/press", json({{"key", "sendText"}, {"text", body}}).dump());
        }));
    }
    for (auto& f : eight) EXPECT_EQ(f.get().status, 200);
    ASSERT_TRUE(fake.wait_for_messages(15, 60s)) << json(fake.events()).dump();
    std::set<std::string> got;
    for (std::size_t i = 7; i < 15; ++i) {
        const json m = fake.transcript()[i]["parts"];
        ASSERT_EQ(m.size(), 1u) << m.dump();
        got.insert(m[0].value("text", ""));
    }
    EXPECT_EQ(got, texts);

    // 7. A client that handles each Ctrl+V 1.5 s late: text, two pictures and
    //    a file still arrive as one message, in order, each once.
    fake.command({{"cmd", "slow_paste"}, {"ms", 1500}});
    a = service.post_json("/press", json({{"key", "sendMessage"},
                                          {"text", "慢客户端"},
                                          {"imgList", {test::ALPHA_PNG_BASE64, test::base64_encode(big)}},
                                          {"urlList", {server.url("/files/report.pdf")}}})
                                        .dump());
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fake.wait_for_messages(16, 30s)) << json(fake.events()).dump();
    const json slow = fake.transcript()[15]["parts"];
    ASSERT_EQ(slow.size(), 4u) << slow.dump();
    EXPECT_EQ(slow[0], text("慢客户端"));
    EXPECT_EQ(slow[1], image(test::alpha_png_rgb_hash(), 3, 2));
    EXPECT_EQ(slow[2], image(big_hash, 40, 30));
    EXPECT_EQ(file_hash(slow[3]), report_hash);
    EXPECT_EQ(fake.transcript().size(), 16u);
    expect_clean_keys(fake, keys_from);

    const auto log = service.log_lines();
    for (const auto& l : log) EXPECT_EQ(l.find("操作时出错"), std::string::npos) << l;
    // The events pace says what it waits for, and every event came.
    const bool events = std::string(GetParam()) == "events";
    const auto has = [&](const char* needle) {
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    };
    EXPECT_EQ(has("⏳ 等待企业微信窗口在前台并获得输入焦点..."), events);
    EXPECT_EQ(has("⏳ 等待0.5秒确保焦点就绪..."), !events);
    EXPECT_FALSE(has("未等到")) << "an event did not come";
    EXPECT_FALSE(has("未响应第一次 Enter"));
}

INSTANTIATE_TEST_SUITE_P(Pace, SendsAtEachPace, ::testing::Values("fixed", "events"),
                         [](const auto& info) { return std::string(info.param); });

// Sends that can deliver nothing — a picture that is no picture or is cut
// short, a download refused or answered 404 — are answered 400 and the
// client gets no key and no paste; a text right after them arrives alone.
TEST_F(SendsUnderWine, ASendThatDeliversNothingSaysSoAndTypesNothing) {
    server.on("/gone.pdf", [](const test::SeenRequest&) { return test::Reply::text("gone", "text/plain", 404); });
    test::Bytes cut = test::jpeg_picture(64, 48);
    cut.resize(cut.size() / 2);
    // A port that refuses: the local server's own, once it is gone.
    std::string refused;
    {
        test::LocalHttpServer closed;
        refused = closed.url("/report.pdf");
    }
    struct Case {
        const char* name;
        json request;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"no picture", {{"key", "sendImage"}, {"img", test::base64_encode(test::noise(300))}},
         "执行操作失败: 🖼️ 图片验证失败: "},
        {"JPEG cut short", {{"key", "sendImage"}, {"img", test::base64_encode(cut)}}, "执行操作失败: 🖼️ 图片验证失败: "},
        {"download refused", {{"key", "sendFile"}, {"url", refused}}, "执行操作失败: "},
        {"download 404", {{"key", "sendFile"}, {"url", server.url("/gone.pdf")}}, "执行操作失败: 404"},
    };
    FakeWeCom fake(session);
    WineService service(session);
    client_in_front(session, fake);
    const std::size_t keys_from = key_events(fake).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = service.post_json("/press", c.request.dump());
        EXPECT_EQ(a.status, 400) << a.body;
        const std::string error = a.json().value("error", "");
        EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
        EXPECT_GT(error.size(), std::string("执行操作失败: ").size()) << error;
    }
    EXPECT_EQ(key_events(fake).size(), keys_from) << json(fake.events()).dump();
    for (const auto& e : fake.events()) EXPECT_NE(e["event"], "paste") << e.dump();

    const auto a = service.post_json("/press", json({{"key", "sendText"}, {"text", "之后这条到达"}}).dump());
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fake.wait_for_messages(1)) << json(fake.events()).dump();
    const auto t = fake.transcript();
    ASSERT_EQ(t.size(), 1u) << json(t).dump();
    EXPECT_EQ(t[0]["parts"], json::array({{{"type", "text"}, {"text", "之后这条到达"}}}));
}

// A client whose UI thread stops answering for 20 s: /callQyWx gives its
// failure after its five attempts instead of waiting, /health answers all the
// while, and a text it cannot read is refused and leaves nothing behind.
TEST_F(SendsUnderWine, AHungClientHoldsNothing) {
    FakeWeCom fake(session);
    WineService service(session);
    client_in_front(session, fake);
    fake.command({{"cmd", "hang"}, {"seconds", 20}});

    std::atomic<bool> done{false};
    auto call = std::async(std::launch::async, [&] {
        const auto t0 = Clock::now();
        auto a = service.get("/callQyWx");
        return std::make_pair(a, std::chrono::duration<double>(Clock::now() - t0).count());
    });
    ASSERT_TRUE(service.wait_for_log("尝试查找企业微信窗口 (尝试 1/5)"));
    bool answered_while_hung = false;
    auto text = std::async(std::launch::async, [&] {
        auto a = service.post_json("/press", json({{"key", "sendText"}, {"text", "醒来后到达"}}).dump());
        const auto ev = fake.events();
        answered_while_hung = std::none_of(ev.begin(), ev.end(), [](const json& e) { return e["event"] == "hang-end"; });
        done = true;
        return a;
    });
    int health_answers = 0;
    while (!done) {
        // Each within 3 s: nothing the hung client does may hold it.
        const auto h = service.get("/health", std::chrono::seconds(3));
        ASSERT_EQ(h.status, 200);
        ++health_answers;
        sleep_ms(200);
    }
    const auto [answer, took] = call.get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json(), json({{"status", "fail"}, {"key", "企业微信窗口无响应"}, {"code", "client_hung"}}));
    // Five attempts of at most 0.5 s for an answer and 1 s of pause each:
    // well inside the 20 s the client hangs.
    EXPECT_LT(took, 12.0);
    EXPECT_GT(health_answers, 5);
    // The hung client would queue every key until it wakes: the send is
    // refused as hung before anything is offered or typed.
    const auto t = text.get();
    EXPECT_EQ(t.status, 400) << t.body;
    EXPECT_EQ(t.json(), json({{"error", "企业微信窗口无响应"}, {"code", "client_hung"}}));
    EXPECT_TRUE(answered_while_hung) << "the queued text waited for the client";

    const auto log = service.log_lines();
    std::size_t gave_up = log.size(), started = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].find("经过 5 次尝试后仍未能激活企业微信窗口") != std::string::npos) gave_up = i;
        if (log[i].find("📝 要发送的文本: 醒来后到达") != std::string::npos) started = i;
    }
    EXPECT_LT(gave_up, started) << "the text ran before the activation had let go of the desktop";
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) {
                  return l.find("激活窗口时出错: 企业微信窗口无响应") != std::string::npos;
              }),
              5);

    // Once the client goes on it handles whatever waited for it: no paste,
    // no key of the text's send.
    ASSERT_TRUE(eventually(
        [&] {
            const auto ev = fake.events();
            return std::any_of(ev.begin(), ev.end(), [](const json& e) { return e["event"] == "hang-end"; });
        },
        40s));
    const json draft = fake.command({{"cmd", "draft"}});  // answered after the keys that came before it
    EXPECT_EQ(draft["parts"], json::array()) << draft.dump();
    const auto ev = fake.events();
    EXPECT_TRUE(std::none_of(ev.begin(), ev.end(), [](const json& e) { return e["event"] == "paste"; }));
    EXPECT_TRUE(std::none_of(ev.begin(), ev.end(), [](const json& e) {
        return e["event"] == "key" && e.value("ctrl", false) && e.value("vk", 0) == 'V';
    })) << json(ev).dump();
    EXPECT_TRUE(fake.transcript().empty()) << json(fake.transcript()).dump();
    EXPECT_EQ(menu_entries(fake), 0u);
}

}  // namespace
}  // namespace qp::wine
