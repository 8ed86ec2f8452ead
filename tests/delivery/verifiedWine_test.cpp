// Verified pastes and the private clipboard on the real Windows build:
// quillpost.exe under Wine announces each paste with delayed rendering, and
// the fake WeCom client's Ctrl+V is the read request the service waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "testPictures.h"
#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {
using nlohmann::json;

std::vector<json> pastes(const FakeWeCom& fake) {
    std::vector<json> out;
    for (const auto& e : fake.events())
        if (e.value("event", std::string()) == "paste") out.push_back(e);
    return out;
}

json journal_record(WineService& service, const test::HttpAnswer& a) {
    const std::string id = a.headers.at("x-quillpost-send-id");
    const json sends = service.get("/api/sends").json()["sends"];
    for (const auto& s : sends)
        if (s["id"] == id) return s;
    return nullptr;
}

std::vector<std::string> paste_outcomes(const json& rec) {
    std::vector<std::string> out;
    for (const auto& s : rec["steps"])
        if (s["name"] == "paste") out.push_back(s["outcome"]);
    return out;
}

TEST(VerifiedPasteUnderWine, ReadPastesPrivateFormatsUnreadPasteAndASlowClient) {
    WineSession session;
    FakeWeCom fake(session);
    WineService service(session);
    ASSERT_TRUE(wait_for_service_tray(session));
    ASSERT_EQ(service.get("/callQyWx").json()["status"], "success");

    // 1. A text goes out; while it was pasted the clipboard carried the
    //    formats that keep it out of clipboard history and cloud clipboard.
    auto a = service.post_json("/press", json({{"key", "sendText"}, {"text", "私密 🔒"}}).dump());
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fake.wait_for_messages(1));
    EXPECT_EQ(fake.transcript()[0]["parts"], json::array({{{"type", "text"}, {"text", "私密 🔒"}}}));
    auto p = pastes(fake);
    ASSERT_EQ(p.size(), 1u);
    const json formats = p[0]["formats"];
    for (const char* name : {"ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory",
                             "CanUploadToCloudClipboard"})
        EXPECT_NE(std::find(formats.begin(), formats.end(), json(name)), formats.end()) << name << formats.dump();
    EXPECT_NE(std::find(formats.begin(), formats.end(), json(13)), formats.end()) << formats.dump();
    EXPECT_EQ(paste_outcomes(journal_record(service, a)), std::vector<std::string>{"read"});

    // 2. Another window of the client's own is in front: it is no chat
    //    window, so it gets no key and nothing is pasted (400). (A paste
    //    nobody reads is in clientOnlyWine_test.)
    const auto decoy = fake.open_windows("Notepad", "无标题 - 记事本", true, 1)[0];
    ASSERT_TRUE(fake.command({{"cmd", "focus"}, {"handle", decoy}})["ok"].get<bool>());
    a = service.post_json("/press", json({{"key", "sendText"}, {"text", "没人读"}}).dump());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json(), json({{"error", "企业微信窗口不在前台，已停止发送"}, {"code", "not_foreground"}}));
    EXPECT_TRUE(paste_outcomes(journal_record(service, a)).empty());
    const auto lines = service.log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("ERROR") != std::string::npos && l.find("类名 Notepad") != std::string::npos &&
               l.find("进程 WXWork.exe") != std::string::npos;
    }));

    // 3. A slow client: each Ctrl+V is handled 1.5 s late. Three different
    //    pictures arrive, each once, in order.
    fake.command({{"cmd", "slow_paste"}, {"ms", 1500}});
    test::Bytes rgb1, rgb2, rgb3;
    const json req = {{"key", "sendMessage"},
                      {"imgList", {test::base64_encode(test::rgba_png(12, 10, &rgb1)),
                                   test::base64_encode(test::rgba_png(13, 11, &rgb2)),
                                   test::base64_encode(test::rgba_png(14, 12, &rgb3))}}};
    a = service.post_json("/press", req.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(fake.wait_for_messages(2, 30s));
    const json parts = fake.transcript()[1]["parts"];
    ASSERT_EQ(parts.size(), 3u) << parts.dump();
    EXPECT_EQ(parts[0]["hash"], test::fnv1a64_hex(rgb1));
    EXPECT_EQ(parts[1]["hash"], test::fnv1a64_hex(rgb2));
    EXPECT_EQ(parts[2]["hash"], test::fnv1a64_hex(rgb3));
    EXPECT_EQ(paste_outcomes(journal_record(service, a)), (std::vector<std::string>{"read", "read", "read"}));
    EXPECT_EQ(fake.transcript().size(), 2u) << "nothing sent for the unread paste";
}

}  // namespace
}  // namespace qp::wine
