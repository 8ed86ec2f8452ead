// Downloads pasted as text, picture or file, in-process on the simulated
// desktop against real servers on loopback. The test program runs with its
// own TMPDIR (see CMakeLists.txt), so the registry and the "clip_" folders
// are its own.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "delivery/keyTarget.h"
#include "delivery/sendFile.h"
#include "delivery/sendImage.h"
#include "delivery/sendText.h"
#include "delivery/tempFileRegistry.h"
#include "platform/desktop.h"
#include "platform/host.h"
#include "platform/sim/simDesktop.h"
#include "platform/sleeper.h"
#include "platform/utf.h"
#include "support/files.h"
#include "support/localHttpServer.h"
#include "support/logCapture.h"
#include "testPictures.h"

namespace qp::delivery {
namespace {
namespace fs = std::filesystem;
using platform::sim::SimDesktop;
using test::LocalHttpServer;
using test::logged;
using test::logged_prefix;
using test::Reply;

std::string png_bytes() {
    const auto b = test::base64_decode_reference(test::ALPHA_PNG_BASE64);
    return std::string(b.begin(), b.end());
}

class SendFileTest : public ::testing::Test {
protected:
    platform::ScopedRuntime runtime_;
    void SetUp() override {
        platform::set_fast_sleep(true);
        auto d = std::make_unique<SimDesktop>();
        sim = d.get();
        runtime_.set(platform::desktop_slot(), std::move(d));
        test::log_capture().clear();
    }
    std::vector<std::string> events() {
        std::vector<std::string> out;
        const auto state = sim->state();
        for (const auto& e : state["events"]) out.push_back(e.get<std::string>());
        return out;
    }
    int count_event(const std::string& e) {
        const auto ev = events();
        return static_cast<int>(std::count(ev.begin(), ev.end(), e));
    }
    nlohmann::json messages() { return sim->chat()["messages"]; }
    std::vector<std::string> registry_files() { return temp_file_registry().load_temp_files(); }

