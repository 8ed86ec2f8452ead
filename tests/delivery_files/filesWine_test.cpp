// File delivery on the real Windows build: quillpost.exe under Wine against
// the fake WeCom client, downloading from a server on loopback. Pauses run
// in real time here.
#include <gtest/gtest.h>

#include "fake-wecom/contentHash.h"
#include "support/localHttpServer.h"
#include "testPictures.h"
#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {
using nlohmann::json;

std::string binary_content() {
    std::string s;
    for (int i = 0; i < 70'000; ++i) s += static_cast<char>((i * 131 + 7) % 256);  // zeros included
    return s;
}

class FilesUnderWine : public ::testing::Test {
protected:
    WineSession session;
    test::LocalHttpServer server;
};

TEST_F(FilesUnderWine, FileUrlArrivesAsAFileDropWithItsContent) {
    const std::string content = binary_content();
    server.on("/dl/quarterly.bin", [&](const test::SeenRequest&) {
        return test::Reply::text(content, "application/octet-stream");
    });
    FakeWeCom fake(session);
    WineService service(session);
    const auto a = service.post_json("/press", json({{"key", "sendFile"}, {"url", server.url("/dl/quarterly.bin")}}).dump());
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fake.wait_for_messages(1));
    const auto msg = fake.transcript().at(0);
    ASSERT_EQ(msg["parts"].size(), 1u) << msg.dump();
    const json& part = msg["parts"][0];
    EXPECT_EQ(part["type"], "file");
    EXPECT_EQ(part["size"], content.size());
    EXPECT_EQ(part["hash"], fake_wecom::hash_hex(content.data(), content.size()));
    const std::string path = part["path"].get<std::string>();
    EXPECT_NE(path.find("\\clip_"), std::string::npos) << path;
    EXPECT_EQ(path.substr(path.size() - 14), "\\quarterly.bin") << path;
    EXPECT_TRUE(service.wait_for_log("📤 已发送文件 (Enter)"));
    EXPECT_TRUE(service.wait_for_log("📁 添加临时文件: " + path));
    EXPECT_EQ(server.requests().at(0).headers.at("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36");
    // The private folder, the DACL for the current user and the modes went through.
    for (const auto& l : service.log_lines()) {
        EXPECT_EQ(l.find("Windows权限设置失败"), std::string::npos) << l;
        EXPECT_EQ(l.find("权限错误"), std::string::npos) << l;
        EXPECT_EQ(l.find("无法修改目录权限"), std::string::npos) << l;
    }
}

// Sends one composite message and returns the parts of the one message the
// client received (the second Enter finds an empty input and sends nothing).
json composite_parts(WineSession& session, test::LocalHttpServer& server, const json& request) {
    FakeWeCom fake(session);
    WineService service(session);
    const auto a = service.post_json("/press", request.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    const bool arrived = fake.wait_for_messages(1);
    EXPECT_TRUE(service.wait_for_log("📤 清空剪切板"));
    std::string trace;
    for (const auto& l : service.log_lines()) trace += l + "\n";
    for (const auto& e : fake.events()) trace += e.dump() + "\n";
    if (!arrived) {
        ADD_FAILURE() << "no message reached the client\n" << trace;
        return json::array();
    }
    const auto transcript = fake.transcript();
    EXPECT_EQ(transcript.size(), 1u) << trace;
    return transcript.at(0)["parts"];
}

TEST_F(FilesUnderWine, PictureAndFileArriveAsOneMessageInOrder) {
    const std::string content = "report body\r\n" + binary_content().substr(0, 5000);
    server.on("/report.pdf", [&](const test::SeenRequest&) { return test::Reply::text(content, "application/pdf"); });
    const json parts = composite_parts(session, server,
                                       {{"key", "sendMessage"},
                                        {"imgList", {test::ALPHA_PNG_BASE64}},
                                        {"urlList", {server.url("/report.pdf?token=abc")}}});
    ASSERT_EQ(parts.size(), 2u) << parts.dump();
    EXPECT_EQ(parts[0]["type"], "image");
    EXPECT_EQ(parts[0]["hash"], test::alpha_png_rgb_hash());
    EXPECT_EQ(parts[1]["type"], "file");
    EXPECT_EQ(parts[1]["hash"], fake_wecom::hash_hex(content.data(), content.size()));
    const std::string path = parts[1]["path"].get<std::string>();
    EXPECT_EQ(path.substr(path.size() - 11), "\\report.pdf") << "query cut off: " << path;
}

// The whole composite message under Wine: text, then a picture, then a file,
// pasted in that order and sent as one message.
TEST_F(FilesUnderWine, TextPictureAndFileArriveAsOneMessageInOrder) {
    const std::string content = "report body\r\n" + binary_content().substr(0, 5000);
    server.on("/report.pdf", [&](const test::SeenRequest&) { return test::Reply::text(content, "application/pdf"); });
    const json parts = composite_parts(session, server,
                                       {{"key", "sendMessage"},
                                        {"text", "本周报表 📊"},
                                        {"imgList", {test::ALPHA_PNG_BASE64}},
                                        {"urlList", {server.url("/report.pdf")}}});
    ASSERT_EQ(parts.size(), 3u) << parts.dump();
    EXPECT_EQ(parts[0]["text"], "本周报表 📊");
    EXPECT_EQ(parts[1]["hash"], test::alpha_png_rgb_hash());
    EXPECT_EQ(parts[2]["hash"], fake_wecom::hash_hex(content.data(), content.size()));
}

}  // namespace
}  // namespace qp::wine
