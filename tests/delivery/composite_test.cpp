// "sendFile", "sendMessage" and "sendCustomizeMessage" through the real
// binary on the simulated desktop: what reaches the chat, the keys, the
// clipboard and the log.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/localHttpServer.h"
#include "support/serviceProcess.h"
#include "testPictures.h"

namespace qp::test {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

struct Line {
    std::string level;
    std::string message;
};

// "date time,ms - logConfig - LEVEL - message" (continuation lines skipped).
std::vector<Line> parse_lines(const std::vector<std::string>& raw) {
    std::vector<Line> out;
    static const std::string tag = " - logConfig - ";
    for (const auto& l : raw) {
        const auto at = l.find(tag);
        if (at == std::string::npos) continue;
        const auto rest = l.substr(at + tag.size());
        const auto dash = rest.find(" - ");
        if (dash == std::string::npos) continue;
        out.push_back({rest.substr(0, dash), rest.substr(dash + 3)});
    }
    return out;
}

class CompositeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new ServiceProcess();
        server_ = new LocalHttpServer();
        server_->on("/files/report.pdf", [](const SeenRequest&) { return Reply::text("%PDF report", "application/pdf"); });
        server_->on("/note.txt", [](const SeenRequest&) { return Reply::text("note from the web"); });
        server_->on("/gone", [](const SeenRequest&) { return Reply::text("gone", "text/plain", 404); });
    }
    static void TearDownTestSuite() {
        delete server_;
        delete service_;
    }

    void reset(const json& scene = json::object()) {
        ASSERT_EQ(service_->post_json("/sim/scene", scene.dump()).status, 200);
        log_mark_ = service_->log_lines().size();
    }
    // The answer, whose status must be `status`.
    json press(const json& request, int status = 200) {
        const HttpAnswer a = service_->post_json("/press", request.dump());
        EXPECT_EQ(a.status, status) << a.body;
        return a.json_without_send_id();
    }
    std::vector<Line> lines() {
        auto raw = service_->log_lines();
        raw.erase(raw.begin(), raw.begin() + static_cast<long>(std::min(log_mark_, raw.size())));
        return parse_lines(raw);
    }
    std::vector<std::string> infos() {
        std::vector<std::string> out;
        for (const auto& l : lines()) out.push_back(l.message);
        return out;
    }
    bool has(const std::string& level, const std::string& message) {
        for (const auto& l : lines())
            if (l.level == level && l.message == message) return true;
        return false;
    }
    json state() { return service_->get("/sim/state").json(); }
    json chat() { return service_->get("/sim/chat").json(); }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        const json s = state();
        for (const auto& e : s["events"]) {
            const std::string ev = e.get<std::string>();
            if (ev == "enter" || ev == "backspace" || ev == "ctrl+v" || ev == "ctrl+a" || ev.rfind("clipboard", 0) == 0)
                out.push_back(ev);
        }
        return out;
    }
    static std::string url(const std::string& path) { return server_->url(path); }

    static ServiceProcess* service_;
    static LocalHttpServer* server_;
    std::size_t log_mark_ = 0;
};

ServiceProcess* CompositeTest::service_ = nullptr;
LocalHttpServer* CompositeTest::server_ = nullptr;

