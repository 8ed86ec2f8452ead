// The self-update: download names, the relaunch script's bytes, the update
// check's answers against a real local server, and the hand-over steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <fstream>
#include <sstream>

#include "logging/logConfig.h"
#include "platform/desktopLock.h"
#include "platform/host.h"
#include "platform/updateHost.h"
#include "support/files.h"
#include "support/localHttpServer.h"
#include "support/logCapture.h"
#include "update/update.h"
#include "support/eventually.h"

namespace qp::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;
using test::LocalHttpServer;
using test::SeenRequest;

// A fresh folder with the real log set-up writing into it, so each test can
// read the lines (and levels) the update wrote.
class UpdateFixture : public ::testing::Test {
protected:
    platform::ScopedRuntime runtime_;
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
        h.executable = dir / "app" / "quillpost.exe";
        h.script_dir = dir / "tmp";
        h.start_exit_timer = [](Cleanup) { ADD_FAILURE() << "exit timer started unexpectedly"; };
        h.start_script = [](const fs::path&) { ADD_FAILURE() << "script started unexpectedly"; };
        runtime_.set(host_slot(), std::move(h));
        reset_update_guard_for_tests();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Every entry of a folder, recursively, as paths relative to it.
    std::vector<std::string> entries(const fs::path& folder) const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            out.push_back(fs::relative(e.path(), folder).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string log_text() const { return qp::test::log_file_text(); }
    bool logged(const std::string& level, const std::string& text) const {
        return log_text().find(" - logConfig - " + level + " - " + text) != std::string::npos;
    }
};

template <class Pred>
bool eventually_true(Pred pred) {
    return test::eventually(pred, 10s, 10ms);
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
        {"http://h/COM0.exe", "update_app.exe"},  // Windows reserves COM0 and LPT0 too
    };
    for (const auto& c : cases) EXPECT_EQ(download_name(c.url), c.name) << c.url;
}

// Ends every line with CR LF, the last one included, and an empty string becomes a blank line. The
// expected script therefore has to end with a line break as well.
std::string crlf(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

// The expected script tries the move up to 15 times, about a second apart, because the old process
// may still hold its file. Success is judged by the downloaded file having gone, not by the exit
// code of move. After the 15th failure the existing executable is started with
// --update-not-applied, or the download itself if no executable is there. The last line deletes
// the script.
TEST(RelaunchScript, ExactBytesInGbkWithCrLf) {
    const std::string path = R"(C:\Program Files\Quillpost\quillpost_2.0.5.exe)";
    const std::string exe = R"(C:\Program Files\Quillpost\quillpost.exe)";
    // Some Chinese lines are given as raw bytes, which checks the encoding itself; those passed
    // through utf8_to_gbk check the wording only. The PowerShell line needs the x delimiter
    // because its text contains a parenthesis followed by a quote, which would end a plain raw
    // string early.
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
        // The shortcut names the executable's own file, which the new version
        // takes the place of.
        R"x(powershell -NoProfile -Command "$WshShell = New-Object -comObject WScript.Shell; $Shortcut = $WshShell.CreateShortcut($env:USERPROFILE + '\Desktop\Quillpost.lnk'); $Shortcut.TargetPath = 'C:\Program Files\Quillpost\quillpost.exe'; $Shortcut.WorkingDirectory = 'C:\Program Files\Quillpost'; $Shortcut.Save()")x",
        "",
        platform::utf8_to_gbk(":: 旧进程退出后，新版本替换原程序文件；替换成功前原文件保留"),
        "set /a quillpost_tries=0",
        ":replace",
        R"(move /y "C:\Program Files\Quillpost\quillpost_2.0.5.exe" "C:\Program Files\Quillpost\quillpost.exe" >nul 2>&1)",
        R"(if not exist "C:\Program Files\Quillpost\quillpost_2.0.5.exe" goto replaced)",
        "set /a quillpost_tries+=1",
        "if %quillpost_tries% geq 15 goto not_replaced",
        "ping -n 2 127.0.0.1 > nul",
        "goto replace",
        ":replaced",
        R"(start "" "C:\Program Files\Quillpost\quillpost.exe" --updated)",
        "goto end",
        ":not_replaced",
        platform::utf8_to_gbk(":: 替换失败：启动现有程序并由其记录"),
        R"(if exist "C:\Program Files\Quillpost\quillpost.exe" start "" "C:\Program Files\Quillpost\quillpost.exe" --updated --update-not-applied)",
        R"(if not exist "C:\Program Files\Quillpost\quillpost.exe" start "" "C:\Program Files\Quillpost\quillpost_2.0.5.exe" --updated)",
        ":end",
        R"(del /f /q "%~f0")",
    });
    // The downloaded file comes first, the executable it replaces second. Both are plain strings,
    // so swapping them would compile and produce a script that moves the old program over the new
    // one.
    EXPECT_EQ(relaunch_script_bytes(path, exe), expected);
}

