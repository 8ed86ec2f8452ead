// Keys and pastes reach only the chat client, on the real Windows build:
// quillpost.exe under Wine with the fake WeCom client and another program
// (tools/other-app): an eager clipboard monitor, a program that pastes first,
// a Notepad-like window that takes the foreground.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "support/localHttpServer.h"
#include "testPictures.h"
#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {
using nlohmann::json;

const std::string kNotInFront = "企业微信窗口不在前台，已停止发送";

std::vector<std::string> steps_of(WineService& service, const test::HttpAnswer& a) {
    const std::string id = a.headers.at("x-quillpost-send-id");
    std::vector<std::string> out;
    const json journal = service.get("/api/sends").json();  // held: a range-for keeps no temporary behind []
    for (const auto& s : journal["sends"])
        if (s["id"] == id)
            for (const auto& step : s["steps"])
                out.push_back(step["name"].get<std::string>() + ":" + step["outcome"].get<std::string>());
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Keys of a send that reached Notepad (the activation's lone Alt, which goes to
// whatever window is in front before WeCom comes forward, is left out).
std::vector<json> send_keys(const OtherApp& app) {
    std::vector<json> out;
    for (const auto& k : app.keys())
        if (k.value("vk", 0) != 0x12) out.push_back(k);
    return out;
}

// Enter key-downs the fake client's window procedure received.
int enters(const FakeWeCom& fake) {
    int n = 0;
    for (const auto& e : fake.events())
        if (e.value("event", std::string()) == "key" && e.value("vk", 0) == 0x0D && !e.value("up", true)) ++n;
    return n;
}

std::size_t pastes(const FakeWeCom& fake) {
    const auto ev = fake.events();
    return static_cast<std::size_t>(
        std::count_if(ev.begin(), ev.end(), [](const json& e) { return e.value("event", std::string()) == "paste"; }));
}

// Waits for a log line holding `needle` among the lines after the first `from`.
bool wait_for_new_log(WineService& service, const std::string& needle, std::size_t from) {
    return eventually([&] {
        const auto lines = service.log_lines();
        return std::any_of(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end(),
                           [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }, std::chrono::seconds(20));
}

test::HttpAnswer press(WineService& service, const json& request) {
    return service.post_json("/press", request.dump());
}

// A monitor that reads every clipboard change is no proof of a paste: the
// client's own reads still arrive for every action, and a paste the client
// does not take is refused with no Enter anywhere, however eagerly the
// monitor read it.
TEST(ClientOnlyUnderWine, AnEagerClipboardMonitorIsNoProof) {
    WineSession session;
    test::LocalHttpServer server;
    const std::string report = std::string("%PDF-1.4\n") + std::string(300, 'x');
    server.on("/dl/report.pdf", [&](const test::SeenRequest&) { return test::Reply::text(report, "application/pdf"); });
    FakeWeCom fake(session);
    OtherApp monitor(session, OtherApp::Mode::monitor);
    OtherApp notepad(session, OtherApp::Mode::decoy);
    WineService service(session);
    ASSERT_TRUE(wait_for_service_tray(session));

    // The scene where any read used to count: a Notepad in front. The single
    // send types nothing at all, so nothing goes into it.
    notepad.command({{"cmd", "focus"}});
    auto a = press(service, {{"key", "sendText"}, {"text", "不进记事本"}});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.json(), json({{"error", kNotInFront}, {"code", "not_foreground"}}));
    EXPECT_TRUE(send_keys(notepad).empty()) << json(send_keys(notepad)).dump();

    // The client in front: each action's paste reaches it whole, the monitor's
    // request for the same data is refused and named.
    ASSERT_EQ(service.get("/callQyWx").json()["status"], "success");
    const struct {
        json request;
        std::vector<std::string> parts;  // the types the message holds
    } cases[] = {
        {{{"key", "sendText"}, {"text", "监视器在旁"}}, {"text"}},
        {{{"key", "sendImage"}, {"img", test::ALPHA_PNG_BASE64}}, {"image"}},
        {{{"key", "sendFile"}, {"url", server.url("/dl/report.pdf")}}, {"file"}},
        {{{"key", "sendMessage"}, {"text", "组合"}, {"imgList", {test::ALPHA_PNG_BASE64}}}, {"text", "image"}},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request["key"].get<std::string>());
        a = press(service, c.request);
        ASSERT_EQ(a.status, 200) << a.body;
        ASSERT_TRUE(fake.wait_for_messages(++sent));
        const json message = fake.transcript().back();
        std::vector<std::string> types;
        for (const auto& part : message["parts"]) types.push_back(part["type"]);
        EXPECT_EQ(types, c.parts) << message.dump();
        if (c.request.contains("text")) {
            EXPECT_EQ(message["parts"][0]["text"], c.request["text"]);
        }
        if (c.parts[0] == "file") {
            EXPECT_EQ(message["parts"][0]["size"], report.size());
        }
        const auto steps = steps_of(service, a);
        EXPECT_TRUE(has(steps, "read_by_other:OtherApp.exe")) << "the monitor asked and got nothing: " << json(steps).dump();
    }
    const auto reads = monitor.events();
    EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [](const json& e) { return e["event"] == "read" && !e["got"]; }))
        << "the monitor's requests were refused";

    // The client answers, then stops at the paste: the monitor reads it at
    // once, the client not within 5 s. No Enter, a 400, and once the client
    // goes on, its late Ctrl+V finds the paste taken back.
    const int enters_before = enters(fake);
    const std::size_t pastes_before = pastes(fake);
    fake.command({{"cmd", "slow_paste"}, {"ms", 8000}});
    a = press(service, {{"key", "sendText"}, {"text", "没人读"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json(), json({{"error", "企业微信未接收第 1 项内容"}, {"code", "paste_not_read"}}));
    const auto steps = steps_of(service, a);
    EXPECT_TRUE(has(steps, "read_by_other:OtherApp.exe")) << json(steps).dump();
    EXPECT_TRUE(has(steps, "paste:not_read")) << json(steps).dump();
    ASSERT_TRUE(eventually([&] { return pastes(fake) > pastes_before; }, std::chrono::seconds(20)));
    fake.command({{"cmd", "slow_paste"}, {"ms", 0}});
    fake.command({{"cmd", "draft"}});  // every key before this one handled
    EXPECT_EQ(enters(fake), enters_before) << "no Enter reached the client";
    EXPECT_TRUE(send_keys(notepad).empty()) << json(send_keys(notepad)).dump();
    EXPECT_EQ(fake.transcript().size(), sent);
    EXPECT_TRUE(fake.command({{"cmd", "draft"}})["parts"].empty()) << "the late paste found nothing";
}

// Another program's window in front: at the start of a send nothing is typed;
// taking the front between the paste and the Enter stops the send before the
// Enter; during an unread paste it gets none of the clearing keys; and a
// program that reads the paste before the client gets nothing of it.
TEST(ClientOnlyUnderWine, AnotherProgramInFrontGetsNoKeys) {
    WineSession session;
    FakeWeCom fake(session);
    OtherApp notepad(session, OtherApp::Mode::decoy);
    WineService service(session);
    ASSERT_TRUE(wait_for_service_tray(session));
    ASSERT_EQ(service.get("/callQyWx").json()["status"], "success");

    // 1. In front from the start.
    notepad.command({{"cmd", "focus"}});
    auto a = press(service, {{"key", "sendText"}, {"text", "不该出现"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json(), json({{"error", kNotInFront}, {"code", "not_foreground"}}));
    EXPECT_TRUE(send_keys(notepad).empty()) << json(send_keys(notepad)).dump();
    EXPECT_TRUE(service.wait_for_log("类名 Notepad"));

    // 2. Takes the front as soon as the client pasted: the client holds the
    //    draft, and no Enter goes anywhere. (Wine has no foreground lock, so
    //    the program's SetForegroundWindow always works; on Windows a click
    //    of the user's or a program allowed to would do the same.)
    ASSERT_EQ(service.get("/callQyWx").json()["status"], "success");
    notepad.command({{"cmd", "steal_on_paste"}, {"events", WineSession::windows_path(fake.dir() / "events.jsonl")}});
    a = press(service, {{"key", "sendText"}, {"text", "留在草稿"}});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.json(), json({{"error", kNotInFront}, {"code", "not_foreground"}}));
    EXPECT_TRUE(send_keys(notepad).empty()) << json(send_keys(notepad)).dump();
    EXPECT_EQ(enters(fake), 0);
    EXPECT_TRUE(fake.transcript().empty());
    EXPECT_EQ(fake.command({{"cmd", "draft"}})["parts"], json::array({{{"type", "text"}, {"text", "留在草稿"}}}));

    // 3. The client stops at the paste with it unread, and Notepad comes to
    //    the front meanwhile: neither Ctrl+A nor Backspace reaches it.
    ASSERT_EQ(service.get("/callQyWx").json()["status"], "success");
    const std::size_t pastes_before = pastes(fake);
    fake.command({{"cmd", "slow_paste"}, {"ms", 7000}});
    std::size_t from = service.log_lines().size();
    auto unread = std::async(std::launch::async, [&] { return press(service, {{"key", "sendText"}, {"text", "没读"}}); });
    ASSERT_TRUE(wait_for_new_log(service, "已执行粘贴操作 (Ctrl+V)", from));
    notepad.command({{"cmd", "focus"}});
    a = unread.get();
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json(), json({{"error", "企业微信未接收第 1 项内容"}, {"code", "paste_not_read"}}));
    EXPECT_TRUE(has(steps_of(service, a), "foreground:other_window"));
    EXPECT_TRUE(send_keys(notepad).empty()) << json(send_keys(notepad)).dump();

    // 4. A program that pastes before the client gets nothing; the client's
    //    own (late) paste arrives.
    ASSERT_TRUE(eventually([&] { return pastes(fake) > pastes_before; }, std::chrono::seconds(20)));
    fake.command({{"cmd", "draft"}});
    ASSERT_EQ(service.get("/callQyWx").json()["status"], "success");
    fake.command({{"cmd", "slow_paste"}, {"ms", 1500}});
    from = service.log_lines().size();
    auto slow = std::async(std::launch::async, [&] {
        return press(service, {{"key", "sendMessage"}, {"imgList", {test::ALPHA_PNG_BASE64}}});
    });
    ASSERT_TRUE(wait_for_new_log(service, "已执行粘贴操作 (Ctrl+V)", from));
    const json pasted = notepad.command({{"cmd", "read_clipboard"}});
    EXPECT_EQ(pasted["format"], 8) << "the picture was announced: " << pasted.dump();
    EXPECT_FALSE(pasted["got"].get<bool>()) << pasted.dump();
    a = slow.get();
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(has(steps_of(service, a), "read_by_other:OtherApp.exe"));
    EXPECT_TRUE(fake.wait_for_messages(1));
    EXPECT_TRUE(send_keys(notepad).empty());
}

}  // namespace
}  // namespace qp::wine
