// The local HTTP API and the process's start and exit paths, against the real
// binary on a free loopback port.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <regex>
#include <thread>

#include "support/localHttpServer.h"
#include "support/serviceProcess.h"

using namespace qp::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

ServiceProcess& shared_service() {
    static ServiceProcess s;
    return s;
}

bool log_has(const ServiceProcess& s, const std::string& needle) {
    return s.log_text().find(needle) != std::string::npos;
}

// The simulated presence's journal file, readable after the process ended.
struct PresenceJournal {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("qp_service_journal_" + std::to_string(::getpid()) + "_" +
                                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    ~PresenceJournal() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    std::string scene() const { return json{{"presence_journal", path.string()}}.dump(); }
    std::vector<json> events() const {
        std::vector<json> out;
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
        return out;
    }
};

}  // namespace

TEST(ApiFailures, EveryRejectedRequestGetsItsStatusAndMessage) {
    auto& s = shared_service();
    struct Case {
        const char* name;
        const char* path;
        std::string content_type;
        std::string body;
        int status;
        std::string error;
        std::string code;
        const char* log_line;  // expected in the log afterwards, or nullptr
    };
    const Case cases[] = {
        {"text/plain body", "/press", "text/plain", R"({"key":"sendText"})", 400, "请求必须是JSON格式", "not_json", nullptr},
        {"no content type", "/press", "", R"({"key":"sendText"})", 400, "请求必须是JSON格式", "not_json", nullptr},
        {"lone brace", "/press", "application/json", "{", 400, "无效的JSON格式", "invalid_json", "ERROR - JSON解析错误: "},
        {"empty body", "/press", "application/json", "", 400, "无效的JSON格式", "invalid_json", nullptr},
        {"array body", "/press", "application/json", "[]", 500, "服务器内部错误", "internal_error",
         "ERROR - 处理请求时发生未知错误: "},
        {"empty object", "/press", "application/json", "{}", 400, "缺少必要字段: 'key'", "missing_field", nullptr},
        {"null key", "/press", "application/json", R"({"key":null})", 400, "缺少必要字段: 'key'", "missing_field", nullptr},
        {"number key", "/press", "application/json", R"({"key":5})", 400, "'key'必须是非空字符串", "invalid_field", nullptr},
        {"blank key", "/press", "application/json", R"({"key":"   "})", 400, "'key'必须是非空字符串", "invalid_field", nullptr},
        {"capital S", "/press", "application/json", R"({"key":" SendText "})", 400, "不支持的操作: SendText", "unknown_action",
         nullptr},
        {"correct spelling is not a key", "/press", "application/json", R"({"key":"sendDrawImage"})", 400,
         "不支持的操作: sendDrawImage", "unknown_action", nullptr},
        {"update: not json", "/update", "text/plain", R"({"url":"x"})", 400, "请求必须是JSON格式", "not_json", nullptr},
        {"update: empty url", "/update", "application/json", R"({"url":""})", 400, "缺少必要参数: 'url'", "missing_field", nullptr},
        {"update: zero url", "/update", "application/json", R"({"url":0})", 400, "缺少必要参数: 'url'", "missing_field", nullptr},
        {"update: empty list url", "/update", "application/json", R"({"url":[]})", 400, "缺少必要参数: 'url'", "missing_field",
         nullptr},
        {"update: no url", "/update", "application/json", R"({"x":1})", 400, "缺少必要参数: 'url'", "missing_field", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = http_request(s.port(), "POST", c.path, c.body, c.content_type);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_EQ(a.json(), json({{"error", c.error}, {"code", c.code}}));
        if (c.log_line) {
            EXPECT_TRUE(s.wait_for_log(c.log_line));
        }
    }
    // A malformed /update body is a 500 that carries the parser's text.
    const auto bad = http_request(s.port(), "POST", "/update", "{", "application/json");
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.json()["error"].get<std::string>().rfind("服务器内部错误: ", 0), 0u) << bad.body;
    EXPECT_EQ(bad.json()["code"], "internal_error");
    EXPECT_TRUE(s.wait_for_log("ERROR - 处理更新请求时出错: "));
}

