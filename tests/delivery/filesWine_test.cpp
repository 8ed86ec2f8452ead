// File delivery on the real Windows build: quillpost.exe under Wine against
// the fake WeCom client, downloading from a server on loopback. Pauses run
// in real time here.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "fake-wecom/contentHash.h"
#include "support/files.h"
#include "support/localHttpServer.h"
#include "wine/support/wineHarness.h"
#include "testPictures.h"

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

// The Linux path of a Windows path in the session's prefix ("C:\a" is
// <prefix>/dosdevices/c:/a, which Wine links to drive_c).
fs::path linux_path(const WineSession& session, std::string win) {
    for (auto& c : win)
        if (c == '\\') c = '/';
    std::string drive = win.substr(0, 2);
    drive[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(drive[0])));
    return session.prefix() / "dosdevices" / drive / win.substr(3);
}

void put_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Names a page can put at the end of a download URL to reach outside the
// download's own folder on Windows: drive-relative paths, alternate streams,
// devices, trailing dots, climbing. Each stays inside its "clip_" folder, and
// a file beside quillpost.exe survives the requests and the next run's
// cleanup, even when the registry lists it.
TEST_F(FilesUnderWine, HostileNamesStayInTheirFolderAndAFileBesideTheExeIsUntouched) {
    const std::pair<std::string, std::string> names[] = {
        {"c:x", "c_x"}, {"Z:x", "Z_x"}, {"x:s", "x_s"}, {"CON", "_CON"}, {"a.txt.", "a.txt"}, {"../x", "x"}};
    for (const auto& [raw, safe] : names) {
        const std::string body = "payload of " + raw;
        const auto reply = [body](const test::SeenRequest&) { return test::Reply::text(body, "application/octet-stream"); };
        server.on("/dl/" + raw, reply);
        server.on("/" + raw.substr(raw.rfind('/') + 1), reply);  // for clients that resolve "../"
    }
    fs::path beside;
    std::vector<std::string> dropped;
    {
        FakeWeCom fake(session);
        WineService service(session);
        beside = service.dir() / "x";
        put_file(beside, "belongs to the user");
        std::size_t n = 0;
        for (const auto& [raw, safe] : names) {
            SCOPED_TRACE(raw);
            const auto a = service.post_json("/press", json({{"key", "sendFile"}, {"url", server.url("/dl/" + raw)}}).dump());
            ASSERT_EQ(a.status, 200) << a.body;
            ASSERT_TRUE(fake.wait_for_messages(++n)) << raw;
            const json part = fake.transcript().at(n - 1)["parts"][0];
            EXPECT_EQ(part["type"], "file");
            const std::string body = "payload of " + raw;
            EXPECT_EQ(part["hash"], fake_wecom::hash_hex(body.data(), body.size()));
            const std::string path = part["path"].get<std::string>();
            const auto slash = path.rfind('\\');
            ASSERT_NE(slash, std::string::npos) << path;
            EXPECT_EQ(path.substr(slash + 1), safe) << path;
            const std::string folder = path.substr(0, slash);
            EXPECT_EQ(folder.substr(folder.rfind('\\') + 1, 5), "clip_") << path;
            dropped.push_back(path);
        }
        EXPECT_EQ(qp::test::read_file(beside), "belongs to the user");
        for (const char* stray : {"s", "a.txt", "CON", "c_x"}) EXPECT_FALSE(fs::exists(service.dir() / stray)) << stray;
    }

    // The next run's first cleanup, with every file old enough and the
    // registry also listing the file beside the executable.
    const fs::path temp = linux_path(session, dropped.front()).parent_path().parent_path();
    const fs::path list = temp / "sendfile_temp_files.json";
    json registry = json::parse(qp::test::read_file(list));
    registry["files"].push_back(WineSession::windows_path(beside));
    put_file(list, registry.dump(2));
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    fs::last_write_time(beside, old);
    for (const auto& d : dropped) fs::last_write_time(linux_path(session, d), old);
    {
        WineService next(session);
        ASSERT_TRUE(next.wait_for_log("🗑️ 清理完成"));
        EXPECT_TRUE(next.wait_for_log("不删除，已移出列表: " + WineSession::windows_path(beside)));
    }
    EXPECT_EQ(qp::test::read_file(beside), "belongs to the user");
    for (const auto& d : dropped) EXPECT_FALSE(fs::exists(linux_path(session, d))) << d << " is one of ours";
    const json after = json::parse(qp::test::read_file(list));
    for (const auto& f : after["files"]) EXPECT_NE(f, WineSession::windows_path(beside));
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

// Redirects are followed hop by hop, each target checked before it is
// connected to: the service's own port on this machine is never fetched,
// whatever form the address takes, while other redirects still arrive.
TEST_F(FilesUnderWine, RedirectsArriveButNoneReachesTheServiceItself) {
    FakeWeCom fake(session);
    WineService service(session);
    const std::string own = std::to_string(service.port());
    const auto redirect = [](std::string to) {
        return [to](const test::SeenRequest&) {
            test::Reply r;
            r.status = 302;
            r.headers.emplace_back("Location", to);
            return r;
        };
    };
    server.on("/notes.txt", [](const test::SeenRequest&) { return test::Reply::text("转来的说明"); });
    server.on("/relative", redirect("notes.txt"));
    server.on("/to-self", redirect("http://127.0.0.1:" + own + "/api/sends"));
    server.on("/to-self-by-name", redirect("//localhost:" + own + "/callQyWx"));

    const auto a = service.post_json("/press", json({{"key", "sendFile"}, {"url", server.url("/relative")}}).dump());
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fake.wait_for_messages(1));
    EXPECT_EQ(fake.transcript().at(0)["parts"][0]["text"], "转来的说明");

    for (const std::string& url : {"http://127.0.0.1:" + own + "/api/sends", "http://localhost:" + own + "/callQyWx",
                                   server.url("/to-self"), server.url("/to-self-by-name")}) {
        SCOPED_TRACE(url);
        const auto r = service.post_json("/press", json({{"key", "sendFile"}, {"url", url}}).dump());
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(json::parse(r.body).value("error", ""), "执行操作失败: 不能下载本服务自身的地址") << r.body;
    }
    EXPECT_EQ(fake.transcript().size(), 1u) << "nothing else reached the chat";
}

}  // namespace
}  // namespace qp::wine