// A folder name holding ' % & ^ (or a typographic quote) must not change what
// the script does: % is doubled for cmd, quotes are doubled for PowerShell,
// and & ^ ( ) stay inside double quotes where cmd takes them literally.
TEST(RelaunchScript, QuotesPathsSafely) {
    // One folder name carries each troublesome character at once, next to Chinese text that has to
    // survive the conversion to GBK.
    const std::string dir = "D:\\O'Neil 100%&^ ’x (1)\\鹊邮";
    const std::string text = relaunch_script_text(dir + "\\new.exe", dir + "\\quillpost.exe");
    // Only the percent sign differs in the plain batch lines: "100%" is written "100%%", which cmd
    // reads back as "100%". Single quotes mean nothing to cmd and stay as they are. The PowerShell
    // line needs both changes, as cmd reads it first and PowerShell second.
    const std::string batch_dir = "D:\\O'Neil 100%%&^ ’x (1)\\鹊邮";
    EXPECT_NE(text.find("$Shortcut.TargetPath = 'D:\\O''Neil 100%%&^ ’’x (1)\\鹊邮\\quillpost.exe'; "
                        "$Shortcut.WorkingDirectory = 'D:\\O''Neil 100%%&^ ’’x (1)\\鹊邮'; $Shortcut.Save()\"\r\n"),
              std::string::npos)
        << text;
    // Each line is searched for with the line breaks around it, so it has to match as a whole.
    // Without the trailing one, the start line with --updated would also be found inside the
    // longer one that goes on with --update-not-applied.
    for (const std::string line : {
             "move /y \"" + batch_dir + "\\new.exe\" \"" + batch_dir + "\\quillpost.exe\" >nul 2>&1",
             "if not exist \"" + batch_dir + "\\new.exe\" goto replaced",
             "start \"\" \"" + batch_dir + "\\quillpost.exe\" --updated",
             "if not exist \"" + batch_dir + "\\quillpost.exe\" start \"\" \"" + batch_dir + "\\new.exe\" --updated",
         })
        EXPECT_NE(text.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << text;
    // Nothing outside the quoted paths changed: the same lines as for a plain folder.
    const std::string plain = relaunch_script_text("C:\\Q\\new.exe", "C:\\Q\\quillpost.exe");
    // A path that broke out into a line of its own would change the number of line breaks, so
    // equal counts show that the script kept its shape.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(plain.begin(), plain.end(), '\n'));
    // It is written in GBK without loss.
    EXPECT_NO_THROW(relaunch_script_bytes(dir + "\\new.exe", dir + "\\quillpost.exe"));
}

TEST(RelaunchScript, RefusesWhatCannotBeWrittenSafely) {
    // The folder holds a character that GBK cannot express. The bytes function has to throw here,
    // because a replacement character would make the script point at a path that does not exist.
    EXPECT_THROW(relaunch_script_bytes("C:\\a\\\xF0\x9F\x98\x80\\x.exe", "C:\\a\\\xF0\x9F\x98\x80\\q.exe"),
                 std::runtime_error);
    // A double quote would end the quoted path early, and a line break would start a new batch
    // command. Both are refused while the text is built, before any conversion to GBK.
    EXPECT_THROW(relaunch_script_text("C:\\a\"b\\x.exe", "C:\\a\"b\\q.exe"), std::runtime_error);
    EXPECT_THROW(relaunch_script_text("C:\\a\r\nb\\x.exe", "C:\\a\r\nb\\q.exe"), std::runtime_error);
    // The executable's path is written into the script as well.
    EXPECT_THROW(relaunch_script_text("C:\\a\\x.exe", "C:\\a\"b\\q.exe"), std::runtime_error);
}

// The decision on what Windows' trust provider and chain engine reported.
// Under Wine WinVerifyTrust checks the hash only and no revocation server is
// ever asked, so the decision is tested here on its inputs.
TEST(SignatureDecision, AcceptsWhatWindowsAcceptsAndRefusesTheRest) {
    // The chain errors are bits that can be combined with |, while the trust and policy results
    // below are whole codes of which one is reported at a time. They are spelled out here so that
    // the test needs no Windows headers.
    constexpr std::uint32_t NOT_TIME_VALID = 0x1, REVOKED = 0x4, UNTRUSTED_ROOT = 0x20, REV_UNKNOWN = 0x40,
                            OFFLINE_REV = 0x01000000;
    constexpr std::uint32_t CRYPT_E_REVOKED = 0x80092010, CRYPT_E_REVOCATION_OFFLINE = 0x80092013,
                            CERT_E_REVOCATION_FAILURE = 0x800B010E, TRUST_E_BAD_DIGEST = 0x80096010,
                            TRUST_E_NOSIGNATURE = 0x800B0100, CERT_E_UNTRUSTEDROOT = 0x800B0109,
                            CERT_E_EXPIRED = 0x800B0101;
    struct Case {
        const char* name;
        platform::SignatureFacts facts;
        bool trusted;
        const char* reason_part;  // in the reason when refused, in the warning when trusted ("" = none)
    };
    // Four neighbouring arguments have the same type, so their order matters: the provider's
    // result with revocation checking, its result without, the chain's error bits, the policy's
    // result. The second tells a mere offline check from a damaged file: if it is 0 only the
    // revocation check failed, and if it is TRUST_E_BAD_DIGEST the file is refused although the
    // first result speaks of revocation only.
    const auto facts = [](std::uint32_t trust, std::uint32_t trust_plain, std::uint32_t chain, std::uint32_t policy,
                          bool timestamped, const char* signer = "Quillpost") {
        platform::SignatureFacts f;
        f.trust_result = trust;
        f.trust_result_without_revocation = trust_plain;
        f.chain_errors = chain;
        f.policy_result = policy;
        f.timestamped = timestamped;
        f.signer = signer;
        return f;
    };
    // An unknown revocation state is forgiven with a warning, while a known revocation from any of
    // the three sources refuses even beside the unknown bit. Forgiving covers just the two offline
    // bits: 0x20 | 0x40 | 0x01000000 is 0x01000060, and without those bits 0x20 is left, which is
    // why that row expects "0x00000020" in the reason.
    const Case cases[] = {
        {"valid and current", facts(0, 0, 0, 0, false), true, ""},
        // Judged at its timestamp the expired certificate was valid.
        {"expired, timestamped while valid", facts(0, 0, 0, 0, true), true, ""},
        {"expired, no timestamp", facts(0, 0, NOT_TIME_VALID, CERT_E_EXPIRED, false), false, "没有时间戳"},
        {"revocation server unreachable",
         facts(CERT_E_REVOCATION_FAILURE, 0, REV_UNKNOWN | OFFLINE_REV, CRYPT_E_REVOCATION_OFFLINE, true), true,
         "吊销服务器无法访问"},
        {"revocation unknown to the chain only", facts(0, 0, REV_UNKNOWN, 0, false), true, "吊销服务器无法访问"},
        {"offline, and the file was changed",
         facts(CERT_E_REVOCATION_FAILURE, TRUST_E_BAD_DIGEST, REV_UNKNOWN, 0, false), false, "0x80096010"},
        {"revoked, says the provider", facts(CRYPT_E_REVOKED, 0, 0, 0, true), false, "已被吊销"},
        {"revoked, says the chain", facts(0, 0, REVOKED | REV_UNKNOWN, 0, true), false, "已被吊销"},
        {"revoked, says the policy", facts(0, 0, 0, CRYPT_E_REVOKED, true), false, "已被吊销"},
        {"untrusted root", facts(0, 0, UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT, false), false, "0x00000020"},
        {"untrusted root while offline", facts(0, 0, UNTRUSTED_ROOT | REV_UNKNOWN | OFFLINE_REV, 0, false), false,
         "0x00000020"},
        {"policy refuses", facts(0, 0, 0, CERT_E_UNTRUSTEDROOT, false), false, "0x800B0109"},
        {"not signed", facts(TRUST_E_NOSIGNATURE, 0, 0, 0, false), false, "0x800B0100"},
        {"another publisher", facts(0, 0, 0, 0, true, "Someone Else Ltd"), false, "Someone Else Ltd"},
    };
    // An accepted file must have an empty reason, and its warning is compared in both directions:
    // a row with "" demands that there is none. This catches a warning that appears where nothing
    // was wrong.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = platform::judge_signature(c.facts, "Quillpost");
        EXPECT_EQ(v.trusted, c.trusted) << v.reason;
        if (c.trusted) {
            EXPECT_TRUE(v.reason.empty());
            if (*c.reason_part) EXPECT_NE(v.warning.find(c.reason_part), std::string::npos) << v.warning;
            else EXPECT_TRUE(v.warning.empty()) << v.warning;
        } else {
            EXPECT_NE(v.reason.find(c.reason_part), std::string::npos) << v.reason;
        }
    }
}