TEST(ApiFailures, UnknownPathsAndMethodsAnswerJson) {
    auto& s = shared_service();
    const auto nf = s.get("/nope");
    EXPECT_EQ(nf.status, 404);
    EXPECT_TRUE(nf.json().contains("error"));
    EXPECT_EQ(nf.json()["code"], "not_found");
    const auto na = s.get("/press");
    EXPECT_EQ(na.status, 405);
    EXPECT_TRUE(na.json().contains("error"));
    EXPECT_EQ(na.json()["code"], "method_not_allowed");
}

TEST(Api, HealthAndInfoReportTheStartAndTheUptime) {
    auto& s = shared_service();
    const std::regex uptime(R"((\d+ days?, )?\d+:\d\d:\d\d(\.\d{6})?)");
    const std::regex instant(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    const auto h = s.get("/health").json();
    EXPECT_EQ(h["status"], "healthy");
    EXPECT_EQ(h["message"], "服务运行正常");
    EXPECT_TRUE(std::regex_match(h["start_time"].get<std::string>(), instant));
    EXPECT_TRUE(std::regex_match(h["uptime"].get<std::string>(), uptime)) << h;
    const auto i = s.get("/api/info").json();
    EXPECT_EQ(i["name"], "鹊邮");
    EXPECT_EQ(i["version"], QP_PROJECT_VERSION);
    EXPECT_EQ(i["status"], "running");
    EXPECT_EQ(i["start_time"], h["start_time"]);
    EXPECT_TRUE(std::regex_match(i["uptime"].get<std::string>(), uptime));
}

TEST(Api, PagesAreRenderedWithTheirValues) {
    auto& s = shared_service();
    const std::string start = s.get("/health").json()["start_time"];
    for (const char* path : {"/", "/index.html"}) {
        const auto page = s.get(path);
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.headers.at("content-type").find("text/html"), std::string::npos);
        EXPECT_NE(page.body.find(QP_PROJECT_VERSION), std::string::npos);
        EXPECT_NE(page.body.find(start), std::string::npos);
        EXPECT_EQ(page.body.find("{{"), std::string::npos);
    }
    const auto test = s.get("/test.html");
    EXPECT_EQ(test.status, 200);
    EXPECT_NE(test.body.find(start), std::string::npos);
}

