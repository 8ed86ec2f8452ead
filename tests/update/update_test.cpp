// The self-update: download names, the relaunch script's bytes, the update
// check's answers against a real local server, and the hand-over steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "logging/logConfig.h"
#include "platform/updateHost.h"
#include "update/fakeHttpServer.h"
#include "update/update.h"

namespace qp::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeHttpServer;
using test::SeenRequest;

// A fresh folder with the real log set-up writing into it, so each test can
// read the lines (and levels) the update wrote.
class UpdateFixture : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("qp_update_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "app");
        fs::create_directories(dir / "tmp");
        logging::LogSetup s;
        s.exe_dir = dir;
        s.console = false;
        logging::setup_logger(s);
        UpdateHost h;
        h.target_dir = dir / "app";
        h.script_dir = dir / "tmp";
        h.start_exit_timer = [](Cleanup) { ADD_FAILURE() << "exit timer started unexpectedly"; };
        h.start_script = [](const fs::path&) { ADD_FAILURE() << "script started unexpectedly"; };
        configure(h);
    }
    void TearDown() override {
        configure(UpdateHost{});
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string log_text() const {
        log::flush();
        std::ifstream f(logging::log_file(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool logged(const std::string& level, const std::string& text) const {
        return log_text().find(" - logConfig - " + level + " - " + text) != std::string::npos;
    }
};

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(DownloadName, KeepsOnlyPlainFileNames) {
    const struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://h/files/quillpost_2.0.5.exe", "quillpost_2.0.5.exe"},
        {"http://h/files/quillpost_2.0.5.exe?token=abc&x=1", "quillpost_2.0.5.exe"},
        // The name is taken after the address's last "/", even one in the query.
        {"http://h/files/quillpost_2.0.5.exe?next=/a&b", "update_app.exe"},
        {"http://h/files/Setup-2_0.EXE", "Setup-2_0.EXE"},
        {"http://h/files/", "update_app.exe"},
        {"http://h/files/?name=a.exe", "update_app.exe"},
        {"", "update_app.exe"},
        {"http://h/dir\\evil.exe", "update_app.exe"},
        {"http://h/..", "update_app.exe"},
        {"http://h/a..exe", "update_app.exe"},
        {"http://h/new%20version.exe", "update_app.exe"},
        {"http://h/it's.exe", "update_app.exe"},
        {"http://h/a\"b.exe", "update_app.exe"},
        {"http://h/new version.exe", "update_app.exe"},
        {"http://h/a.exe#frag", "update_app.exe"},
        {"http://h/鹊邮.exe", "update_app.exe"},
        // A name of dots alone names the folder itself; device names are not files.
        {"http://h/.", "update_app.exe"},
        {"http://h/NUL", "update_app.exe"},
        {"http://h/con.exe", "update_app.exe"},
        {"http://h/COM1.exe", "update_app.exe"},
        {"http://h/console.exe", "console.exe"},
        {"http://h/COM0.exe", "COM0.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(download_name(c.url), c.name) << c.url;
}

std::string crlf(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

TEST(RelaunchScript, ExactBytesInGbkWithCrLf) {
    const std::string path = R"(C:\Program Files\Quillpost\quillpost_2.0.5.exe)";
    const std::string dir = R"(C:\Program Files\Quillpost)";
    const std::string expected = crlf({
        "@echo off",
        "timeout /t 2 /nobreak > nul",
        "",
        "\x3a\x3a\x20\xc9\xbe\xb3\xfd\xbe\xc9\xd7\xc0\xc3\xe6\xbf\xec\xbd\xdd\xb7\xbd\xca\xbd\xa3\xa8\xd6\xa7\xb3"
        "\xd6\xd0\xc2\xbe\xc9\xc1\xbd\xd6\xd6\xc3\xfc\xc3\xfb\xa3\xa9",
        R"(del "%USERPROFILE%\Desktop\Quillpost.lnk" >nul 2>&1)",
        R"(del "%PUBLIC%\Desktop\Quillpost.lnk" >nul 2>&1)",
        "del \"%USERPROFILE%\\Desktop\\\xc8\xb5\xd3\xca.lnk\" >nul 2>&1",
        "del \"%PUBLIC%\\Desktop\\\xc8\xb5\xd3\xca.lnk\" >nul 2>&1",
        "",
        "\x3a\x3a\x20\xb4\xb4\xbd\xa8\xd0\xc2\xb5\xc4\xd7\xc0\xc3\xe6\xbf\xec\xbd\xdd\xb7\xbd\xca\xbd",
        R"x(powershell -Command "$WshShell = New-Object -comObject WScript.Shell; $Shortcut = $WshShell.CreateShortcut('%USERPROFILE%\Desktop\Quillpost.lnk'); $Shortcut.TargetPath = 'C:\Program Files\Quillpost\quillpost_2.0.5.exe'; $Shortcut.WorkingDirectory = 'C:\Program Files\Quillpost'; $Shortcut.Save()")x",
        "",
        R"(start "" "C:\Program Files\Quillpost\quillpost_2.0.5.exe" --updated)",
        R"(del "%~f0")",
    });
    EXPECT_EQ(relaunch_script_bytes(path, dir), expected);
    // The folder is written without a trailing backslash.
    EXPECT_EQ(relaunch_script_bytes(path, dir + "\\"), expected);
}

// A folder name holding ' % & ^ (or a typographic quote) must not change what
// the script does: % is doubled for cmd, quotes are doubled for PowerShell,
// and & ^ stay inside double quotes where cmd takes them literally.
TEST(RelaunchScript, QuotesPathsSafely) {
    const std::string dir = "D:\\O'Neil 100%&^ ’x\\鹊邮";
    const std::string path = dir + "\\new.exe";
    const std::string text = relaunch_script_text(path, dir);
    EXPECT_NE(text.find("$Shortcut.TargetPath = 'D:\\O''Neil 100%%&^ ’’x\\鹊邮\\new.exe'; "
                        "$Shortcut.WorkingDirectory = 'D:\\O''Neil 100%%&^ ’’x\\鹊邮'; $Shortcut.Save()\"\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\r\nstart \"\" \"D:\\O'Neil 100%%&^ ’x\\鹊邮\\new.exe\" --updated\r\n"), std::string::npos)
        << text;
    // Nothing outside the quoted paths changed: the same line count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14);
    // It is written in GBK without loss.
    EXPECT_NO_THROW(relaunch_script_bytes(path, dir));
}

TEST(RelaunchScript, RefusesWhatCannotBeWrittenSafely) {
    EXPECT_THROW(relaunch_script_bytes("C:\\a\\\xF0\x9F\x98\x80\\x.exe", "C:\\a\\\xF0\x9F\x98\x80"), std::runtime_error);
    EXPECT_THROW(relaunch_script_text("C:\\a\"b\\x.exe", "C:\\a\"b"), std::runtime_error);
    EXPECT_THROW(relaunch_script_text("C:\\a\r\nb\\x.exe", "C:\\a\r\nb"), std::runtime_error);
}

TEST(Platform, LinuxHasNoTrustProviderAndFailsClosed) {
    const fs::path f = fs::temp_directory_path() / "qp_unsigned_probe.exe";
    std::ofstream(f, std::ios::binary) << "MZ not really signed";
    const auto v = platform::verify_code_signature(f, "Quillpost");
    EXPECT_FALSE(v.trusted);
    EXPECT_FALSE(v.reason.empty());
    fs::remove(f);
}

// --- the update check against a local update server ---

struct CheckCase {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> result;
    const char* level;
    const char* line;
};

TEST_F(UpdateFixture, CheckAnswersFromTheUpdateServer) {
    const CheckCase cases[] = {
        {"error code", 200, R"({"resultCode": 3, "message": "维护中"})", std::nullopt, "WARNING",
         "更新接口返回错误码: 3, 消息: 维护中"},
        {"no code", 200, R"({"dto": {"needUpdate": true, "url": "http://x/a.exe"}})", std::nullopt, "WARNING",
         "更新接口返回错误码: None, 消息: None"},
        {"code as text", 200, R"({"resultCode": "0", "dto": {"needUpdate": true, "url": "http://x/a.exe"}})",
         std::nullopt, "WARNING", "更新接口返回错误码: 0, 消息: None"},
        {"up to date", 200, R"({"resultCode": 0, "dto": {"needUpdate": false, "url": "http://x/a.exe"}})",
         std::nullopt, "INFO", "服务器返回：当前已是最新版本"},
        {"needUpdate absent", 200, R"({"resultCode": 0, "dto": {"url": "http://x/a.exe"}})", std::nullopt, "INFO",
         "服务器返回：当前已是最新版本"},
        {"dto absent", 200, R"({"resultCode": 0})", std::nullopt, "INFO", "服务器返回：当前已是最新版本"},
        {"no url", 200, R"({"resultCode": 0, "dto": {"needUpdate": true}})", std::nullopt, "WARNING",
         "更新接口未返回下载地址"},
        {"empty url", 200, R"({"resultCode": 0, "dto": {"needUpdate": true, "url": ""}})", std::nullopt, "WARNING",
         "更新接口未返回下载地址"},
        {"a url", 200,
         R"({"resultCode": 0, "message": "ok", "dto": {"needUpdate": true, "version": "2.0.5", "url": "http://dl.example/q 2.exe?x=1"}})",
         std::string("http://dl.example/q 2.exe?x=1"), "INFO", "服务器返回：发现新版本 2.0.5，准备更新..."},
        {"a url, no version", 200, R"({"resultCode": 0, "dto": {"needUpdate": true, "url": "http://x/a.exe"}})",
         std::string("http://x/a.exe"), "INFO", "服务器返回：发现新版本 unknown，准备更新..."},
        {"server error", 503, R"({"resultCode": 0})", std::nullopt, "ERROR", "检查更新失败: 503"},
        {"not json", 200, "<html>gateway</html>", std::nullopt, "ERROR", "检查更新失败: "},
        {"not an object", 200, "[1, 2]", std::nullopt, "ERROR", "检查更新失败: "},
        {"dto not an object", 200, R"({"resultCode": 0, "dto": "yes"})", std::nullopt, "ERROR", "检查更新失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server([&](const SeenRequest&) { return FakeAnswer{c.status, c.body}; });
        host().update_url = server.base_url() + "/v3/robot/weixin/plugin/update";
        const size_t before = log_text().size();
        EXPECT_EQ(check_for_updates("2.0.4"), c.result);
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].target, "/v3/robot/weixin/plugin/update?version=2.0.4");
        const std::string fresh = log_text().substr(before);
        EXPECT_NE(fresh.find(" - INFO - 正在检查更新... 当前版本: 2.0.4"), std::string::npos);
        EXPECT_NE(fresh.find(" - INFO - 请求更新接口: " + host().update_url + ", 参数: {'version': '2.0.4'}"),
                  std::string::npos);
        EXPECT_NE(fresh.find(std::string(" - ") + c.level + " - " + c.line), std::string::npos) << fresh;
    }
}

TEST_F(UpdateFixture, UnreachableUpdateServerIsAnErrorLineAndNoAddress) {
    host().update_url = "http://127.0.0.1:9/v3/robot/weixin/plugin/update";
    EXPECT_EQ(check_for_updates("2.0.4"), std::nullopt);
    EXPECT_TRUE(logged("ERROR", "检查更新失败: "));
}

// --- download ---

TEST_F(UpdateFixture, DownloadWritesTheWholeBody) {
    std::string big(200'000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    FakeHttpServer server([&](const SeenRequest&) { return FakeAnswer{200, big, "application/octet-stream"}; });
    const fs::path dest = dir / "app" / "x.exe";
    std::ofstream(dest) << "an older, longer file that must be truncated........................................";
    ASSERT_TRUE(download_file(server.base_url() + "/x.exe", dest));
    EXPECT_EQ(read_file(dest), big);
    EXPECT_TRUE(logged("INFO", "开始从 " + server.base_url() + "/x.exe 下载更新包..."));
    EXPECT_TRUE(logged("INFO", "更新包已下载至 "));
}

TEST_F(UpdateFixture, DownloadFailuresReturnFalse) {
    FakeHttpServer server([&](const SeenRequest&) { return FakeAnswer{404, "missing", "text/plain"}; });
    const fs::path dest = dir / "app" / "x.exe";
    EXPECT_FALSE(download_file(server.base_url() + "/x.exe", dest));
    EXPECT_FALSE(fs::exists(dest));  // an error status writes nothing
    EXPECT_TRUE(logged("ERROR", "下载更新包失败: 404"));
    EXPECT_FALSE(download_file("http://127.0.0.1:9/x.exe", dest));
    FakeHttpServer ok([&](const SeenRequest&) { return FakeAnswer{200, "data", "application/octet-stream"}; });
    EXPECT_FALSE(download_file(ok.base_url() + "/x.exe", dir / "no such folder" / "x.exe"));
}

// --- self-replacement ---

TEST_F(UpdateFixture, SignedDownloadIsHandedOverThroughTheScript) {
    FakeHttpServer server([&](const SeenRequest&) { return FakeAnswer{200, "NEW-EXE", "application/octet-stream"}; });
    fs::path verified, started;
    std::string publisher;
    std::atomic<int> cleanups{0};
    Cleanup given;
    host().verify = [&](const fs::path& p, const std::string& pub) {
        verified = p;
        publisher = pub;
        return platform::SignatureVerdict{true, "", "Quillpost"};
    };
    host().publisher = "Quillpost Test Publisher";
    host().start_script = [&](const fs::path& p) {
        started = p;
        // The script is complete on disk before it is started.
        EXPECT_EQ(read_file(p), relaunch_script_bytes((dir / "app" / "quillpost_2.0.5.exe").string(),
                                                      (dir / "app").string()));
    };
    host().start_exit_timer = [&](Cleanup c) { given = std::move(c); };

    const StatusRecord r = update_program(server.base_url() + "/dl/quillpost_2.0.5.exe?sig=abc", [&] { ++cleanups; });
    const fs::path exe = dir / "app" / "quillpost_2.0.5.exe";
    EXPECT_EQ(r.status, "success");
    EXPECT_EQ(r.message, "程序已成功下载至 " + exe.string() + " 并启动，当前实例即将关闭。");
    EXPECT_EQ(r.to_json().dump(), nlohmann::ordered_json({{"status", "success"}, {"message", r.message}}).dump());
    EXPECT_EQ(read_file(exe), "NEW-EXE");
    EXPECT_EQ(verified, exe);
    EXPECT_EQ(publisher, "Quillpost Test Publisher");
    EXPECT_EQ(started, dir / "tmp" / "launch_new_ver.bat");
    ASSERT_TRUE(given);
    EXPECT_EQ(cleanups, 0);  // runs on the timer, not before the answer
    given();
    EXPECT_EQ(cleanups, 1);
    EXPECT_TRUE(logged("INFO", "目标下载路径: " + exe.string()));
    EXPECT_TRUE(logged("INFO", "下载成功，准备启动: " + exe.string()));
    EXPECT_TRUE(logged("INFO", "已通过启动脚本预约开启新版本: " + exe.string()));
}

TEST_F(UpdateFixture, RefusedSignatureDeletesTheFileAndHandsNothingOver) {
    FakeHttpServer server([&](const SeenRequest&) { return FakeAnswer{200, "EVIL", "application/octet-stream"}; });
    host().verify = [&](const fs::path&, const std::string&) {
        return platform::SignatureVerdict{false, "签名者 \"Someone Else\" 不是预期的发布者", "Someone Else"};
    };
    const StatusRecord r = update_program(server.base_url() + "/new.exe", [] { FAIL() << "no clean-up"; });
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.message, "更新包未通过签名验证，已拒绝安装");
    EXPECT_FALSE(fs::exists(dir / "app" / "new.exe"));
    EXPECT_FALSE(fs::exists(dir / "tmp" / "launch_new_ver.bat"));
    EXPECT_TRUE(logged("ERROR", "更新包签名验证失败，已删除文件: " + (dir / "app" / "new.exe").string()));
}

TEST_F(UpdateFixture, OnLinuxEveryUpdateFailsTheSignatureCheck) {
    FakeHttpServer server([&](const SeenRequest&) { return FakeAnswer{200, "MZ", "application/octet-stream"}; });
    host().verify = platform::verify_code_signature;  // the build's own provider
    const StatusRecord r = update_program(server.base_url() + "/new.exe");
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(fs::exists(dir / "app" / "new.exe"));
}

TEST_F(UpdateFixture, DownloadFailureAndScriptFailureAnswers) {
    FakeHttpServer server([&](const SeenRequest& q) {
        if (q.target == "/gone.exe") return FakeAnswer{404, "", "text/plain"};
        return FakeAnswer{200, "MZ", "application/octet-stream"};
    });
    StatusRecord r = update_program(server.base_url() + "/gone.exe");
    EXPECT_EQ(r.to_json().dump(), R"({"status":"error","message":"下载更新包失败"})");

    host().verify = [](const fs::path&, const std::string&) { return platform::SignatureVerdict{true, "", "x"}; };
    host().start_script = [](const fs::path&) { throw std::runtime_error("ShellExecuteW 返回错误代码: 2"); };
    r = update_program(server.base_url() + "/ok.exe");
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.message, "更新失败: ShellExecuteW 返回错误代码: 2");
    EXPECT_TRUE(logged("ERROR", "更新流程异常: ShellExecuteW 返回错误代码: 2"));
}

TEST_F(UpdateFixture, FinalExitRunsTheCleanupEvenWhenItFailsAndEndsWithZero) {
    const fs::path marker = dir / "cleanup-ran";
    EXPECT_EXIT(final_exit([&] {
                    std::ofstream(marker) << "yes";
                    throw std::runtime_error("托盘已经停止");
                }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(logged("ERROR", "退出前执行清理函数失败: 托盘已经停止"));
}

}  // namespace
}  // namespace qp::update