TEST_F(CompositeTest, TextPictureAndFileArriveAsOneMessageInThatOrder) {
    reset();
    const json answer = press({{"key", "sendMessage"},
                               {"text", "周报见附件"},
                               {"imgList", {ALPHA_PNG_BASE64}},
                               {"urlList", {url("/files/report.pdf")}}});
    EXPECT_EQ(answer, json({{"status", "success"}, {"key", "sendMessage"}, {"result", nullptr}}));
    const json c = chat();
    ASSERT_EQ(c["messages"].size(), 1u) << c.dump();
    const json& parts = c["messages"][0];
    ASSERT_EQ(parts.size(), 3u) << parts.dump();
    EXPECT_EQ(parts[0]["type"], "text");
    EXPECT_EQ(parts[0]["text"], "周报见附件");
    EXPECT_EQ(parts[1]["type"], "image");
    EXPECT_EQ(parts[1]["width"], 3);
    EXPECT_EQ(parts[2]["type"], "file");
    EXPECT_EQ(parts[2]["name"], "report.pdf");
    EXPECT_EQ(qp::test::read_file(parts[2]["path"].get<std::string>()), "%PDF report");
    // The text is put and read back, then announced again for its paste.
    EXPECT_EQ(keys(), (std::vector<std::string>{"ctrl+a", "backspace", "clipboard:13", "clipboard:13", "ctrl+v",
                                                "clipboard:8", "ctrl+v", "clipboard:15", "ctrl+v", "enter", "enter",
                                                "clipboard:13"}));
    const json s = state();
    EXPECT_EQ(s["clipboard"]["format"], 13);
    EXPECT_EQ(s["clipboard"]["size"], 2) << "emptied: the text setter's lone terminator";

    const std::vector<std::string> expected_order = {
        "窗口操作成功", "⏳ 准备开始消息发送流程...", "窗口内容已清空！", "📝 准备发送文本消息: 周报见附件",
        "🖼️ 准备发送 1 张图片", "🖼️ 正在发送第 1/1 张图片...", "🖼️ 准备发送 1 个文件",
        "🖼️ 正在发送第 1/1 个文件...", "📦 检测到二进制文件", "📋 文件已复制到剪贴板（可直接粘贴）",
        "📤 已发送消息 (Enter)", "✅ 消息发送操作成功完成！", "📤 二次发送消息 (Enter)", "📤 清空剪切板"};
    const auto got = infos();
    std::size_t at = 0;
    for (const auto& m : got)
        if (at < expected_order.size() && m == expected_order[at]) ++at;
    EXPECT_EQ(at, expected_order.size()) << "stopped before: " << (at < expected_order.size() ? expected_order[at] : "");
}

TEST_F(CompositeTest, ActivationFailureTypesNothing) {
    const json not_activated = {{"error", "企业微信未运行"}, {"code", "client_not_running"}};
    reset({{"wecom_running", false}});
    EXPECT_EQ(press({{"key", "sendMessage"}, {"text", "hello"}}, 400), not_activated);
    EXPECT_TRUE(has("INFO", "尝试通过窗口标题前置失败，可以尝试其他方法。"));
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(state()["clipboard"], nullptr);

    reset({{"wecom_running", false}});
    EXPECT_EQ(press({{"key", "sendCustomizeMessage"}, {"customizeMessageList", {{{"key", "text"}, {"value", "x"}}}}}, 400),
              not_activated);
    EXPECT_TRUE(has("INFO", "尝试通过窗口标题前置失败，可以尝试其他方法。"));
    EXPECT_TRUE(keys().empty());
}

struct MessageCase {
    const char* name;
    json request;                       // without "key"
    std::vector<std::string> messages;  // INFO lines that must appear
    int status;                         // of the answer: 400 when nothing was sent
    int enters;
    bool cleared;              // Ctrl+A and Backspace
    bool clipboard_emptied;    // the last clipboard write is the empty text
};

class MessageCases : public CompositeTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageCases, Behave) {
    const MessageCase& c = GetParam();
    reset();
    json req = c.request;
    req["key"] = "sendMessage";
    press(req, c.status);
    for (const auto& m : c.messages) EXPECT_TRUE(has("INFO", m)) << m;
    const auto k = keys();
    EXPECT_EQ(std::count(k.begin(), k.end(), "enter"), c.enters);
    EXPECT_EQ(std::count(k.begin(), k.end(), "ctrl+a") == 1, c.cleared);
    const json s = state();
    if (c.clipboard_emptied) {
        ASSERT_FALSE(k.empty());
        EXPECT_EQ(k.back(), "clipboard:13");
        EXPECT_EQ(s["clipboard"]["size"], 2);
        EXPECT_TRUE(has("INFO", "📤 清空剪切板"));
    } else {
        EXPECT_FALSE(has("INFO", "📤 清空剪切板"));
    }
}