    SimDesktop* sim = nullptr;
    LocalHttpServer server;
};

TEST(SendFileSetUp, RunsInItsOwnTemporaryDirectory) {
    // Guards the other tests from writing the machine's shared registry.
    const std::string tmp = platform::path_to_utf8(system_temp_dir());
    EXPECT_NE(tmp.find("delivery_files_tmp"), std::string::npos) << tmp;
}

struct BranchCase {
    const char* name;
    const char* content_type;  // nullptr: no header
    std::string body;
    std::string path;
    const char* branch_line;   // the log line that names the branch
    std::string part_type;     // "" when the download fails
};

class Branches : public SendFileTest, public ::testing::WithParamInterface<BranchCase> {};

TEST_P(Branches, ContentTypeChoosesHowTheDownloadIsPasted) {
    const BranchCase& c = GetParam();
    server.on(c.path, [&c](const test::SeenRequest&) {
        Reply r;
        r.body = c.body;
        if (c.content_type) r.headers.emplace_back("Content-Type", c.content_type);
        return r;
    });
    const std::string url = server.url(c.path);
    auto_send_file({{"url", url}});

    EXPECT_TRUE(logged("INFO", "🌐 正在下载文件: " + url));
    EXPECT_TRUE(logged("INFO", c.branch_line));
    if (c.part_type.empty()) {
        EXPECT_TRUE(logged_prefix("INFO", "❌ 处理过程中发生错误: "));
        EXPECT_TRUE(logged("INFO", "❌ 文件发送失败，请检查错误信息"));
        EXPECT_EQ(count_event("ctrl+v"), 0);
        EXPECT_EQ(count_event("enter"), 0);
        EXPECT_TRUE(messages().empty());
        return;
    }
    EXPECT_EQ(count_event("ctrl+v"), 1);
    EXPECT_EQ(count_event("enter"), 1);
    EXPECT_TRUE(logged("INFO", "📋 已执行粘贴操作 (Ctrl+V)"));
    EXPECT_TRUE(logged("INFO", "📤 已发送文件 (Enter)"));
    EXPECT_TRUE(logged("INFO", "🎉 操作成功完成！"));
    const auto msgs = messages();
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].size(), 1u);
    const auto& part = msgs[0][0];
    EXPECT_EQ(part["type"], c.part_type);
    if (c.part_type == "text") {
        EXPECT_EQ(part["text"], c.body);
    }
    if (c.part_type == "image") {
        EXPECT_EQ(part["width"], 3);
        EXPECT_EQ(part["height"], 2);
    }
    if (c.part_type == "file") {
        EXPECT_EQ(qp::test::read_file(platform::path_from_utf8(part["path"].get<std::string>())), c.body);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ContentTypes, Branches,
    ::testing::Values(
        BranchCase{"PlainTextWithCharset", "text/plain; charset=utf-8", "abc", "/t.txt", "📝 检测到文本内容", "text"},
        BranchCase{"ChineseText", "text/plain", "你好，世界 😀", "/zh.txt", "📝 检测到文本内容", "text"},
        BranchCase{"GbkBytesAreNotUtf8", "text/html;charset=gbk", "\xc4\xe3\xba\xc3", "/gbk.html",
                   "📝 检测到文本内容", ""},
        BranchCase{"TextAnywhereInTheValue", "application/vnd.oasis.opendocument.text", "odt body", "/doc.odt",
                   "📝 检测到文本内容", "text"},
        BranchCase{"UpperCaseImage", "IMAGE/PNG", png_bytes(), "/p.png", "🖼️ 检测到图片内容", "image"},
        BranchCase{"ImageThatDoesNotDecode", "image/png", std::string(300, 'x'), "/bad.png", "🖼️ 检测到图片内容", ""},
        BranchCase{"NoContentTypeIsAFile", nullptr, std::string("\0\1\2 binary", 10), "/blob", "📦 检测到二进制文件",
                   "file"},
        BranchCase{"PdfIsAFile", "application/pdf", "%PDF-1.4 ...", "/report.pdf", "📦 检测到二进制文件", "file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A check that stops a send hands its refusal back in the sender's outcome,
// with or without a journal around it, and no Enter follows.
TEST_F(SendFileTest, EachSenderReturnsTheRefusalThatStoppedIt) {
    server.on("/r.bin", [](const test::SeenRequest&) { return Reply::text("file body"); });
    const std::pair<const char*, std::function<SendOutcome()>> senders[] = {
        {"text", [] { return auto_send_text({{"text", "hello"}}); }},
        {"image", [] { return auto_send_image({{"img", test::ALPHA_PNG_BASE64}}); }},
        {"file", [this] { return auto_send_file({{"url", server.url("/r.bin")}}); }},
    };
    struct Case {
        const char* what;
        nlohmann::json scene;
        const char* text;
        net::ErrorCode code;
    } cases[] = {
        {"another window in front", {{"main_focused", false}}, NOT_IN_FRONT_MESSAGE, net::ErrorCode::not_foreground},
        {"no client at all", {{"wecom_running", false}}, "企业微信未运行", net::ErrorCode::client_not_running},
        // (A paste the client does not read costs its 5 s wait: the tests
        // through the binary show that refusal.)
    };
    for (const auto& c : cases) {
        for (const auto& [kind, send] : senders) {
            SCOPED_TRACE(std::string(c.what) + ", " + kind);
            sim->reset_scene(c.scene);
            const SendOutcome o = send();
            EXPECT_FALSE(o.sent);
            ASSERT_TRUE(o.refusal.has_value());
            EXPECT_EQ(o.refusal->text, c.text);
            EXPECT_EQ(o.refusal->code, c.code);
            EXPECT_EQ(count_event("enter"), 0);
        }
    }
}

TEST_F(SendFileTest, FileIsSavedPrivatelyRegisteredAndDroppedByItsFullPath) {
    server.on("/files/report.pdf", [](const test::SeenRequest&) { return Reply::text("PDF!", "application/pdf"); });
    const std::string url = server.url("/files/report.pdf?token=abc/def#part");
    ASSERT_TRUE(download_to_clipboard(url));

    const auto draft = sim->chat()["draft"];
    ASSERT_EQ(draft.size(), 1u);
    const std::string path = draft[0]["path"].get<std::string>();
    EXPECT_EQ(draft[0]["name"], "report.pdf") << "query and fragment cut off";
    const fs::path file = platform::path_from_utf8(path);
    EXPECT_EQ(qp::test::read_file(file), "PDF!");
    EXPECT_EQ(file.parent_path().parent_path(), system_temp_dir());
    EXPECT_EQ(file.parent_path().filename().string().rfind("clip_", 0), 0u);
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const auto files = registry_files();
    EXPECT_NE(std::find(files.begin(), files.end(), path), files.end()) << "registered under the dropped path";
    EXPECT_TRUE(logged("INFO", "📁 添加临时文件: " + path + " | 临时文件总数: " + std::to_string(files.size())));

    // The registry's lines come between the branch line and the drop line.
    const auto records = test::log_capture().records();
    std::vector<std::string> order;
    for (const auto& r : records)
        if (r.message == "📦 检测到二进制文件" || r.message.rfind("📁 添加临时文件: ", 0) == 0 ||
            r.message == "📋 文件已复制到剪贴板（可直接粘贴）" || r.message == "📋 已执行粘贴操作 (Ctrl+V)")
            order.push_back(r.message.substr(0, 8));
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], std::string("📦 检测到二进制文件").substr(0, 8));
    EXPECT_EQ(order[1], std::string("📁 添加临时文件: ").substr(0, 8));
    EXPECT_EQ(order[3], std::string("📋 已执行粘贴操作 (Ctrl+V)").substr(0, 8));

    // Nothing but Ctrl+V: the Enter is the action's.
    EXPECT_EQ(count_event("enter"), 0);
    fs::remove_all(file.parent_path());
}

// A download that waited long for the desktop is not deleted by the next
// periodic cleanup right after its paste: its age counts from the paste.
TEST_F(SendFileTest, TheCleanupAgeCountsFromThePaste) {
    server.on("/files/late.pdf", [](const test::SeenRequest&) { return Reply::text("PDF!", "application/pdf"); });
    Download d = fetch_download(server.url("/files/late.pdf"));
    ASSERT_EQ(d.kind, Download::Kind::file) << d.error;
    const fs::path file = d.file;
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(10));  // a long wait
    ASSERT_TRUE(paste_download(d));
    const auto age = fs::file_time_type::clock::now() - fs::last_write_time(file);
    EXPECT_LT(age, std::chrono::seconds(30));
    temp_file_registry().perform_cleanup();
    EXPECT_TRUE(fs::exists(file)) << "kept by the cleanup after its paste";
    fs::remove_all(file.parent_path());
}

TEST_F(SendFileTest, TwoDownloadsOfOneNameGetTheirOwnFolders) {
    server.on("/same.bin", [](const test::SeenRequest&) { return Reply::text("x", "application/octet-stream"); });
    ASSERT_TRUE(download_to_clipboard(server.url("/same.bin")));
    ASSERT_TRUE(download_to_clipboard(server.url("/same.bin")));
    const auto draft = sim->chat()["draft"];
    ASSERT_EQ(draft.size(), 2u);
    EXPECT_NE(draft[0]["path"], draft[1]["path"]);
}

TEST_F(SendFileTest, NotFoundFailsAtOnceWithoutRetry) {
    server.on("/missing", [](const test::SeenRequest&) { return Reply::text("no", "text/plain", 404); });
    EXPECT_FALSE(download_to_clipboard(server.url("/missing")));
    EXPECT_EQ(server.hits("/missing"), 1);
    EXPECT_TRUE(logged_prefix("INFO", "❌ 处理过程中发生错误: 404"));
    EXPECT_EQ(count_event("ctrl+v"), 0);
}

TEST_F(SendFileTest, TwoServiceUnavailableAnswersAreRetriedAndTheThirdSucceeds) {
    server.on_sequence("/busy", {Reply::text("busy", "text/plain", 503), Reply::text("busy", "text/plain", 503),
                                 Reply::text("finally", "text/plain")});
    ASSERT_TRUE(download_to_clipboard(server.url("/busy")));
    EXPECT_EQ(server.hits("/busy"), 3);
    EXPECT_EQ(sim->chat()["draft"][0]["text"], "finally");
}

TEST_F(SendFileTest, SentWithTheUserAgentOfTheDownloads) {
    server.on("/ua", [](const test::SeenRequest& r) { return Reply::text(r.headers.at("user-agent")); });
    ASSERT_TRUE(download_to_clipboard(server.url("/ua")));
    EXPECT_EQ(sim->chat()["draft"][0]["text"], DOWNLOAD_USER_AGENT);
}

TEST_F(SendFileTest, ClipboardFailureFailsTheDownloadAndLeavesTheFileRegistered) {
    sim->reset_scene({{"failing_clipboard_formats", {15}}});
    server.on("/x.zip", [](const test::SeenRequest&) { return Reply::text("zip", "application/zip"); });
    EXPECT_FALSE(download_to_clipboard(server.url("/x.zip")));
    EXPECT_TRUE(logged_prefix("INFO", "❌ 处理过程中发生错误: "));
    EXPECT_EQ(count_event("ctrl+v"), 0);
    const auto files = registry_files();
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(platform::path_from_utf8(files.back()).filename(), "x.zip") << "the registry still removes it later";
}

TEST_F(SendFileTest, MissingUrlPressesNothing) {
    for (const nlohmann::json& req : {nlohmann::json::object(), nlohmann::json{{"url", nullptr}},
                                      nlohmann::json{{"url", ""}}, nlohmann::json{{"url", false}},
                                      nlohmann::json{{"url", 0}}, nlohmann::json{{"url", nlohmann::json::array()}}}) {
        SCOPED_TRACE(req.dump());
        test::log_capture().clear();
        const auto before = platform::paused_total();
        auto_send_file(req);
        EXPECT_TRUE(logged("INFO", "❌ 错误：未找到URL地址"));
        EXPECT_EQ(platform::paused_total(), before) << "no pause";
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(SendFileTest, UrlThatIsNotHttpFailsInTheDownload) {
    for (const nlohmann::json& v : {nlohmann::json("ftp://127.0.0.1/x"), nlohmann::json(5),
                                    nlohmann::json::array({"http://127.0.0.1/"})}) {
        test::log_capture().clear();
        auto_send_file({{"url", v}});
        EXPECT_TRUE(logged_prefix("INFO", "❌ 处理过程中发生错误: "));
        EXPECT_TRUE(logged("INFO", "❌ 文件发送失败，请检查错误信息"));
    }
    EXPECT_EQ(count_event("enter"), 0);
}

std::set<fs::path> clip_folders() {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(system_temp_dir()))
        if (e.path().filename().string().rfind("clip_", 0) == 0) out.insert(e.path());
    return out;
}

// Restores the limits a test shrank.
struct LimitsGuard {
    DownloadLimits saved = download_limits();
    ~LimitsGuard() { set_download_limits(saved); }
};

struct RefusedCase {
    const char* name;
    Reply reply;
    DownloadLimits limits;
    const char* error_prefix;
};

Reply chunked(const char* content_type, int chunks, std::size_t size, std::chrono::milliseconds gap = {}) {
    Reply r;
    if (content_type) r.headers.emplace_back("Content-Type", content_type);
    r.chunks.assign(static_cast<std::size_t>(chunks), std::string(size, 'x'));
    r.chunk_gap = gap;
    return r;
}

DownloadLimits small_limits() {
    DownloadLimits l;
    l.text_bytes = 1000;
    l.picture_bytes = 2000;
    l.file_bytes = 3000;
    return l;
}

DownloadLimits short_deadline() {
    DownloadLimits l;
    l.deadline = std::chrono::milliseconds(600);
    return l;
}

// Over a cap or past the deadline, a download fails like any other: the
// failure line, nothing pasted, and no file or folder left behind.
TEST_F(SendFileTest, DownloadsPastTheirCapsOrDeadlineFailAndLeaveNothing) {
    Reply hang;
    hang.hang = true;
    const RefusedCase cases[] = {
        {"text declared too long", Reply::text(std::string(1001, 'x')), small_limits(), "❌ 处理过程中发生错误: 下载内容过大"},
        {"text streamed too long", chunked("text/plain", 11, 100), small_limits(), "❌ 处理过程中发生错误: 下载内容过大"},
        {"picture too long", chunked("image/png", 3, 1000), small_limits(), "❌ 处理过程中发生错误: 下载内容过大"},
        {"file too long", chunked("application/zip", 4, 1000), small_limits(), "❌ 处理过程中发生错误: 下载内容过大"},
        // Bytes keep coming, each well within the read timeout.
        {"trickling past the deadline", chunked("application/zip", 40, 10, std::chrono::milliseconds(50)),
         short_deadline(), "❌ 处理过程中发生错误: 下载超时"},
        {"never answering", hang, short_deadline(), "❌ 处理过程中发生错误: 下载超时"},
    };
    LimitsGuard guard;
    const auto folders_before = clip_folders();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::log_capture().clear();
        set_download_limits(c.limits);
        const std::string path = "/refused/" + std::to_string(&c - cases) + ".bin";
        server.on(path, [&c](const test::SeenRequest&) { return c.reply; });
        auto_send_file({{"url", server.url(path)}});
        std::string seen;
        for (const auto& r : test::log_capture().records()) seen += r.level + " " + r.message + "\n";
        EXPECT_TRUE(logged_prefix("INFO", c.error_prefix)) << seen;
        EXPECT_TRUE(logged("INFO", "❌ 文件发送失败，请检查错误信息"));
        EXPECT_EQ(count_event("ctrl+v"), 0);
        EXPECT_EQ(count_event("enter"), 0);
        EXPECT_EQ(clip_folders(), folders_before);
    }
}

TEST_F(SendFileTest, AtTheCapExactlyTheDownloadIsWhole) {
    LimitsGuard guard;
    set_download_limits(small_limits());
    server.on("/exact.bin", [](const test::SeenRequest&) { return chunked("application/zip", 3, 1000); });
    ASSERT_TRUE(download_to_clipboard(server.url("/exact.bin")));
    const std::string path = sim->chat()["draft"][0]["path"].get<std::string>();
    EXPECT_EQ(qp::test::read_file(platform::path_from_utf8(path)), std::string(3000, 'x'));
}

TEST_F(SendFileTest, AFileThatCannotBeWrittenFailsAndItsFolderGoes) {
    // 200 Chinese characters are a valid name on Windows but 600 bytes here,
    // more than the file system takes.
    std::string name;
    for (int i = 0; i < 196; ++i) name += "文";
    const auto reply = [](const test::SeenRequest&) { return Reply::text("pdf", "application/pdf"); };
    std::string encoded;  // as a client may send it
    for (unsigned char c : name) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02x", c);
        encoded += hex;
    }
    server.on("/" + name + ".pdf", reply);
    server.on("/" + encoded + ".pdf", reply);
    const auto before = clip_folders();
    auto_send_file({{"url", server.url("/" + name + ".pdf")}});
    ASSERT_FALSE(server.requests().empty());
    EXPECT_TRUE(logged("INFO", "📦 检测到二进制文件")) << server.requests().back().target;
    EXPECT_TRUE(logged_prefix("INFO", "❌ 处理过程中发生错误: "));
    EXPECT_TRUE(logged("INFO", "❌ 文件发送失败，请检查错误信息"));
    EXPECT_EQ(count_event("ctrl+v"), 0);
    EXPECT_EQ(clip_folders(), before) << "its empty clip_ folder is removed";
}