TEST(Api, CrossOriginOnEveryAnswerAndPreflight) {
    auto& s = shared_service();
    const auto h = http_request(s.port(), "GET", "/health", "", "", {{"Origin", "http://example.test"}});
    EXPECT_EQ(h.headers.at("access-control-allow-origin"), "*");
    // The service's own pages may run actions without a consent box.
    const auto err = http_request(s.port(), "POST", "/press", "{}", "application/json",
                                  {{"Origin", "http://127.0.0.1:" + std::to_string(s.port())}});
    EXPECT_EQ(err.status, 400);
    EXPECT_EQ(err.headers.at("access-control-allow-origin"), "*");
    const auto pre = http_request(s.port(), "OPTIONS", "/press", "", "",
                                  {{"Origin", "http://example.test"},
                                   {"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.headers.at("access-control-allow-origin"), "*");
    EXPECT_EQ(pre.headers.at("access-control-allow-headers"), "content-type");
    // The preflight names what the path serves and nothing more; a path no
    // route serves gets every method some route serves (so a page can read
    // the 404); a method the path does not serve is 405 with the same list.
    const std::pair<const char*, const char*> paths[] = {
        {"/press", "OPTIONS, POST"},
        {"/update", "OPTIONS, POST"},
        {"/health", "GET, HEAD, OPTIONS"},
        {"/api/sends/1-1", "GET, HEAD, OPTIONS"},
        {"/sim/chat", "GET, HEAD, OPTIONS, POST"},
        {"/no/such/path", "GET, HEAD, OPTIONS, POST"},
    };
    for (const auto& [path, methods] : paths) {
        const auto p = http_request(s.port(), "OPTIONS", path, "", "",
                                    {{"Origin", "http://example.test"}, {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(p.status, 200) << path;
        EXPECT_EQ(p.headers.count("access-control-allow-methods") ? p.headers.at("access-control-allow-methods") : "",
                  methods)
            << path;
    }
    for (const char* method : {"DELETE", "PUT", "PATCH"}) {
        const auto r = http_request(s.port(), method, "/press", "{}", "application/json");
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(r.headers.count("allow") ? r.headers.at("allow") : "", "OPTIONS, POST") << method;
    }
}

TEST(Api, RefusesForeignHostHeaders) {
    auto& s = shared_service();
    for (const std::string& host : {"evil.example:" + std::to_string(s.port()), std::string("127.0.0.1:1"),
                                   std::string("localhost")}) {
        const auto a = http_request(s.port(), "GET", "/health", "", "", {{"Host", host}});
        EXPECT_EQ(a.status, 403) << host;
        EXPECT_TRUE(a.json().contains("error"));
    }
    const auto ok = http_request(s.port(), "GET", "/health", "", "", {{"Host", "LOCALHOST:" + std::to_string(s.port())}});
    EXPECT_EQ(ok.status, 200);
}

TEST(Api, PressLogsTheRequestWithLongTextsShortened) {
    auto& s = shared_service();
    const std::string big(300000, 'A');
    const auto a = s.post_json("/press", json({{"key", "noSuchAction"}, {"img", big}}).dump());
    EXPECT_EQ(a.status, 400);
    ASSERT_TRUE(s.wait_for_log("(共300000字符)"));
    EXPECT_LT(s.log_text().size(), 100000u) << "a base64 picture must not be copied into the log";
}

// What callers send reaches the log escaped: no field can end a line and
// write one that reads as the service's own, colour the console or turn a
// line around; and a huge header adds a few hundred bytes, not itself.
TEST(Api, CallersFieldsAreLoggedEscapedAndBounded) {
    ServiceProcess s;
    const std::string forged = "\r\n2027-01-04 00:00:00,000 - logConfig - INFO - forged";
    const std::string tricks = forged + "\x1b[31m\xe2\x80\xae\xc2\x85\x7f";
    const std::string escaped_tricks =
        "\\r\\n2027-01-04 00:00:00,000 - logConfig - INFO - forged\\x1b[31m\\u202e\\u0085\\x7f";
    struct Case {
        const char* name;
        std::function<void()> send;
        std::string logged;  // what the log then holds
    };
    const Case cases[] = {
        {"a text", [&] { s.post_json("/press", json({{"key", "sendText"}, {"text", "hi" + tricks}}).dump()); },
         // The preview is its first 50 characters.
         "📝 要发送的文本: hi\\r\\n2027-01-04 00:00:00,000 - logConfig - INFO - f..."},
        {"a download address",
         [&] { s.post_json("/press", json({{"key", "sendFile"}, {"url", "http://127.0.0.1:9/a" + tricks}}).dump()); },
         "🌐 正在下载文件: http://127.0.0.1:9/a" + escaped_tricks},
        // Inside the request's JSON text the escapes are escaped once more.
        {"an action key", [&] { s.post_json("/press", json({{"key", "x" + tricks}}).dump()); },
         "\"key\":\"x\\\\r\\\\n2027-01-04"},
        {"a body that is no JSON", [&] { s.post_json("/press", "{\"key\": \"" + tricks); }, "JSON解析错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = s.log_text().size();
        c.send();
        ASSERT_TRUE(wait_until([&] { return s.log_text().find(c.logged, before) != std::string::npos; }))
            << s.log_text().substr(before);
    }
    const std::string text = s.log_text();
    for (const auto& line : s.log_lines()) EXPECT_NE(line.rfind("2027-01-04 00:00:00,000", 0), 0u) << line;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no raw ESC";
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << "no raw right-to-left override";
    EXPECT_EQ(text.find("\xc2\x85"), std::string::npos) << "no raw C1 control";

    // A header of 60 KB is named by its first characters and its length.
    const std::string host(60 * 1024, 'h');
    const std::size_t before = s.log_text().size();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(http_request(s.port(), "GET", "/health", "", "", {{"Host", host}}).status, 403);
    ASSERT_TRUE(wait_until([&] { return s.log_text().find("(共61440字符)", before) != std::string::npos; }));
    EXPECT_LT(s.log_text().size() - before, 20u * 400) << "at most a few hundred bytes per request";
}

// /static/ looks at what a path is before it opens it: only regular files
// inside the folder are served; a FIFO, a link out of the folder, a folder
// and a Windows device name are not found, at once.
TEST(StaticFiles, OnlyRegularFilesInsideTheFolderAreOpened) {
    ServiceOptions o;
    o.before_start = [](const fs::path& dir) {
        fs::create_directories(dir / "static" / "sub");
        std::ofstream(dir / "static" / "tray.jpg", std::ios::binary) << "JPEGDATA";
        std::ofstream(dir / "static" / "sub" / "a.css", std::ios::binary) << "body{}";
        std::ofstream(dir / "secret.txt", std::ios::binary) << "secret";
        ASSERT_EQ(::mkfifo((dir / "static" / "pipe.jpg").c_str(), 0600), 0);
        fs::create_symlink(dir / "secret.txt", dir / "static" / "out.txt");
        fs::create_symlink(dir / "static" / "tray.jpg", dir / "static" / "alias.jpg");
    };
    ServiceProcess s(o);
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"/static/tray.jpg", 200, "JPEGDATA"},
        {"/static/sub/a.css", 200, "body{}"},
        {"/static/alias.jpg", 200, "JPEGDATA"},  // a link that stays inside
        {"/static/pipe.jpg", 404, nullptr},
        {"/static/out.txt", 404, nullptr},
        {"/static/sub", 404, nullptr},
        {"/static/", 404, nullptr},
        {"/static/../secret.txt", 404, nullptr},
        {"/static/CON", 404, nullptr},
        {"/static/nul.jpg", 404, nullptr},
        {"/static/sub/COM1.txt", 404, nullptr},
        {"/static/lpt9.css", 404, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto t0 = std::chrono::steady_clock::now();
        const auto a = s.get(c.path);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "answered at once";
        EXPECT_EQ(a.status, c.status);
        if (c.body) EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(s.get("/health").status, 200);
}

TEST(Api, ASlowRequestDoesNotHoldUpHealth) {
    // Five activations with the client running but no main window take about
    // five seconds of real pauses; /health still answers at once meanwhile.
    ServiceOptions opts;
    opts.fast_sleep = false;
    opts.env["QUILLPOST_SIM_SCENE"] = R"({"main_window": false})";
    ServiceProcess s(opts);
    std::thread slow([&] { s.get("/callQyWx"); });
    ASSERT_TRUE(s.wait_for_log("未找到企业微信窗口，等待后重试"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.get("/health").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    slow.join();
}

TEST(ExitPaths, SignalCleansUpAndEndsWithZero) {
    for (int signo : {SIGINT, SIGTERM}) {
        ServiceProcess s;
        EXPECT_EQ(s.signal_and_wait(signo), 0);
        const auto lines = s.log_lines();
        ASSERT_GE(lines.size(), 5u);
        // From the signal's line on, in this order; the clean-up's steps (tray
        // icon, sleep preventer, temporary files) log in between.
        const std::string in_order[] = {"接收到信号 " + std::to_string(signo) + "，开始清理资源...",
                                        "INFO - 开始清理资源...", "INFO - 防止休眠程序已停止", "INFO - 资源清理完成"};
        std::size_t at = 0;
        for (const auto& needle : in_order) {
            while (at < lines.size() && lines[at].find(needle) == std::string::npos) ++at;
            ASSERT_LT(at, lines.size()) << needle;
        }
        EXPECT_EQ(at, lines.size() - 2) << "资源清理完成 is the clean-up's last line";
        EXPECT_NE(lines.back().find("INFO - 程序结束，开始清理资源"), std::string::npos);
    }
}

TEST(ExitPaths, StartSequenceLogsItsLinesInOrder) {
    auto& s = shared_service();
    const std::string log = s.log_text();
    const char* in_order[] = {"root - INFO - 日志系统初始化完成", "运行在打包环境中，基础路径: ",
                              "INFO - setup_console快速编辑模式已禁用", "INFO - 防止休眠程序正式执行",
                              "ERROR - 测试error级别日志是否记录阿里云", "INFO - 程序正式启动"};
    std::size_t at = 0;
    for (const char* line : in_order) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found;
    }
}

TEST(ExitPaths, APortInUseFailsBeforeAnyPresenceShowsOnlyTheErrorBox) {
    ServiceProcess first;
    PresenceJournal journal;
    ServiceOptions opts;
    opts.env["QUILLPOST_PORT"] = std::to_string(first.port());
    opts.env["QUILLPOST_SIM_SCENE"] = journal.scene();
    ServiceProcess second(opts);
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(20)), 1);
    const std::string readable = "程序启动失败: 端口 " + std::to_string(first.port()) + " 已被占用";

    const std::string log = second.log_text();
    const auto failed = log.find("ERROR - " + readable + "\n");
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find("Traceback", failed), std::string::npos);
    EXPECT_NE(log.find("INFO - 程序结束，开始清理资源", failed), std::string::npos);
    EXPECT_FALSE(log_has(second, "资源清理完成"));
    EXPECT_FALSE(log_has(second, "程序正式启动")) << "nothing of the start-up ran before the bind";
    EXPECT_FALSE(log_has(second, "执行首次自动检查更新")) << "no jobs of the failed copy";

    // The box is the only thing the failed copy showed: no tray icon, no
    // success pop-up, no keep-awake request.
    std::vector<json> shown;
    for (const auto& e : journal.events()) {
        EXPECT_FALSE(e.contains("tray")) << e.dump();
        EXPECT_NE(e.value("flags", 0u), 0x80000003u) << e.dump();
        if (e.contains("box")) shown.push_back(e);
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["box"], "error");
    EXPECT_EQ(shown[0]["title"], "启动失败");
    EXPECT_EQ(shown[0]["text"], readable);
    EXPECT_EQ(first.get("/health").status, 200) << "the first copy serves on";
}

TEST(ExitPaths, AnInvalidPortSettingEndsWithAClearMessageAndCodeOne) {
    for (const std::string port : {"abc", "70000", "-1", "5000x", " 5000", ""}) {
        ServiceOptions opts;
        opts.env["QUILLPOST_PORT"] = port;
        ServiceProcess s(opts);
        EXPECT_EQ(s.wait_exit(std::chrono::seconds(20)), 1) << "'" << port << "'";
        EXPECT_TRUE(log_has(s, "ERROR - 程序启动失败: QUILLPOST_PORT 不是有效的端口号（0 到 65535 的整数）: \"" +
                                   port + "\""))
            << s.log_text();
    }
}

TEST(ExitPaths, ASignalDuringSetUpIsHandledOnceServingBegins) {
    // The log service holds the start's test record back, so the main thread
    // is inside its set-up when the signal comes.
    LocalHttpServer sls;
    const std::string track = "/logstores/varnel-insured-rpa/track";
    sls.on(track, [](const SeenRequest&) {
        Reply r;
        r.delay = std::chrono::milliseconds(1500);
        return r;
    });
    ServiceOptions opts;
    opts.env["QUILLPOST_SLS_ENDPOINT"] = sls.url("");
    opts.wait_until_serving = false;
    ServiceProcess s(opts);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sls.hits(track) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(sls.hits(track), 0);
    EXPECT_EQ(s.signal_and_wait(SIGINT), 0);

    const auto lines = s.log_lines();
    const std::string in_order[] = {"ERROR - 测试error级别日志是否记录阿里云", "接收到信号 2，开始清理资源...",
                                    "INFO - 开始清理资源...", "INFO - 防止休眠程序已停止", "INFO - 资源清理完成",
                                    "INFO - 程序结束，开始清理资源"};
    std::size_t at = 0;
    for (const auto& needle : in_order) {
        while (at < lines.size() && lines[at].find(needle) == std::string::npos) ++at;
        ASSERT_LT(at, lines.size()) << needle << "\n" << s.log_text();
    }
}

TEST(RemoteErrors, TheLimitBoundsTheWholeRequestNotEachPhase) {
    // The log service answers at once, then sends its body a byte every half
    // second for 20 s: no single wait is long, only the whole.
    LocalHttpServer sls;
    const std::string track = "/logstores/varnel-insured-rpa/track";
    sls.on(track, [](const SeenRequest&) {
        Reply r;
        r.headers = {{"Content-Type", "application/json"}};
        r.chunks.assign(40, "x");
        r.chunk_gap = std::chrono::milliseconds(500);
        return r;
    });
    ServiceOptions opts;
    opts.env["QUILLPOST_SLS_ENDPOINT"] = sls.url("");
    opts.wait_until_serving = false;
    ServiceProcess s(opts);
    // Well before that body would end, the main thread has gone on.
    EXPECT_TRUE(s.wait_for_log("INFO - 程序正式启动", std::chrono::seconds(12))) << s.log_text();
    // The record is posted by the sender thread, soon after it was logged.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sls.hits(track) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(sls.hits(track), 1);
}

TEST(LogFolder, AnUnusableLogsFolderFallsBackAndTheServiceServes) {
    ServiceOptions opts;
    opts.before_start = [](const std::filesystem::path& dir) { std::ofstream(dir / "logs") << "not a folder"; };
    opts.log_folder = "Quillpost_logs";  // in the service's temporary folder, which is the test's
    ServiceProcess s(opts);
    ASSERT_TRUE(s.running());
    EXPECT_EQ(s.get("/health").status, 200);
    const auto lines = s.log_lines();
    ASSERT_FALSE(lines.empty());
    // The first line says where the log went.
    EXPECT_NE(lines[0].find("WARNING - 日志文件夹不可用"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find((s.dir() / "Quillpost_logs" / "app.log").string()), std::string::npos) << lines[0];
    EXPECT_TRUE(log_has(s, "INFO - 程序正式启动"));
    EXPECT_EQ(s.signal_and_wait(SIGTERM), 0);
}

TEST(ExitPaths, ElevationHandOffAndRefusal) {
    {
        ServiceOptions opts;
        opts.env["QUILLPOST_SIM_SCENE"] = R"({"admin": false, "runas_result": 42})";
        opts.args = {"--updated"};
        ServiceProcess s(opts);
        EXPECT_EQ(s.wait_exit(std::chrono::seconds(20)), 0);
        EXPECT_TRUE(log_has(s, "INFO - 当前未获得管理员权限，尝试提升权限..."));
        EXPECT_NE(s.log_lines().back().find("INFO - 管理员权限请求已发出，准备退出当前进程"), std::string::npos);
        EXPECT_FALSE(log_has(s, "程序正式启动"));
    }
    {
        ServiceOptions opts;
        opts.env["QUILLPOST_SIM_SCENE"] = R"({"admin": false, "runas_result": 5})";
        opts.args = {"--updated", R"(say "hi")"};
        ServiceProcess s(opts);
        EXPECT_TRUE(s.running());
        EXPECT_TRUE(log_has(s, "ERROR - ShellExecuteW 返回错误代码: 5"));
        EXPECT_EQ(s.get("/health").status, 200);
        const auto boxes = s.get("/sim/state").json()["boxes"];
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0]["kind"], "runas");
        EXPECT_EQ(boxes[0]["params"], R"("--updated" "say \"hi\"")");
    }
}

TEST(ExitPaths, MissingTemplatesWarnButTheServiceServes) {
    ServiceOptions opts;
    opts.with_templates = false;
    ServiceProcess s(opts);
    EXPECT_TRUE(log_has(s, "WARNING - 模板文件夹不存在: "));
    EXPECT_EQ(s.get("/health").status, 200);
    const auto page = s.get("/");
    EXPECT_EQ(page.status, 500);
    EXPECT_TRUE(page.json().contains("error"));
}

namespace {

// User and system CPU time of a process so far, in seconds.
double cpu_seconds(long pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(st, stat);
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// A temporary folder that is missing or is a file: the service starts,
// serves, and its first log line says where temporary files go instead.
TEST(TempFolder, AMissingOrUnusableTemporaryFolderIsReplacedAndTheServiceServes) {
    const auto file = std::filesystem::temp_directory_path() / ("qp_tmpdir_is_a_file_" + std::to_string(::getpid()));
    std::ofstream(file) << "not a folder";
    const struct {
        const char* name;
        std::string tmpdir;
    } cases[] = {{"missing", "/nonexistent/qp-tmp-" + std::to_string(::getpid())}, {"a file", file.string()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceOptions opts;
        opts.env["TMPDIR"] = c.tmpdir;
        ServiceProcess s(opts);
        ASSERT_TRUE(s.running());
        EXPECT_EQ(s.get("/health").status, 200);
        const auto lines = s.log_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find("WARNING - 系统临时文件夹不可用"), std::string::npos) << lines[0];
        const auto instead = s.dir() / "data" / "Quillpost" / "temp";
        EXPECT_NE(lines[0].find("临时文件写入: " + instead.string()), std::string::npos) << lines[0];
        EXPECT_TRUE(std::filesystem::is_directory(instead));
        EXPECT_TRUE(log_has(s, "INFO - 程序正式启动"));
        EXPECT_EQ(s.signal_and_wait(SIGTERM), 0);
    }
    std::filesystem::remove(file);
}

// Out of descriptors (a limit of 64, 100 idle connections): accepting pauses
// instead of spinning, one WARNING says so, and /health answers again once
// the connections are gone.
TEST(AcceptLoop, OutOfDescriptorsPausesWarnsOnceAndRecovers) {
    ServiceProcess s;
    const long pid = s.service_pid();
    ASSERT_GT(pid, 0);
    const rlimit low{64, 64};
    ASSERT_EQ(::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    std::vector<int> idle;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        idle.push_back(fd);
    }
    ASSERT_TRUE(s.wait_for_log("WARNING - 无法接受新连接", std::chrono::seconds(10))) << s.log_text();
    const double before = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double used = cpu_seconds(pid) - before;
    EXPECT_LT(used, 0.2) << "the accept loop spun";
    for (int fd : idle) ::close(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            status = s.get("/health").status;
        } catch (const std::exception&) {
        }
        if (status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200) << "/health after the connections closed";
    int warnings = 0;
    for (const auto& line : s.log_lines())
        if (line.find("WARNING - 无法接受新连接") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(s.signal_and_wait(SIGTERM), 0);
}

// What leaves the machine is the operator's choice: the settings file can
// switch the cloud log off, and leave out the start's test record.
TEST(RemoteErrors, TheSettingsDecideWhatReachesTheLogService) {
    const std::string track = "/logstores/varnel-insured-rpa/track";
    struct Case {
        const char* name;
        std::string settings;  // {sls} stands for the local log service
        bool test_record_logged;
        int records_sent;  // the test record (when logged) and the provoked error
    };
    const Case cases[] = {
        {"built-in: the test record and the error", "sls_endpoint = {sls}\n", true, 2},
        {"off wins over an address given before it", "sls_endpoint = {sls}\nsls_endpoint = off\n", true, 0},
        {"no test record, the error still goes", "sls_endpoint = {sls}\nstartup_test_record = false\n", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer sls;
        sls.on(track, [](const SeenRequest&) { return Reply::text("{}", "application/json"); });
        ServiceOptions opts;
        opts.unset_env = {"QUILLPOST_SLS_ENDPOINT"};
        opts.settings_file = std::regex_replace(c.settings, std::regex("\\{sls\\}"), sls.url(""));
        ServiceProcess s(opts);
        // An ERROR record after start: a body that is not JSON.
        EXPECT_EQ(s.post_json("/press", "{").status, 400);
        ASSERT_TRUE(s.wait_for_log("ERROR - JSON解析错误")) << s.log_text();
        EXPECT_EQ(log_has(s, "ERROR - 测试error级别日志是否记录阿里云"), c.test_record_logged) << s.log_text();
        const bool off = c.records_sent == 0;
        EXPECT_EQ(s.log_count("INFO - 远程错误上报已关闭（sls_endpoint = off）"), off ? 1u : 0u);
        EXPECT_EQ(log_has(s, "阿里云 SLS 日志上报已启用"), !off);
        // Records are posted in the order they were logged, so the error's
        // arrival means nothing logged before it is still on its way. Other
        // start-up errors (the update check's unreachable server) may come too.
        const auto sent = [&](const std::string& text) {
            int n = 0;
            for (const auto& r : sls.requests()) n += r.path == track && r.body.find(text) != std::string::npos;
            return n;
        };
        // With reporting off, give a sender two seconds to show up (it takes
        // milliseconds when there is one).
        if (off) EXPECT_FALSE(wait_until([&] { return sls.hits(track) > 0; }, std::chrono::seconds(2)));
        else EXPECT_TRUE(wait_until([&] { return sent("JSON解析错误") == 1; }, std::chrono::seconds(10)));
        EXPECT_EQ(s.signal_and_wait(SIGTERM), 0);
        EXPECT_EQ(sent("测试error级别日志是否记录阿里云") + sent("JSON解析错误"), c.records_sent);
        if (off) EXPECT_EQ(sls.requests().size(), 0u);
    }
}