TEST_F(UpdateFixture, AnOfflineRevocationCheckIsAWarningAndTheUpdateGoesOn) {
    LocalHttpServer server([&](const SeenRequest&) { return Reply::of(200, "NEW", "application/octet-stream"); });
    host().verify = [](const fs::path& p, const std::string& publisher) {
        platform::SignatureFacts f;
        f.trust_result = 0x800B010E;  // revocation could not be checked
        f.chain_errors = 0x40 | 0x01000000;
        f.signer = publisher;
        auto v = platform::judge_signature(f, publisher);
        EXPECT_TRUE(fs::exists(p));
        return v;
    };
    fs::path started;
    host().start_script = [&](const fs::path& p) { started = p; };
    host().start_exit_timer = [](Cleanup) {};
    EXPECT_EQ(update_program(server.base_url() + "/new.exe").status, "success");
    EXPECT_FALSE(started.empty());
    EXPECT_TRUE(logged("WARNING", "更新包签名检查: 无法检查签名证书的吊销状态"));
}

TEST_F(UpdateFixture, OversizedOrTooSlowDownloadsFailAndTheNextUpdateRuns) {
    LocalHttpServer server([&](const SeenRequest& r) {
        if (r.target == "/big.exe") return Reply::of(200, std::string(5000, 'x'), "application/octet-stream");
        if (r.target == "/slow.exe") return Reply::of(200, "MZ", "application/octet-stream", 20s);
        return Reply::of(200, "MZ", "application/octet-stream");
    });
    host().max_download_bytes = 4096;
    host().download_deadline = 800ms;
    int verified = 0;
    host().verify = [&](const fs::path&, const std::string&) {
        ++verified;
        return platform::SignatureVerdict{.trusted = false, .reason = "未签名", .signer = "", .warning = ""};
    };
    EXPECT_EQ(update_program(server.base_url() + "/big.exe").message, "下载更新包失败");
    EXPECT_TRUE(logged("ERROR", "下载更新包失败: 更新包过大，上限为 "));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(update_program(server.base_url() + "/slow.exe").message, "下载更新包失败");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(logged("ERROR", "下载更新包失败: 超过总时限"));
    EXPECT_EQ(verified, 0);
    EXPECT_TRUE(entries(dir / "app").empty()) << "nothing is left of either download";
    EXPECT_EQ(update_program(server.base_url() + "/ok.exe").message, "更新包未通过签名验证，已拒绝安装");
    EXPECT_EQ(verified, 1);
}