// The temporary folder is gone (or a file now) while the service runs: the
// download fails and nothing is written where the service happens to run.
TEST_F(SendFileTest, ATemporaryFolderThatIsNoLongerAFolderFailsTheDownloadAndWritesNothingElsewhere) {
    server.on("/report.pdf", [](const test::SeenRequest&) { return Reply::text("pdf", "application/pdf"); });
    const fs::path tmp = system_temp_dir();
    const fs::path here = tmp / "working_folder";
    fs::create_directories(here);
    std::ofstream(tmp / "not_a_folder") << "x";
    const fs::path saved_cwd = fs::current_path();
    const std::string saved_tmpdir = std::getenv("TMPDIR");
    fs::current_path(here);
    for (const fs::path& gone : {tmp / "missing_folder", tmp / "not_a_folder"}) {
        SCOPED_TRACE(gone.string());
        ::setenv("TMPDIR", gone.c_str(), 1);
        test::log_capture().clear();
        auto_send_file({{"url", server.url("/report.pdf")}});
        EXPECT_TRUE(logged_prefix("INFO", "❌ 处理过程中发生错误: "));
        EXPECT_TRUE(logged("INFO", "❌ 文件发送失败，请检查错误信息"));
        EXPECT_EQ(count_event("ctrl+v"), 0);
    }
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    fs::current_path(saved_cwd);
    EXPECT_TRUE(fs::is_empty(here)) << "a download landed in the working folder";
    fs::remove_all(here);
    fs::remove(tmp / "not_a_folder");
}

