// Text and picture delivery on the real Windows build: quillpost.exe under
// Wine pastes into the fake WeCom client (WXWork.exe), which records what
// each Enter sent. Pauses run in real time here.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "fake-wecom/contentHash.h"
#include "testPictures.h"
#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {
using nlohmann::json;

// The single-item senders type into whatever has the focus. Two windows of
// the service's start take the foreground once each: the start-up pop-up
// (WineService closes it before it returns) and, under Wine, Wine's own tray
// window for the service's tray icon. Wait for the tray, then bring the fake
// client forward the way the composite senders do.
void focus_client(WineService& service) {
    const auto a = service.get("/callQyWx");
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(a.json()["status"], "success") << a.body;
}

int count_lines(const std::vector<std::string>& lines, const std::string& needle) {
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

TEST(DeliveryUnderWine, TextWithEmojiAndPicturesReachTheClientUnchanged) {
    WineSession session;
    FakeWeCom fake(session);
    WineService service(session);
    ASSERT_TRUE(wait_for_service_tray(session));

    const std::size_t log_start = service.log_lines().size();  // after the start-up lines
    focus_client(service);
    const std::string text = "你好，企业微信 👋🏽😀\n第二行: café ✅";
    auto a = service.post_json("/press", json({{"key", "sendText"}, {"text", text}}).dump());
    ASSERT_EQ(a.status, 200) << a.body;
    if (!fake.wait_for_messages(1)) {
        ProbeDesktop probe(session);
        std::string all;
        for (const auto& w : probe.enum_windows())
            all += std::to_string(w.handle) + " " + w.class_name + " '" + w.title + "' " + (w.visible ? "v" : "h") + "\n";
        FAIL() << "foreground " << probe.foreground_window() << "\n" << all << json(fake.events()).dump();
    }
    EXPECT_EQ(fake.transcript()[0]["parts"], json::array({{{"type", "text"}, {"text", text}}}));

    // The hand-made 3x2 fixture, and a larger picture whose alpha runs from
    // clear to opaque: both arrive as 24-bit pictures with their own colours.
    test::Bytes rgb;
    const test::Bytes big = test::rgba_png(64, 48, &rgb);
    const struct {
        std::string img;
        int width, height;
        std::string hash;
    } pictures[] = {
        {std::string("data:image/png;base64,") + test::ALPHA_PNG_BASE64, 3, 2, test::alpha_png_rgb_hash()},
        {test::base64_encode(big), 64, 48, fake_wecom::rgb_hash_hex(rgb.data(), 64, 48)},
    };
    std::size_t sent = 1;
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.width);
        focus_client(service);
        a = service.post_json("/press", json({{"key", "sendImage"}, {"img", p.img}}).dump());
        ASSERT_EQ(a.status, 200) << a.body;
        ASSERT_TRUE(fake.wait_for_messages(++sent))
            << "foreground: " << fake.command({{"cmd", "windows"}}).dump() << "\nevents: " << json(fake.events()).dump();
        const json part = fake.transcript()[sent - 1]["parts"][0];
        EXPECT_EQ(part, json({{"type", "image"}, {"width", p.width}, {"height", p.height}, {"bits", 24},
                              {"hash", p.hash}}));
    }
    const auto all = service.log_lines();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(log_start), all.end());
    EXPECT_EQ(count_lines(lines, "✅ 图片已成功复制到剪贴板 (Windows)"), 2);
    EXPECT_EQ(count_lines(lines, "🗑️ 已清理临时文件: "), 2);
    EXPECT_EQ(count_lines(lines, "🎉 操作成功完成！"), 2);
    EXPECT_EQ(count_lines(lines, "✅ 操作成功完成！"), 1);
    EXPECT_EQ(count_lines(lines, " - ERROR - ❌"), 0);  // copy and paste failures
}