TEST(UpdateVersion, NewerMeansAHigherDottedNumber) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"2.0.5.0", "2.0.4", true},   {"2.1.0.0", "2.0.4", true},   {"10.0.0.0", "9.9.9", true},
        {"2.0.4.0", "2.0.4", false},  {"2.0.3.99", "2.0.4", false}, {"1.99.0.0", "2.0.4", false},
        {"2.0.4.1", "2.0.4", true},   {"", "2.0.4", false},         {"2.0.x.0", "2.0.4", false},
        {"2.0.5.0.1", "2.0.4", false},
    };
    for (const auto& [candidate, current, newer] : cases)
        EXPECT_EQ(is_newer_version(candidate, current), newer) << candidate << " vs " << current;
}

// Only the settings file's allow_downgrade lets an older build in, and only
// the very version it names.
TEST_F(UpdateFixture, AVersionNotNewerIsRefusedUnlessTheSettingsNameIt) {
    LocalHttpServer server([&](const SeenRequest&) { return Reply::of(200, "MZ", "application/octet-stream"); });
    host().current_version = "2.0.4";
    host().verify = [](const fs::path&, const std::string&) {
        return platform::SignatureVerdict{.trusted = true, .reason = "", .signer = "Quillpost", .warning = ""};
    };
    std::optional<std::string> version;
    host().file_version = [&](const fs::path&) { return version; };
    int started = 0;
    host().start_script = [&](const fs::path&) { ++started; };
    host().start_exit_timer = [](Cleanup) {};
    struct Case {
        std::optional<std::string> version;
        std::string allowed;  // the settings' allow_downgrade
        bool installed;
    };
    const Case cases[] = {
        {"2.0.4.0", "", false},
        {"2.0.3.0", "", false},
        {std::nullopt, "", false},
        {"2.0.3.0", "2.0.2", false},   // another version than the one named
        {"2.0.2.9", "2.0.2", false},
        {std::nullopt, "2.0.3", false},
        {"2.0.3.0", "2.0.3", true},    // exactly the one named
        {"2.0.4.0", "2.0.4", true},
        {"2.0.5.0", "", true},         // newer needs no setting
    };
    int installs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.value_or("none") + " / " + c.allowed);
        version = c.version;
        host().allow_downgrade = c.allowed;
        reset_update_guard_for_tests();
        const StatusRecord r = update_program(server.base_url() + "/quillpost_new.exe");
        if (c.installed) {
            EXPECT_EQ(r.status, "success");
            ++installs;
        } else {
            EXPECT_EQ(r.to_json().dump(), R"({"status":"error","message":"更新版本不高于当前版本","code":"update_failed"})");
            EXPECT_TRUE(entries(dir / "app").empty());
        }
        EXPECT_EQ(started, installs);
    }
    EXPECT_TRUE(logged("WARNING", "⚠️ 按设置文件的 allow_downgrade 安装不高于当前版本的更新包: 2.0.3.0"));
}