TEST_F(SendFileTest, ADownloadNeverPastedTakesItsFileAlong) {
    server.on("/kept.bin", [](const test::SeenRequest&) { return Reply::text("data", "application/octet-stream"); });
    const auto before = clip_folders();
    fs::path file;
    {
        Download d = fetch_download(server.url("/kept.bin"));
        ASSERT_EQ(d.kind, Download::Kind::file) << d.error;
        file = d.file;
        EXPECT_EQ(qp::test::read_file(file), "data");
        EXPECT_TRUE(d.lines.size() == 1 && d.lines[0].second == "📦 检测到二进制文件");
        for (const char* level : {"INFO", "WARNING", "ERROR"})
            EXPECT_TRUE(test::messages_at(level).empty()) << level << ": nothing is logged before the paste";
        const auto pending = temp_file_registry().load_pending_folders();
        EXPECT_NE(std::find(pending.begin(), pending.end(), platform::path_to_utf8(file.parent_path())), pending.end())
            << "its folder is listed from its first byte";
        Download moved = std::move(d);
        EXPECT_TRUE(fs::exists(file)) << "a move hands the file on";
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(clip_folders(), before);
    const auto pending = temp_file_registry().load_pending_folders();
    EXPECT_EQ(std::find(pending.begin(), pending.end(), platform::path_to_utf8(file.parent_path())), pending.end())
        << "and off the list once it is gone";
    EXPECT_TRUE(events().empty());
}

// A composite's prepared pictures hold at most the memory limit; the others
// wait in files of their own, are pasted whole, and leave nothing behind.
TEST_F(SendFileTest, PreparedPicturesPastTheMemoryLimitWaitOnDisk) {
    LimitsGuard guard;
    DownloadLimits limits = download_limits();
    const std::string png = png_bytes();
    limits.prepared_memory_bytes = 2 * png.size() + png.size() / 2;
    set_download_limits(limits);
    server.on("/p.png", [&png](const test::SeenRequest&) { return Reply::text(png, "image/png"); });
    const auto before = clip_folders();
    {
        PreparedDownloads prepared;
        for (int i = 0; i < 4; ++i) prepared.add(fetch_download(server.url("/p.png")));
        EXPECT_EQ(prepared.memory_held(), 2 * png.size());
        EXPECT_EQ(clip_folders().size(), before.size() + 2) << "two pictures kept on disk";
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(download_to_clipboard(server.url("/p.png"), &prepared)) << i;
        EXPECT_EQ(prepared.memory_held(), 0u);
    }
    EXPECT_EQ(server.hits("/p.png"), 4) << "every picture came from its prepared download";
    const auto draft = sim->chat()["draft"];
    ASSERT_EQ(draft.size(), 4u) << draft.dump();
    for (const auto& part : draft) {
        EXPECT_EQ(part["type"], "image");
        EXPECT_EQ(part["width"], 3);
    }
    EXPECT_EQ(clip_folders(), before);
}

TEST(FileNameFromUrl, Rules) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/dir/report.pdf", "report.pdf"},
        {"http://h/dir/", "download.bin"},
        {"http://h/dir/.", "download.bin"},
        {"http://h/dir/..", "download.bin"},
        {"http://h/a%20b.pdf", "a%20b.pdf"},
        {"http://h/x\\y.txt", "y.txt"},
        {"http://h/report.pdf?token=1/2&x=y", "report.pdf"},
        {"http://h/report.pdf#frag/ment", "report.pdf"},
        {"http://h/?q=1", "download.bin"},
        {"http://h/报告.docx", "报告.docx"},
        {"http://h/../x", "x"},
        {"http://h/..\\x", "x"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(file_name_from_url(url), name) << url;
}

// Whatever the URL ends in, the name can only ever mean a new file of its own
// in its "clip_" folder, on Windows as well.
TEST(SafeFileName, ReducesAnyTextToAPlainName) {
    const std::string long_stem(300, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"c:x", "c_x"},                  // drive-relative path on Windows
        {"Z:x", "Z_x"},
        {"x:s", "x_s"},                  // alternate data stream
        {"a.txt:stream:$DATA", "a.txt_stream_$DATA"},
        {"CON", "_CON"},
        {"con.txt", "_con.txt"},
        {"NUL .tar.gz", "_NUL .tar.gz"},
        {"COM1", "_COM1"},
        {"lpt9.log", "_lpt9.log"},
        {"COM\xC2\xB9", "_COM\xC2\xB9"},
        {"CONOUT$", "_CONOUT$"},
        {"CONSOLE.txt", "CONSOLE.txt"},  // only the exact device names
        {"COM10", "COM10"},
        {"a.txt.", "a.txt"},
        {"a.txt. . ", "a.txt"},
        {"...", "download.bin"},
        {"   ", "download.bin"},
        {"", "download.bin"},
        {"a<b>c\"d|e?f*g", "a_b_c_d_e_f_g"},
        {"tab\there\nnew\x7f", "tab_here_new_"},
        {"bad\xff\xfe.bin", "bad__.bin"},
        {"\\\\?\\C:\\x", "____C__x"},
        {"报告 2024.pdf", "报告 2024.pdf"},
        // direction and format controls: the name reads as it is
        {"report\u202Egpj.exe", "reportgpj.exe"},
        {"\u200Fa\u200E\u202A\u202Bb\u202C\u202D\u2066c\u2067\u2068\u2069.txt", "abc.txt"},
        {"\u202E", "download.bin"},
        {long_stem + ".pdf", std::string(196, 'a') + ".pdf"},
        {long_stem, std::string(200, 'a')},
        {long_stem + "." + std::string(40, 'e'), std::string(200, 'a')},
    };
    for (const auto& [raw, want] : cases) EXPECT_EQ(safe_file_name(raw), want) << raw;

    // 200 UTF-16 code units: an emoji counts two and is never split.
    std::string emoji;
    for (int i = 0; i < 150; ++i) emoji += "😀";
    const std::string cut = safe_file_name(emoji + ".txt");
    EXPECT_EQ(platform::utf8_to_utf16(cut).size(), 200u) << cut;
    EXPECT_TRUE(platform::is_valid_utf8(cut));
    EXPECT_EQ(cut.substr(cut.size() - 4), ".txt");
}