// The installer's quit request (quillpost.exe --quit-running, the named
// event) while a composite is at the client: the message is finished and
// answered, a send that arrives after the request is refused with nothing
// typed, and only then does the service clean up and end.
TEST(DeliveryUnderWine, TheQuitRequestLetsTheSendAtTheClientFinish) {
    WineSession session;
    FakeWeCom fake(session);
    WineService service(session);
    ASSERT_TRUE(wait_for_service_tray(session));
    const std::string img = std::string("data:image/png;base64,") + test::ALPHA_PNG_BASE64;
    json composite = {{"key", "sendMessage"}, {"text", "退出前的消息"}, {"imgList", json::array()}};
    for (int i = 0; i < 8; ++i) composite["imgList"].push_back(img);  // seconds of real pauses
    auto sent = std::async(std::launch::async, [&] { return service.post_json("/press", composite.dump()); });
    ASSERT_TRUE(service.wait_for_log("🖼️ 正在发送第 1/8 张图片...", 30s));
    auto quitter = session.start(service.dir() / "quillpost.exe", {"--quit-running"}, {},
                                 session.scratch_dir("quit") / "quit.log");
    ASSERT_TRUE(service.wait_for_log("收到安装程序的退出请求", 20s));
    const auto late = service.post_json("/press", json({{"key", "sendText"}, {"text", "太晚了"}}).dump());
    EXPECT_EQ(late.status, 503) << late.body;
    EXPECT_EQ(late.json(), json({{"error", "服务正在退出"}, {"code", "stopping"}}));
    const auto answer = sent.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(quitter->wait(60s), 0) << "the quit request saw the service end";
    ASSERT_TRUE(fake.wait_for_messages(1));
    const auto transcript = fake.transcript();
    ASSERT_EQ(transcript.size(), 1u) << "the late send typed nothing: " << json(transcript).dump();
    const json& parts = transcript[0]["parts"];
    ASSERT_EQ(parts.size(), 9u) << parts.dump();
    EXPECT_EQ(parts[0], json({{"type", "text"}, {"text", "退出前的消息"}}));
    const auto lines = service.log_lines();
    const auto at = [&](const std::string& needle) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) return i;
        return lines.size();
    };
    EXPECT_LT(at("收到安装程序的退出请求"), at("📤 已发送消息 (Enter)"));
    EXPECT_LT(at("📤 已发送消息 (Enter)"), at("INFO - 资源清理完成"));
    EXPECT_LT(at("INFO - 资源清理完成"), lines.size());
}

// A program of the user that makes the quit event's name before the service
// starts cannot end it at will: the service says so in an ERROR and never
// waits on an event it did not make. (Wine has no private namespaces, so the service uses the
// global names here, with the owner check; Wine reports every owner as the
// user, and the check's rule is tested on its inputs.)
TEST(DeliveryUnderWine, ASquattedQuitEventDoesNotStopTheService) {
    WineSession session;
    const fs::path dir = session.scratch_dir("squat");
    const fs::path trigger = dir / "set-it";
    auto squatter = session.start(probe_exe(), {"--squat", "Global\\QuillpostQuit", "-", WineSession::windows_path(trigger)},
                                  {}, dir / "squatter.log");
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(trigger.string() + ".ready"); }, 60s));
    WineService service(session);
    EXPECT_EQ(service.get("/health").status, 200);
    ASSERT_TRUE(service.wait_for_log("已被其他程序占用", 20s));
    std::ofstream(trigger) << "now";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(trigger.string() + ".set"); }, 30s)) << "the event was set";
    // A service that waited on it would log the request at once and end.
    EXPECT_FALSE(service.wait_for_log("收到安装程序的退出请求", 3s));
    EXPECT_EQ(service.get("/health").status, 200);
    for (const auto& l : service.log_lines()) EXPECT_EQ(l.find("收到安装程序的退出请求"), std::string::npos) << l;
}

}  // namespace
}  // namespace qp::wine