std::string repeat_cp(const std::string& cp, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += cp;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    SendMessage, MessageCases,
    ::testing::Values(
        MessageCase{"OnlyTheKey", json::object(), {"⚠️ 警告：未提供文本或图片内容"}, 400, 0, false, false},
        MessageCase{"AllNull", {{"text", nullptr}, {"imgList", nullptr}, {"urlList", nullptr}},
                    {"⚠️ 警告：未提供文本或图片内容"}, 400, 0, false, false},
        MessageCase{"BlankText", {{"text", "   "}}, {"⚠️ 警告：提供的文本内容无效", "⚠️ 警告：没有有效内容可发送"}, 400, 0, true, true},
        MessageCase{"IdeographicSpaceIsBlank", {{"text", "\u3000\t\n"}}, {"⚠️ 警告：提供的文本内容无效"}, 400, 0, true, true},
        // A list of the wrong type is refused before the activation: no key, no clipboard.
        MessageCase{"ImgListAsString", {{"imgList", "abc"}}, {"❌ 错误：imgList 应为列表类型，实际为 str"}, 400, 0, false,
                    false},
        MessageCase{"UrlListAsObject", {{"urlList", {{"a", 1}}}}, {"❌ 错误：url_list 应为列表类型，实际为 dict"}, 400, 0,
                    false, false},
        MessageCase{"EmptyImgList", {{"imgList", json::array()}}, {"🖼️ 准备发送 0 张图片"}, 400, 0, true, true},
        MessageCase{"FiftyCharactersShownWhole", {{"text", repeat_cp("字", 50)}},
                    {"📝 准备发送文本消息: " + repeat_cp("字", 50)}, 200, 2, true, true},
        MessageCase{"FiftyOneShownShortened", {{"text", repeat_cp("字", 51)}},
                    {"📝 准备发送文本消息: " + repeat_cp("字", 50) + "..."}, 200, 2, true, true},
        MessageCase{"EverythingFails", {{"imgList", {"bm90IGEgcGljdHVyZQ=="}}, {"urlList", {"http://127.0.0.1:9/x", " "}}},
                    {"❌ 第 1 张图片发送失败", "❌ 第 1 个文件发送失败", "⚠️ 警告：第 2 个文件数据无效，跳过",
                     "⚠️ 警告：没有有效内容可发送"}, 400, 0, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompositeTest, SkippedPictureAndPastedOneThenTwoEnters) {
    reset();
    press({{"key", "sendMessage"}, {"text", "看图"}, {"imgList", {"", ALPHA_PNG_BASE64}}});
    EXPECT_TRUE(has("INFO", "⚠️ 警告：第 1 张图片数据无效，跳过"));
    EXPECT_TRUE(has("INFO", "🖼️ 正在发送第 2/2 张图片..."));
    const json c = chat();
    ASSERT_EQ(c["messages"].size(), 1u);
    EXPECT_EQ(c["messages"][0].size(), 2u);
    const auto k = keys();
    EXPECT_EQ(std::count(k.begin(), k.end(), "enter"), 2);
}

TEST_F(CompositeTest, TextWhoseCopyFailsStillCountsAsSent) {
    reset({{"clipboard_readback_wrong", true}});
    // Both Enters go out as always, but nothing reached the input.
    EXPECT_EQ(press({{"key", "sendMessage"}, {"text", "abc"}}, 400),
              json({{"error", "执行操作失败: 复制操作失败，无法继续"}, {"code", "clipboard_failed"}}));
    EXPECT_TRUE(has("ERROR", "❌  复制操作失败，无法继续"));
    const auto k = keys();
    EXPECT_EQ(std::count(k.begin(), k.end(), "enter"), 2);
    EXPECT_EQ(std::count(k.begin(), k.end(), "ctrl+v"), 0);
}

TEST_F(CompositeTest, DownloadedTextJoinsTheMessage) {
    reset();
    const json answer = press({{"key", "sendMessage"}, {"urlList", {url("/note.txt"), url("/gone")}}});
    ASSERT_EQ(answer["failed"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["failed"][0]["item"], "urlList[1]");
    EXPECT_TRUE(has("INFO", "❌ 第 2 个文件发送失败"));
    const json c = chat();
    ASSERT_EQ(c["messages"].size(), 1u);
    EXPECT_EQ(c["messages"][0][0]["text"], "note from the web");
}

TEST_F(CompositeTest, CustomListSendsEachItemAsItsOwnMessage) {
    reset();
    press({{"key", "sendCustomizeMessage"},
           {"customizeMessageList",
            {{{"key", "text"}, {"value", "第一条"}},
             {{"key", "img"}, {"value", ALPHA_PNG_BASE64}},
             {{"key", "url"}, {"value", url("/files/report.pdf")}}}}});
    const json c = chat();
    ASSERT_EQ(c["messages"].size(), 3u) << c.dump();
    EXPECT_EQ(c["messages"][0][0]["text"], "第一条");
    EXPECT_EQ(c["messages"][1][0]["type"], "image");
    EXPECT_EQ(c["messages"][2][0]["type"], "file");
    const auto k = keys();
    EXPECT_EQ(std::count(k.begin(), k.end(), "enter"), 3);
    EXPECT_EQ(std::count(k.begin(), k.end(), "ctrl+a"), 0) << "the custom list never clears the input";
    EXPECT_EQ(state()["clipboard"]["format"], 15) << "the clipboard keeps the last download's file drop";
}

TEST_F(CompositeTest, CustomListItemsThatAreNotUsable) {
    reset();
    // Items without a key or a value, or with a blank or null value, are skipped.
    press({{"key", "sendCustomizeMessage"},
           {"customizeMessageList",
            {{{"value", "no key"}}, {{"key", "text"}}, {{"key", "text"}, {"value", " \u3000 "}},
             {{"key", "text"}, {"value", nullptr}}}}},
          400);
    EXPECT_TRUE(has("WARNING", "第 1 项：缺少必需的 'key' 字段"));
    EXPECT_TRUE(has("WARNING", "第 2 项：缺少必需的 'value' 字段"));
    EXPECT_TRUE(has("INFO", "⚠️ 警告：第 3 个对象的值为空字符串，跳过"));
    EXPECT_TRUE(has("INFO", "❌ 错误：未提供有效的文本内容")) << "null reaches the text action";
    EXPECT_TRUE(chat()["messages"].empty());
}

TEST_F(CompositeTest, CustomListAbsentEmptyOrNotAList) {
    const json nothing = {{"error", "没有可发送的内容"}, {"code", "nothing_to_send"}};
    reset();
    EXPECT_EQ(press({{"key", "sendCustomizeMessage"}}, 400), nothing);
    EXPECT_TRUE(has("INFO", "⚠️ 警告：未提供文本或图片内容"));
    reset();
    EXPECT_EQ(press({{"key", "sendCustomizeMessage"}, {"customizeMessageList", json::array()}}, 400), nothing);
    EXPECT_TRUE(has("INFO", "窗口操作成功"));
    EXPECT_TRUE(keys().empty());
    reset();
    EXPECT_EQ(press({{"key", "sendCustomizeMessage"}, {"customizeMessageList", "text"}}, 400),
              json({{"error", "执行操作失败: customizeMessageList 应为列表类型，实际为 str"}, {"code", "invalid_field"}}));
    EXPECT_TRUE(has("INFO", "❌ 错误：customizeMessageList 应为列表类型，实际为 str"));
    EXPECT_TRUE(keys().empty());
}

// A field of the wrong type is refused with its name before anything is done
// for the request: no activation, no key, no clipboard write, no download, no
// record. Blank entries of a list are still skipped.
TEST_F(CompositeTest, FieldsOfTheWrongTypeAreRefusedBeforeAnything) {
    const std::string pdf = url("/files/report.pdf");
    struct Case {
        const char* name;
        json request;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"text a number", {{"key", "sendText"}, {"text", 5}}, "text 应为字符串类型，实际为 int"},
        {"composite text a list", {{"key", "sendMessage"}, {"text", {"a"}}}, "text 应为字符串类型，实际为 list"},
        {"imgList a string", {{"key", "sendMessage"}, {"text", "x"}, {"imgList", "notalist"}},
         "imgList 应为列表类型，实际为 str"},
        {"urlList an object", {{"key", "sendMessage"}, {"text", "x"}, {"urlList", {{"u", pdf}}}},
         "urlList 应为列表类型，实际为 dict"},
        {"a picture entry a number", {{"key", "sendMessage"}, {"imgList", {ALPHA_PNG_BASE64, 5}}},
         "imgList[1] 应为字符串类型，实际为 int"},
        {"a URL entry a boolean after a good one", {{"key", "sendMessage"}, {"urlList", {pdf, true}}},
         "urlList[1] 应为字符串类型，实际为 bool"},
        {"custom list a string", {{"key", "sendCustomizeMessage"}, {"customizeMessageList", "x"}},
         "执行操作失败: customizeMessageList 应为列表类型，实际为 str"},
        {"custom item not an object", {{"key", "sendCustomizeMessage"}, {"customizeMessageList", {"x"}}},
         "customizeMessageList[0] 应为字典类型，实际为 str"},
        {"custom key unknown after good items",
         {{"key", "sendCustomizeMessage"},
          {"customizeMessageList",
           {{{"key", "text"}, {"value", "先"}}, {{"key", "url"}, {"value", pdf}}, {{"key", "video"}, {"value", "x"}}}}},
         "customizeMessageList[2].key 应为 \"text\"、\"img\" 或 \"url\"，实际为 \"video\""},
        {"custom key in capitals", {{"key", "sendCustomizeMessage"}, {"customizeMessageList", {{{"key", "TEXT"}, {"value", "x"}}}}},
         "customizeMessageList[0].key 应为 \"text\"、\"img\" 或 \"url\"，实际为 \"TEXT\""},
        {"custom key a number", {{"key", "sendCustomizeMessage"}, {"customizeMessageList", {{{"key", 1}, {"value", "x"}}}}},
         "customizeMessageList[0].key 应为 \"text\"、\"img\" 或 \"url\"，实际为 1"},
        {"custom value a number", {{"key", "sendCustomizeMessage"}, {"customizeMessageList", {{{"key", "text"}, {"value", 5}}}}},
         "customizeMessageList[0].value 应为字符串类型，实际为 int"},
        {"asynchronous send", {{"key", "sendMessage"}, {"imgList", "x"}, {"async", true}}, "imgList 应为列表类型，实际为 str"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const int downloads = server_->hits("/files/report.pdf");
        const std::size_t sends = service_->get("/api/sends").json()["sends"].size();
        EXPECT_EQ(press(c.request, 400), json({{"error", c.error}, {"code", "invalid_field"}}));
        EXPECT_TRUE(state()["events"].empty()) << state()["events"].dump();
        EXPECT_EQ(server_->hits("/files/report.pdf"), downloads) << "nothing downloaded";
        EXPECT_EQ(service_->get("/api/sends").json()["sends"].size(), sends) << "no send recorded";
        EXPECT_TRUE(has("INFO", "❌ 错误：" + (c.error.rfind("执行", 0) == 0 ? c.error.substr(std::string("执行操作失败: ").size())
                                                                              : c.error)) ||
                    has("INFO", "❌ 错误：url_list 应为列表类型，实际为 dict"));
    }

    // Blank and null entries are skipped as before; the rest goes out.
    reset();
    EXPECT_EQ(press({{"key", "sendMessage"}, {"text", "留下"}, {"imgList", {"", nullptr, " ", ALPHA_PNG_BASE64}}, {"urlList", {nullptr}}})["status"],
              "success");
    const json c = chat();
    ASSERT_EQ(c["messages"].size(), 1u);
    EXPECT_EQ(c["messages"][0].size(), 2u) << c.dump();
}

TEST_F(CompositeTest, SendFileActionPastesAndSends) {
    reset();
    const json answer = press({{"key", "sendFile"}, {"url", url("/files/report.pdf")}});
    EXPECT_EQ(answer, json({{"status", "success"}, {"key", "sendFile"}, {"result", nullptr}}));
    const json c = chat();
    ASSERT_EQ(c["messages"].size(), 1u);
    EXPECT_EQ(c["messages"][0][0]["name"], "report.pdf");
    EXPECT_TRUE(has("INFO", "📤 已发送文件 (Enter)"));

    reset();
    EXPECT_EQ(press({{"key", "sendFile"}}, 400), json({{"error", "没有可发送的内容"}, {"code", "nothing_to_send"}}));
    EXPECT_TRUE(has("INFO", "❌ 错误：未找到URL地址"));
    EXPECT_TRUE(keys().empty());
}

// A slow download holds up only its own request: the desktop is taken only
// once every download of a request is done.
TEST_F(CompositeTest, ASendStartedDuringASlowDownloadArrivesFirst) {
    reset();
    // Holds the slow server's answers until released (also when the test
    // fails half-way, so no thread is left waiting).
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        std::vector<std::thread> senders;
        void release() {
            {
                std::lock_guard lk(m);
                open = true;
            }
            cv.notify_all();
            for (auto& t : senders) t.join();
            senders.clear();
        }
        ~Gate() { release(); }
    } gate;
    server_->on("/slow.pdf", [&gate](const SeenRequest&) {
        std::unique_lock lk(gate.m);
        gate.cv.wait(lk, [&] { return gate.open; });
        return Reply::text("%PDF slow", "application/pdf");
    });
    std::atomic<bool> file_answered{false};
    gate.senders.emplace_back([&] {
        press({{"key", "sendFile"}, {"url", url("/slow.pdf")}});
        file_answered = true;
    });
    gate.senders.emplace_back([&] { press({{"key", "sendMessage"}, {"text", "附件"}, {"urlList", {url("/slow.pdf")}}}); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server_->hits("/slow.pdf") < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server_->hits("/slow.pdf"), 2);

    const json answer = press({{"key", "sendText"}, {"text", "不必等下载"}});
    EXPECT_EQ(answer["status"], "success");
    const json before = chat();
    EXPECT_FALSE(file_answered) << "the download is still running";
    ASSERT_EQ(before["messages"].size(), 1u) << before.dump();
    EXPECT_EQ(before["messages"][0][0]["text"], "不必等下载");

    gate.release();
    const json after = chat();
    ASSERT_EQ(after["messages"].size(), 3u) << after.dump();
}

TEST_F(CompositeTest, CompositeDownloadsAreLoggedWhereTheyArePasted) {
    reset();
    press({{"key", "sendMessage"}, {"text", "两个附件"}, {"urlList", {url("/note.txt"), url("/gone")}}});
    const std::vector<std::string> expected_order = {
        "窗口操作成功", "⏳ 准备开始消息发送流程...", "📝 准备发送文本消息: 两个附件", "🖼️ 准备发送 2 个文件",
        "🖼️ 正在发送第 1/2 个文件...", "🌐 正在下载文件: " + url("/note.txt"), "📝 检测到文本内容",
        "📋 文本已复制到剪贴板", "📋 已执行粘贴操作 (Ctrl+V)", "🖼️ 正在发送第 2/2 个文件...",
        "🌐 正在下载文件: " + url("/gone"), "❌ 第 2 个文件发送失败", "📤 已发送消息 (Enter)"};
    const auto got = infos();
    std::size_t at = 0;
    for (const auto& m : got)
        if (at < expected_order.size() && m == expected_order[at]) ++at;
    EXPECT_EQ(at, expected_order.size()) << "stopped before: " << (at < expected_order.size() ? expected_order[at] : "");
    bool failure_line = false;
    for (const auto& m : got) failure_line = failure_line || m.rfind("❌ 处理过程中发生错误: 404", 0) == 0;
    EXPECT_TRUE(failure_line);
}

// More than 20 entries are refused before anything is downloaded or typed.
TEST_F(CompositeTest, MoreThanTwentyEntriesAreRefusedBeforeAnyDownload) {
    reset();
    server_->on("/counted.pdf", [](const SeenRequest&) { return Reply::text("%PDF", "application/pdf"); });
    json pictures = json::array(), urls = json::array(), items = json::array();
    for (int i = 0; i < 11; ++i) pictures.push_back("not a picture");
    for (int i = 0; i < 10; ++i) urls.push_back(url("/counted.pdf"));
    for (int i = 0; i < 21; ++i) items.push_back({{"key", "url"}, {"value", url("/counted.pdf")}});
    const json requests[] = {
        {{"key", "sendMessage"}, {"text", "太多"}, {"imgList", pictures}, {"urlList", urls}},
        {{"key", "sendCustomizeMessage"}, {"customizeMessageList", items}},
    };
    for (const auto& r : requests) {
        const HttpAnswer a = service_->post_json("/press", r.dump());
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(a.json(), json({{"error", "内容过多: 最多 20 项"}, {"code", "too_many_items"}}));
    }
    EXPECT_EQ(server_->hits("/counted.pdf"), 0);
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(chat()["messages"].empty());
}

TEST_F(CompositeTest, AHugeUrlAddsOnlyAShortTextToTheLog) {
    reset();
    const std::string huge = url("/files/") + std::string(1 << 20, 'u') + ".pdf";
    press({{"key", "sendFile"}, {"url", huge}}, 400);
    press({{"key", "sendMessage"}, {"urlList", {huge}}}, 400);
    EXPECT_TRUE(has("INFO", "❌ 文件发送失败，请检查错误信息"));
    std::size_t total = 0;
    for (const auto& l : lines()) {
        EXPECT_LT(l.message.size(), 1000u) << l.message.substr(0, 200);
        total += l.message.size();
    }
    EXPECT_LT(total, 20'000u);
}

// The overall deadline, shortened for the test: bytes keep arriving well
// within the read timeout, yet the download ends with the failure line.
TEST(DownloadDeadline, ADownloadPastItsDeadlineFailsWithTheFailureLine) {
    LocalHttpServer server;
    server.on("/trickle.bin", [](const SeenRequest&) {
        return Reply::trickle("application/octet-stream", 100, "x", std::chrono::milliseconds(100));
    });
    ServiceOptions opts;
    opts.env["QUILLPOST_DOWNLOAD_DEADLINE_MS"] = "1500";
    ServiceProcess service(opts);
    const auto a = service.post_json("/press", json({{"key", "sendFile"}, {"url", server.url("/trickle.bin")}}).dump());
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.json()["error"], "执行操作失败: 下载超时: 超过总时限 1.5 秒: " + server.url("/trickle.bin"));
    EXPECT_NE(service.log_text().find("❌ 处理过程中发生错误: 下载超时: 超过总时限 1.5 秒: " + server.url("/trickle.bin")),
              std::string::npos);
    EXPECT_NE(service.log_text().find("❌ 文件发送失败，请检查错误信息"), std::string::npos);
    EXPECT_TRUE(service.get("/sim/chat").json()["messages"].empty());
}

// A registry written by one run: the exit cleanup of that run, or the
// periodic cleanup of the next, removes what it lists.
TEST(RegistryAcrossRuns, ExitCleanupAndNextRunCleanup) {
    LocalHttpServer server;
    server.on("/a.bin", [](const SeenRequest&) { return Reply::text("AAA", "application/octet-stream"); });
    const fs::path shared = fs::temp_directory_path() / ("qp_registry_runs_" + std::to_string(std::random_device{}()));
    fs::create_directories(shared);
    ServiceOptions opts;
    opts.env["TMPDIR"] = shared.string();

    // The exit cleanup removes a file pasted long enough ago, and leaves one
    // pasted in the last two minutes (WeCom may still be reading it) listed.
    fs::path first_file, just_pasted;
    {
        ServiceProcess run(opts);
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(run.post_json("/press", json({{"key", "sendFile"}, {"url", server.url("/a.bin")}}).dump()).status,
                      200);
        const json c = run.get("/sim/chat").json();
        first_file = c["messages"][0][0]["path"].get<std::string>();
        just_pasted = c["messages"][1][0]["path"].get<std::string>();
        ASSERT_TRUE(fs::exists(first_file));
        EXPECT_EQ(first_file.parent_path().parent_path(), shared);
        fs::last_write_time(first_file, fs::file_time_type::clock::now() - std::chrono::minutes(3));
        EXPECT_EQ(run.signal_and_wait(SIGTERM), 0);
        EXPECT_NE(run.log_text().find("🗑️ 程序退出 | 开始清理临时文件: 2 个"), std::string::npos);
        EXPECT_FALSE(fs::exists(first_file));
        EXPECT_FALSE(fs::exists(first_file.parent_path()));
        EXPECT_TRUE(fs::exists(just_pasted));
    }

    fs::path left_over;
    {
        ServiceProcess run(opts);
        ASSERT_EQ(run.post_json("/press", json({{"key", "sendFile"}, {"url", server.url("/a.bin")}}).dump()).status, 200);
        left_over = run.get("/sim/chat").json()["messages"][0][0]["path"].get<std::string>();
        EXPECT_EQ(run.signal_and_wait(SIGKILL), 128 + SIGKILL);  // no clean-up at all
    }
    ASSERT_TRUE(fs::exists(left_over));
    ASSERT_TRUE(fs::exists(just_pasted)) << "still too fresh for the second run's cleanup";
    for (const auto& f : {left_over, just_pasted})
        fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::minutes(3));
    {
        ServiceProcess run(opts);
        EXPECT_TRUE(run.wait_for_log("🗑️ 清理完成 | 清理 2 个文件 | 剩余待清理文件数: 0"));
        EXPECT_FALSE(fs::exists(left_over));
        EXPECT_FALSE(fs::exists(just_pasted));
    }
    fs::remove_all(shared);
}

}  // namespace
}  // namespace qp::test