TEST(UpdateVersion, SameVersionIgnoresMissingZeroParts) {
    EXPECT_TRUE(is_same_version("2.0.3", "2.0.3.0"));
    EXPECT_TRUE(is_same_version("2.0", "2.0.0.0"));
    EXPECT_FALSE(is_same_version("2.0.3", "2.0.3.1"));
    EXPECT_FALSE(is_same_version("2.0.3", "2.0.30"));
    EXPECT_FALSE(is_same_version("", ""));
    EXPECT_FALSE(is_same_version("2.0.x", "2.0.x"));
}

TEST(Platform, LinuxHasNoTrustProviderAndFailsClosed) {
    const fs::path f = fs::temp_directory_path() / "qp_unsigned_probe.exe";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before it is checked.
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
    // The download address the check should return, or nullopt when there is nothing to install.
    // The check returns nullopt both for "up to date" and for failures, so the log line is what
    // tells them apart.
    std::optional<std::string> result;
    const char* level;
    // The beginning of the expected message. Rows for unreadable answers stop after the colon,
    // because the rest is the error's own wording.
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
        LocalHttpServer server([&](const SeenRequest&) { return Reply::of(c.status, c.body); });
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
    // Nothing is expected to listen on this port, so the connection is refused at once and the
    // test does not have to wait for a timeout.
    host().update_url = "http://127.0.0.1:9/v3/robot/weixin/plugin/update";
    EXPECT_EQ(check_for_updates("2.0.4"), std::nullopt);
    EXPECT_TRUE(logged("ERROR", "检查更新失败: "));
}

// --- download ---