TEST(DropFilesBlock, TenCharacterPathIsFortyFourBytes) {
    const auto block = drop_files_block(u"C:\\a\\b.txt");
    const std::vector<std::uint8_t> expected = {
        0x14, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0x01, 0, 0, 0,
        'C', 0, ':', 0, '\\', 0, 'a', 0, '\\', 0, 'b', 0, '.', 0, 't', 0, 'x', 0, 't', 0,
        0, 0, 0, 0};
    EXPECT_EQ(block.size(), 44u);
    EXPECT_EQ(block, expected);
}

TEST(DropFilesBlock, LengthCountsUtf16CodeUnits) {
    const std::u16string chinese = platform::utf8_to_utf16("C:\\临时\\报告😀.pdf");
    ASSERT_EQ(chinese.size(), 14u);  // the emoji is two code units
    const auto block = drop_files_block(chinese);
    EXPECT_EQ(block.size(), 20u + 2 * (14 + 2));
    EXPECT_EQ(block[20 + 6], 0x34);  // 临 = U+4E34, little-endian
    EXPECT_EQ(block[20 + 7], 0x4E);
    EXPECT_EQ(std::vector<std::uint8_t>(block.end() - 4, block.end()), std::vector<std::uint8_t>(4, 0));
}

}  // namespace
}  // namespace qp::delivery
