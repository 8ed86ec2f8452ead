// The local HTTP API and the process's start and exit paths, against the real
// binary on a free loopback port.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/serviceProcess.h"

using namespace qp::test;
using nlohmann::json;

namespace {

// The static is built on first use and lives until the test program exits, so the tests that use
// it share one process and one growing log. Tests that send signals or need their own settings
// start a separate ServiceProcess.
ServiceProcess& shared_service() {
    static ServiceProcess s;
    return s;
}

// Looks at the log as it is now and does not wait. That suits lines written before serving began
// or by a process that has ended; for a line still on its way use wait_for_log.
bool log_has(const ServiceProcess& s, const std::string& needle) {
    return s.log_text().find(needle) != std::string::npos;
}

}  // namespace

// Each row is one POST whose status and complete error body are fixed. The key is trimmed before
// it is looked up but its case is kept, so \" SendText \" is reported as SendText and refused. An
// array body ends in the general 500, whereas an empty object is a plain 400 for the missing key.
TEST(ApiFailures, EveryRejectedRequestGetsItsStatusAndMessage) {
    auto& s = shared_service();
    struct Case {
        const char* name;
        const char* path;
        std::string content_type;
        std::string body;
        int status;
        std::string error;
        const char* log_line;  // expected in the log afterwards, or nullptr
    };
    const Case cases[] = {
        {"text/plain body", "/press", "text/plain", R"({"key":"sendText"})", 400, "请求必须是JSON格式", nullptr},
        {"no content type", "/press", "", R"({"key":"sendText"})", 400, "请求必须是JSON格式", nullptr},
        {"lone brace", "/press", "application/json", "{", 400, "无效的JSON格式", "ERROR - JSON解析错误: "},
        {"empty body", "/press", "application/json", "", 400, "无效的JSON格式", nullptr},
        {"array body", "/press", "application/json", "[]", 500, "服务器内部错误",
         "ERROR - 处理请求时发生未知错误: "},
        {"empty object", "/press", "application/json", "{}", 400, "缺少必要字段: 'key'", nullptr},
        {"null key", "/press", "application/json", R"({"key":null})", 400, "缺少必要字段: 'key'", nullptr},
        {"number key", "/press", "application/json", R"({"key":5})", 400, "'key'必须是非空字符串", nullptr},
        {"blank key", "/press", "application/json", R"({"key":"   "})", 400, "'key'必须是非空字符串", nullptr},
        {"capital S", "/press", "application/json", R"({"key":" SendText "})", 400, "不支持的操作: SendText",
         nullptr},
        {"correct spelling is not a key", "/press", "application/json", R"({"key":"sendDrawImage"})", 400,
         "不支持的操作: sendDrawImage", nullptr},
        {"update: not json", "/update", "text/plain", R"({"url":"x"})", 400, "请求必须是JSON格式", nullptr},
        {"update: empty url", "/update", "application/json", R"({"url":""})", 400, "缺少必要参数: 'url'", nullptr},
        {"update: zero url", "/update", "application/json", R"({"url":0})", 400, "缺少必要参数: 'url'", nullptr},
        {"update: empty list url", "/update", "application/json", R"({"url":[]})", 400, "缺少必要参数: 'url'",
         nullptr},
        {"update: no url", "/update", "application/json", R"({"x":1})", 400, "缺少必要参数: 'url'", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = http_request(s.port(), "POST", c.path, c.body, c.content_type);
        EXPECT_EQ(a.status, c.status) << a.body;
        // Compares the whole object, so an extra field in an error answer fails as well as a
        // changed message.
        EXPECT_EQ(a.json(), json({{"error", c.error}}));
        if (c.log_line) {
            EXPECT_TRUE(s.wait_for_log(c.log_line));
        }
    }
    // A malformed /update body is a 500 that carries the parser's text.
    const auto bad = http_request(s.port(), "POST", "/update", "{", "application/json");
    EXPECT_EQ(bad.status, 500);
    // rfind with position 0 is a starts-with test; the parser's own wording after the prefix is
    // left open, since it may change with the library.
    EXPECT_EQ(bad.json()["error"].get<std::string>().rfind("服务器内部错误: ", 0), 0u) << bad.body;
    EXPECT_TRUE(s.wait_for_log("ERROR - 处理更新请求时出错: "));
}

TEST(ApiFailures, UnknownPathsAndMethodsAnswerJson) {
    auto& s = shared_service();
    const auto nf = s.get("/nope");
    EXPECT_EQ(nf.status, 404);
    EXPECT_TRUE(nf.json().contains("error"));
    const auto na = s.get("/press");
    EXPECT_EQ(na.status, 405);
    EXPECT_TRUE(na.json().contains("error"));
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
    EXPECT_EQ(i["version"], "2.0.4");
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
        EXPECT_NE(page.body.find("2.0.4"), std::string::npos);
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
    // The empty object gets past the origin check and is then refused for its missing key, so this
    // shows the header on an error answer without running an action.
    EXPECT_EQ(err.status, 400);
    EXPECT_EQ(err.headers.at("access-control-allow-origin"), "*");
    const auto pre = http_request(s.port(), "OPTIONS", "/press", "", "",
                                  {{"Origin", "http://example.test"},
                                   {"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.headers.at("access-control-allow-origin"), "*");
    EXPECT_NE(pre.headers.at("access-control-allow-methods").find("POST"), std::string::npos);
    // The preflight answer repeats the header names the browser asked for; without content-type
    // among them a page could not send JSON across origins.
    EXPECT_EQ(pre.headers.at("access-control-allow-headers"), "content-type");
}

TEST(Api, RefusesForeignHostHeaders) {
    auto& s = shared_service();
    for (const std::string host : {"evil.example:" + std::to_string(s.port()), std::string("127.0.0.1:1"),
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
    // The unknown key makes the service log the request and then refuse it, so no action runs.
    const auto a = s.post_json("/press", json({{"key", "noSuchAction"}, {"img", big}}).dump());
    EXPECT_EQ(a.status, 400);
    ASSERT_TRUE(s.wait_for_log("(共300000字符)"));
    // The bound is on the whole log. One full copy of the 300000-character value would break it,
    // whatever else the shared service has written.
    EXPECT_LT(s.log_text().size(), 100000u) << "a base64 picture must not be copied into the log";
}

TEST(Api, ASlowRequestDoesNotHoldUpHealth) {
    // Five activations with the window hidden take about five seconds of real
    // pauses; /health still answers at once meanwhile.
    ServiceOptions opts;
    // Real pauses are needed here; with shortened ones the slow call could be over before /health
    // is asked.
    opts.fast_sleep = false;
    opts.env["QUILLPOST_SIM_SCENE"] = R"({"main_visible": false})";
    ServiceProcess s(opts);
    std::thread slow([&] { s.get("/callQyWx"); });
    // This line shows that the slow request is inside its retry loop, so the clock below starts
    // while that request is still running.
    ASSERT_TRUE(s.wait_for_log("未找到企业微信窗口，等待后重试"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.get("/health").status, 200);
    // Two seconds is well under the roughly five that the other request takes, so an answer queued
    // behind it would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    slow.join();
}

TEST(ExitPaths, SignalCleansUpAndEndsWithZero) {
    for (int signo : {SIGINT, SIGTERM}) {
        // A new process for each signal, since the first signal ends it.
        ServiceProcess s;
        EXPECT_EQ(s.signal_and_wait(signo), 0);
        const auto lines = s.log_lines();
        // Four ordered lines and the closing one make five; the check also keeps the size
        // arithmetic and back() below valid.
        ASSERT_GE(lines.size(), 5u);
        // From the signal's line on, in this order; the clean-up's steps (tray
        // icon, sleep preventer, temporary files) log in between.
        const std::string in_order[] = {"接收到信号 " + std::to_string(signo) + "，开始清理资源...",
                                        "INFO - 开始清理资源...", "INFO - 防止休眠程序已停止", "INFO - 资源清理完成"};
        // The cursor only moves forward and stays on its match. A line that came too early is not
        // found again, so the cursor runs to the end and the assertion names the missing text.
        std::size_t at = 0;
        for (const auto& needle : in_order) {
            while (at < lines.size() && lines[at].find(needle) == std::string::npos) ++at;
            ASSERT_LT(at, lines.size()) << needle;
        }
        // The cursor now stands on the last clean-up line, and exactly one line, the program's
        // closing one, may follow it.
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
    // Each search starts where the previous hit began, so the lines have to appear in this order.
    // The error-level line among them is a test record written at every normal start and not a
    // failure.
    for (const char* line : in_order) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found;
    }
}

TEST(ExitPaths, APortInUseIsAStartUpFailureWithExitCodeOne) {
    ServiceProcess first;
    ServiceOptions opts;
    opts.env["QUILLPOST_PORT"] = std::to_string(first.port());
    ServiceProcess second(opts);
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(20)), 1);
    // Threads started earlier in the sequence may still log after the main
    // thread's last line, so look for the order, not for the file's last line.
    const std::string log = second.log_text();
    const auto failed = log.find("ERROR - 程序启动失败: ");
    ASSERT_NE(failed, std::string::npos);
    EXPECT_NE(log.find("Traceback", failed), std::string::npos);
    EXPECT_NE(log.find("INFO - 程序结束，开始清理资源", failed), std::string::npos);
    EXPECT_FALSE(log_has(second, "资源清理完成"));
}

TEST(ExitPaths, ElevationHandOffAndRefusal) {
    {
        ServiceOptions opts;
        // ShellExecuteW reports success with a value above 32, so 42 stands for an accepted
        // request and 5, in the second block, for a refused one.
        opts.env["QUILLPOST_SIM_SCENE"] = R"({"admin": false, "runas_result": 42})";
        opts.args = {"--updated"};
        ServiceProcess s(opts);
        EXPECT_EQ(s.wait_exit(std::chrono::seconds(20)), 0);
        EXPECT_TRUE(log_has(s, "INFO - 当前未获得管理员权限，尝试提升权限..."));
        EXPECT_NE(s.log_lines().back().find("INFO - 管理员权限请求已发出，准备退出当前进程"), std::string::npos);
        // After the hand-off this copy has to leave without starting, or two copies would compete
        // for the port.
        EXPECT_FALSE(log_has(s, "程序正式启动"));
    }
    {
        ServiceOptions opts;
        opts.env["QUILLPOST_SIM_SCENE"] = R"({"admin": false, "runas_result": 5})";
        opts.args = {"--updated", R"(say "hi")"};
        ServiceProcess s(opts);
        // A refused elevation is not fatal: the service logs the code and serves without
        // administrator rights.
        EXPECT_TRUE(s.running());
        EXPECT_TRUE(log_has(s, "ERROR - ShellExecuteW 返回错误代码: 5"));
        EXPECT_EQ(s.get("/health").status, 200);
        const auto boxes = s.get("/sim/state").json()["boxes"];
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0]["kind"], "runas");
        // Each argument is put in quotes and inner quotes are escaped with a backslash, so say
        // \"hi\" stays one argument and the elevated copy receives the same list.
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
    // Only the pages depend on the templates: they answer 500 with a JSON error while /health goes
    // on working.
    EXPECT_EQ(page.status, 500);
    EXPECT_TRUE(page.json().contains("error"));
}