TEST_F(UpdateFixture, DownloadWritesTheWholeBody) {
    std::string big(200'000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    LocalHttpServer server([&](const SeenRequest&) { return Reply::of(200, big, "application/octet-stream"); });
    const fs::path dest = dir / "app" / "x.exe";
    std::ofstream(dest) << "an older, longer file that must be truncated........................................";
    ASSERT_TRUE(download_file(server.base_url() + "/x.exe", dest));
    EXPECT_EQ(qp::test::read_file(dest), big);
    EXPECT_TRUE(logged("INFO", "开始从 " + server.base_url() + "/x.exe 下载更新包..."));
    EXPECT_TRUE(logged("INFO", "更新包已下载至 "));
}

TEST_F(UpdateFixture, DownloadFailuresReturnFalse) {
    LocalHttpServer server([&](const SeenRequest&) { return Reply::of(404, "missing", "text/plain"); });
    const fs::path dest = dir / "app" / "x.exe";
    EXPECT_FALSE(download_file(server.base_url() + "/x.exe", dest));
    EXPECT_FALSE(fs::exists(dest));  // an error status writes nothing
    EXPECT_TRUE(logged("ERROR", "下载更新包失败: 404"));
    EXPECT_FALSE(download_file("http://127.0.0.1:9/x.exe", dest));
    LocalHttpServer ok([&](const SeenRequest&) { return Reply::of(200, "data", "application/octet-stream"); });
    EXPECT_FALSE(download_file(ok.base_url() + "/x.exe", dir / "no such folder" / "x.exe"));
}

// --- self-replacement ---

TEST_F(UpdateFixture, SignedDownloadIsCheckedInPrivateThenMovedAndHandedOverThroughTheScript) {
    LocalHttpServer server([&](const SeenRequest&) { return Reply::of(200, "NEW-EXE", "application/octet-stream"); });
    const fs::path exe = dir / "app" / "quillpost_2.0.5.exe";
    std::ofstream(exe) << "OLDER DOWNLOAD";        // replaced only by a checked file
    std::ofstream(dir / "tmp" / "launch_new_ver.bat") << "planted";  // never used
    fs::path verified, started;
    std::string publisher, verified_bytes;
    std::atomic<int> cleanups{0};
    Cleanup given;
    host().verify = [&](const fs::path& p, const std::string& pub) {
        verified = p;
        publisher = pub;
        verified_bytes = qp::test::read_file(p);
        EXPECT_EQ(qp::test::read_file(exe), "OLDER DOWNLOAD") << "nothing beside the executable changes before the check";
        return platform::SignatureVerdict{.trusted = true, .reason = "", .signer = "Quillpost", .warning = ""};
    };
    host().publisher = "Quillpost Test Publisher";
    host().start_script = [&](const fs::path& p) {
        started = p;
        // The script is complete on disk before it is started.
        EXPECT_EQ(qp::test::read_file(p), relaunch_script_bytes(exe.string(), (dir / "app" / "quillpost.exe").string()));
    };
    host().start_exit_timer = [&](Cleanup c) { given = std::move(c); };

    const StatusRecord r = update_program(server.base_url() + "/dl/quillpost_2.0.5.exe?sig=abc", [&] { ++cleanups; });
    EXPECT_EQ(r.status, "success");
    EXPECT_EQ(r.message, "程序已成功下载至 " + exe.string() + " 并启动，当前实例即将关闭。");
    EXPECT_EQ(r.to_json().dump(), nlohmann::ordered_json({{"status", "success"}, {"message", r.message}}).dump());
    EXPECT_EQ(qp::test::read_file(exe), "NEW-EXE");
    // The check ran on the downloaded file in a folder of its own, under a
    // name of its own; that folder is gone afterwards.
    EXPECT_EQ(verified_bytes, "NEW-EXE");
    EXPECT_NE(verified.parent_path(), dir / "app");
    EXPECT_NE(verified.filename(), exe.filename());
    EXPECT_FALSE(fs::exists(verified.parent_path()));
    EXPECT_EQ(entries(dir / "app"), std::vector<std::string>{"quillpost_2.0.5.exe"});
    EXPECT_EQ(publisher, "Quillpost Test Publisher");
    // The script sits in a fresh folder of the service, not at the fixed name.
    EXPECT_EQ(started.filename(), "launch_new_ver.bat");
    EXPECT_EQ(started.parent_path().parent_path(), dir / "tmp");
    EXPECT_EQ(started.parent_path().filename().string().rfind("quillpost_relaunch_", 0), 0u) << started;
    EXPECT_EQ(qp::test::read_file(dir / "tmp" / "launch_new_ver.bat"), "planted");
    ASSERT_TRUE(given);
    EXPECT_EQ(cleanups, 0);  // runs on the timer, not before the answer
    given();
    EXPECT_EQ(cleanups, 1);
    EXPECT_TRUE(logged("INFO", "目标下载路径: " + exe.string()));
    EXPECT_TRUE(logged("INFO", "下载成功，准备启动: " + exe.string()));
    EXPECT_TRUE(logged("INFO", "已通过启动脚本预约开启新版本: " + exe.string()));
    EXPECT_TRUE(logged("INFO", "本进程退出后，新版本将替换 " + (dir / "app" / "quillpost.exe").string() +
                                   " 并以 --updated 启动"));

    // The process is about to end: no second update starts meanwhile.
    host().start_exit_timer = [](Cleanup) { ADD_FAILURE() << "a second hand-over"; };
    EXPECT_EQ(update_program(server.base_url() + "/other.exe").to_json().dump(),
              R"({"status":"error","message":"更新正在进行中","code":"update_in_progress"})");
}

TEST_F(UpdateFixture, ARefusedOrFailedDownloadLeavesASameNamedFileIntact) {
    LocalHttpServer server([&](const SeenRequest& q) {
        if (q.target == "/gone/new.exe") return Reply::of(404, "", "text/plain");
        return Reply::of(200, "EVIL", "application/octet-stream");
    });
    host().verify = [&](const fs::path&, const std::string&) {
        return platform::SignatureVerdict{.trusted = false,
                                          .reason = "签名者 \"Someone Else\" 不是预期的发布者",
                                          .signer = "Someone Else",
                                          .warning = ""};
    };
    const fs::path beside = dir / "app" / "new.exe";
    std::ofstream(beside) << "KEEP ME";
    struct Case {
        const char* path;
        const char* message;
    } cases[] = {{"/new.exe", "更新包未通过签名验证，已拒绝安装"}, {"/gone/new.exe", "下载更新包失败: HTTP 404"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const StatusRecord r = update_program(server.base_url() + c.path, [] { FAIL() << "no clean-up"; });
        EXPECT_EQ(r.status, "error");
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(qp::test::read_file(beside), "KEEP ME");
        EXPECT_EQ(entries(dir / "app"), std::vector<std::string>{"new.exe"}) << "no download left behind";
        EXPECT_TRUE(entries(dir / "tmp").empty()) << "no script written";
    }
    EXPECT_TRUE(logged("ERROR", "更新包签名验证失败，已删除文件: "));
}

TEST_F(UpdateFixture, ACallersHugeAddressIsShortenedInTheLogLines) {
    LocalHttpServer server([&](const SeenRequest&) { return Reply::of(404, "", "text/plain"); });
    const std::string url = server.base_url() + "/x.exe?" + std::string(200000, 'a');
    EXPECT_EQ(update_program(url).message, "下载更新包失败");
    const std::string text = log_text();
    EXPECT_LT(text.size(), 20000u) << "the address is not copied into the log";
    EXPECT_NE(text.find("INFO - 开始从 " + server.base_url() + "/x.exe?"), std::string::npos);
    EXPECT_NE(text.find("...(共"), std::string::npos);
}

TEST_F(UpdateFixture, OneUpdateAtATime) {
    LocalHttpServer server([&](const SeenRequest&) { return Reply::of(200, "MZ", "application/octet-stream"); });
    std::mutex m;
    std::condition_variable cv;
    bool checking = false, release = false;
    host().verify = [&](const fs::path&, const std::string&) {
        std::unique_lock lk(m);
        checking = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        return platform::SignatureVerdict{.trusted = false, .reason = "未签名", .signer = "", .warning = ""};
    };
    StatusRecord first;
    std::thread t([&] { first = update_program(server.base_url() + "/a.exe"); });
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return checking; }));
    }
    const StatusRecord second = update_program(server.base_url() + "/b.exe");
    EXPECT_EQ(second.to_json().dump(), R"({"status":"error","message":"更新正在进行中","code":"update_in_progress"})");
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_EQ(first.message, "更新包未通过签名验证，已拒绝安装");
    EXPECT_EQ(server.requests().size(), 1u) << "the second one downloaded nothing";
    // Once the first has ended, the next may run.
    release = true;
    EXPECT_EQ(update_program(server.base_url() + "/c.exe").message, "更新包未通过签名验证，已拒绝安装");
}

TEST_F(UpdateFixture, OnLinuxEveryUpdateFailsTheSignatureCheck) {
    LocalHttpServer server([&](const SeenRequest&) { return Reply::of(200, "MZ", "application/octet-stream"); });
    host().verify = platform::verify_code_signature;  // the build's own provider
    const StatusRecord r = update_program(server.base_url() + "/new.exe");
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(fs::exists(dir / "app" / "new.exe"));
}

TEST_F(UpdateFixture, DownloadFailureAndScriptFailureAnswers) {
    LocalHttpServer server([&](const SeenRequest& q) {
        if (q.target == "/gone.exe") return Reply::of(404, "", "text/plain");
        return Reply::of(200, "MZ", "application/octet-stream");
    });
    StatusRecord r = update_program(server.base_url() + "/gone.exe");
    EXPECT_EQ(r.to_json().dump(), R"({"status":"error","message":"下载更新包失败: HTTP 404","code":"download_failed"})");

    host().verify = [](const fs::path&, const std::string&) {
        return platform::SignatureVerdict{.trusted = true, .reason = "", .signer = "x", .warning = ""};
    };
    host().start_script = [](const fs::path&) { throw std::runtime_error("ShellExecuteW 返回错误代码: 2"); };
    r = update_program(server.base_url() + "/ok.exe");
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.message, "更新失败: ShellExecuteW 返回错误代码: 2");
    EXPECT_TRUE(logged("ERROR", "更新流程异常: ShellExecuteW 返回错误代码: 2"));
    // A failed hand-over gives the desktop back and lets sends run again.
    EXPECT_FALSE(handing_over());
    EXPECT_EQ(platform::desktop_lock().lock_within(1s, [] { return false; }), platform::FairMutex::Wait::granted);
    platform::desktop_lock().unlock();
}

// A download named like the running executable never replaces it (the
// relaunch script does that once the process has ended): it is refused as a
// download the service cannot put in place.
TEST_F(UpdateFixture, ADownloadNamedLikeTheRunningExecutableIsRefused) {
    LocalHttpServer server([&](const SeenRequest&) { return Reply::of(200, "NEW", "application/octet-stream"); });
    host().verify = [](const fs::path&, const std::string&) {
        return platform::SignatureVerdict{.trusted = true, .reason = "", .signer = "x", .warning = ""};
    };
    const fs::path exe = dir / "app" / "quillpost.exe";
    std::ofstream(exe) << "RUNNING";
    const StatusRecord r = update_program(server.base_url() + "/quillpost.exe?v=2.0.5");
    EXPECT_EQ(r.to_json().dump(), R"({"status":"error","message":"下载更新包失败","code":"download_failed"})");
    EXPECT_EQ(qp::test::read_file(exe), "RUNNING");
    EXPECT_EQ(entries(dir / "app"), std::vector<std::string>{"quillpost.exe"}) << "no download left behind";
    EXPECT_TRUE(entries(dir / "tmp").empty()) << "no script written";
    EXPECT_TRUE(logged("ERROR", "下载更新包失败: 无法放到 "));
}

// The relaunch script starts the old executable again with the flag when the
// new one could not take its place; that start says so as an ERROR.
TEST_F(UpdateFixture, AStartAfterAFailedReplacementLogsIt) {
    // The arguments include the program name, as in main. An ordinary start after an update has
    // --updated alone and must not report a failure.
    report_relaunch({"quillpost.exe", "--updated"});
    EXPECT_EQ(log_text().find("更新未能替换程序文件"), std::string::npos);
    report_relaunch({"quillpost.exe", "--updated", "--update-not-applied"});
    // The path in the message is that of the process really running, here the test program, and
    // not the one configured in the fixture.
    EXPECT_TRUE(logged("ERROR", "更新未能替换程序文件 " + platform::executable_path().string() +
                                    "（旧进程未退出或文件被占用），已重新启动现有版本；下载的新版本保留在原处"));
}

// The new version starts only once the send in progress is done, and from
// the start of the hand-over no send may begin.
TEST_F(UpdateFixture, TheHandOverWaitsForTheSendInProgress) {
    LocalHttpServer server([&](const SeenRequest&) { return Reply::of(200, "MZ", "application/octet-stream"); });
    host().verify = [](const fs::path&, const std::string&) {
        return platform::SignatureVerdict{.trusted = true, .reason = "", .signer = "x", .warning = ""};
    };
    std::atomic<bool> send_done{false}, started_after_send{false};
    host().start_script = [&](const fs::path&) { started_after_send = send_done.load(); };
    host().start_exit_timer = [](Cleanup) {};

    auto& desktop = platform::desktop_lock();
    desktop.lock();  // a send in progress
    auto update = std::async(std::launch::async, [&] { return update_program(server.base_url() + "/new.exe"); });
    ASSERT_TRUE(eventually_true([] { return handing_over(); }));
    EXPECT_EQ(update.wait_for(300ms), std::future_status::timeout) << "waits for the send";
    send_done = true;
    desktop.unlock();
    EXPECT_EQ(update.get().status, "success");
    EXPECT_TRUE(started_after_send);
    EXPECT_TRUE(handing_over());
    // The desktop stays taken until the process ends: nothing more is typed.
    EXPECT_EQ(desktop.lock_within(200ms, [] { return false; }), platform::FairMutex::Wait::timed_out);
}

TEST_F(UpdateFixture, FinalExitRunsTheCleanupEvenWhenItFailsAndEndsWithZero) {
    const fs::path marker = dir / "cleanup-ran";
    // The statement runs in a child process, because final_exit does not return. What the child
    // changes in memory is lost to the test, so the clean-up leaves a marker file and the error is
    // looked up in the log file, which the child must have written out before it ended.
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

namespace qp::update {
namespace {

// Folders an interrupted update left (its staging folder beside the
// executable, its relaunch folder) go once they are an hour old; young ones,
// other names and links stay.
TEST_F(UpdateFixture, LeftoversOfInterruptedUpdatesGoWhenAnHourOld) {
    // The time is set last, because creating the file inside would make the folder's own
    // modification time current again.
    const auto make = [](const fs::path& p, std::chrono::minutes age) {
        fs::create_directories(p);
        std::ofstream(p / "download_x.exe") << "MZ";
        fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    };
    const fs::path old_staging = dir / "app" / ".quillpost_update_abc123";
    const fs::path young_staging = dir / "app" / ".quillpost_update_def456";
    const fs::path old_relaunch = dir / "tmp" / "quillpost_relaunch_ghi789";
    const fs::path other = dir / "app" / "keep_me";
    // One minute past the hour is enough to go, and five minutes is too young: such a folder may
    // belong to an update that is still running.
    make(old_staging, std::chrono::minutes(61));
    make(young_staging, std::chrono::minutes(5));
    make(old_relaunch, std::chrono::hours(30));
    // Much older than the limit, so it is its name alone that keeps it.
    make(other, std::chrono::hours(30));
    // The link's name matches the pattern and its target is old. Following it would delete the
    // contents of keep_me, which does not belong to the update.
    fs::create_directory_symlink(other, dir / "tmp" / "quillpost_relaunch_link");
    // The count covers the old staging folder and the old relaunch folder, one from each of the
    // two places that are searched.
    EXPECT_EQ(remove_leftovers(), 2);
    EXPECT_FALSE(fs::exists(old_staging));
    EXPECT_FALSE(fs::exists(old_relaunch));
    EXPECT_TRUE(fs::exists(young_staging));
    EXPECT_TRUE(fs::exists(other / "download_x.exe")) << "a link is not followed";
    EXPECT_TRUE(fs::is_symlink(dir / "tmp" / "quillpost_relaunch_link"));
}

}  // namespace
}  // namespace qp::update
