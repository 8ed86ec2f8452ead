// The self-update of the Windows build under Wine: a test CA made with
// openssl and trusted inside the prefix, osslsigncode signing a small program
// as the "new version", and the real quillpost.exe fetching it from a local
// server. A correctly signed file is handed over; anything else is deleted
// and refused while the service keeps serving.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/localHttpServer.h"
#include "support/testPki.h"
#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const char* const PUBLISHER = "Quillpost Test Publisher";

fs::path update_probe_exe(const std::string& name = "update_probe.exe") {
    const fs::path p = windows_build_dir() / "tests/update/windows" / name;
    if (!fs::exists(p)) throw std::runtime_error(p.string() + " is missing: build the Windows tree first");
    return p;
}

using test::Pki;

class UpdateUnderWine : public ::testing::Test {
public:
    WineSession session;
    fs::path work = session.scratch_dir("update_pki");
    Pki trusted{work / "trusted", "Quillpost Test Root CA"};

    void SetUp() override {
        // Trust the test CA inside the prefix (the machine's Root store).
        auto p = session.start(update_probe_exe(), {"--trust-root", WineSession::windows_path(trusted.dir / "ca.der")});
        ASSERT_EQ(p->wait(60s), 0) << "could not add the test CA to the Root store";
    }

    // A new version signed by the trusted CA for the pinned publisher, served
    // by a local file server.
    struct ServedUpdate {
        std::string body;
        std::unique_ptr<test::LocalHttpServer> files;
        std::string url() const { return files->base_url() + "/files/quillpost_2.0.5.exe"; }
    };
    ServedUpdate serve_signed_update() {
        const fs::path signed_exe = work / "files" / "quillpost_2.0.5.exe";
        fs::create_directories(signed_exe.parent_path());
        trusted.sign(update_probe_exe(), signed_exe, PUBLISHER);
        ServedUpdate u;
        u.body = qp::test::read_file(signed_exe);
        u.files = std::make_unique<test::LocalHttpServer>([body = u.body](const test::SeenRequest&) {
            return test::Reply::of(200, body, "application/octet-stream");
        });
        return u;
    }

    // quillpost.exe in a folder of its own; the process is ours to wait for.
    struct Service {
        fs::path dir;
        unsigned short port = 0;
        std::unique_ptr<Process> process;
        test::HttpAnswer post_update(const std::string& url) const {
            return test::http_request(port, "POST", "/update", ojson{{"url", url}}.dump(), "application/json");
        }
        std::string log() const { return qp::test::read_file(dir / "logs" / "app.log"); }
    };
    Service start_service(const std::string& folder = "") {
        Service s;
        s.dir = session.scratch_dir("update_service") / folder;
        fs::create_directories(s.dir);
        const fs::path exe = service_exe();
        fs::copy_file(exe, s.dir / "quillpost.exe");
        for (const char* res : {"templates", "static"})
            if (fs::exists(exe.parent_path() / res))
                fs::copy(exe.parent_path() / res, s.dir / res, fs::copy_options::recursive);
        s.port = test::free_port();
        // The publisher pin comes from the settings file beside the exe.
        write_settings_file(s.dir, {{"update_url", "http://127.0.0.1:9/v3/robot/weixin/plugin/update"},
                                    {"publisher", PUBLISHER},
                                    {"port", std::to_string(s.port)}});
        s.process = session.start(s.dir / "quillpost.exe", {}, {}, s.dir / "wine.log");
        const bool up = eventually(
            [&] {
                try {
                    return !s.process->running() || test::http_request(s.port, "GET", "/health").status == 200;
                } catch (const std::exception&) {
                    return false;
                }
            },
            90s);
        if (!up || !s.process->running()) throw std::runtime_error("quillpost.exe did not start: " + s.dir.string());
        // Let the start-up update check (refused at once) end before the test
        // starts its own exchange: under Wine a download begun while another
        // WinHTTP session is failing has been seen to stall after its body.
        eventually([&] { return s.log().find("检查更新失败") != std::string::npos; }, 30s);
        return s;
    }
};

// The whole hand-over, from a folder named `folder` (inside the test's own).
void expect_hand_over(UpdateUnderWine& t, const std::string& folder);

TEST_F(UpdateUnderWine, CorrectlySignedVersionTakesThePlaceOfQuillpostExeAndStarts) { expect_hand_over(*this, ""); }

// cmd expands %...% even inside quotes and PowerShell ends a string at a
// quote: the folder's name must reach both as plain text.
TEST_F(UpdateUnderWine, HandOverFromAFolderNamedWithQuotePercentAmpersandCaret) {
    expect_hand_over(*this, "O'Neil 100% & ^co (x)");
}

void expect_hand_over(UpdateUnderWine& t, const std::string& folder) {
    const UpdateUnderWine::ServedUpdate update = t.serve_signed_update();
    UpdateUnderWine::Service svc = t.start_service(folder);

    const auto a = svc.post_update(update.url() + "?token=1");
    const auto answered = Clock::now();
    const std::string new_path = WineSession::windows_path(svc.dir / "quillpost_2.0.5.exe");
    ASSERT_EQ(a.status, 200) << a.body << "\n" << svc.log();
    EXPECT_EQ(a.body, ojson({{"status", "success"},
                             {"message", "程序已成功下载至 " + new_path + " 并启动，当前实例即将关闭。"}})
                          .dump());
    // The process ends by itself with 0 about a second after answering.
    const int code = svc.process->wait(30s);
    const double after = std::chrono::duration<double>(Clock::now() - answered).count();
    EXPECT_EQ(code, 0);
    EXPECT_GE(after, 0.7);
    EXPECT_LT(after, 10.0);
    const std::string log = svc.log();
    EXPECT_NE(log.find("INFO - 已通过启动脚本预约开启新版本: " + new_path), std::string::npos) << log;
    EXPECT_NE(log.find("INFO - 资源清理完成"), std::string::npos) << log;
    // The protected DACL cannot be read back here: Wine 8 does not keep the
    // DACL a program sets on a file; GetSecurityInfo answers one made from
    // the Unix mode (SYSTEM, the user, Everyone read). Its rules are checked
    // on their SDDL text (protectedAcl_test).
    // The relaunch script puts the new version in place of quillpost.exe,
    // the file the logon task and the shortcuts start, and starts it there
    // with --updated.
    const fs::path marker = svc.dir / "update_probe_started.txt";
    ASSERT_TRUE(eventually([&] { return fs::exists(marker) && !qp::test::read_file(marker).empty(); }, 60s))
        << "the new version did not start";
    const std::string command_line = qp::test::read_file(marker);
    EXPECT_NE(command_line.find("quillpost.exe\" --updated"), std::string::npos) << command_line;
    EXPECT_EQ(command_line.find("--update-not-applied"), std::string::npos) << command_line;
    EXPECT_EQ(qp::test::read_file(svc.dir / "quillpost.exe"), update.body) << "quillpost.exe is not the new version";
    EXPECT_FALSE(fs::exists(svc.dir / "quillpost_2.0.5.exe")) << "the new version is left beside it";
}

// The new version cannot take the old one's place (another program holds
// quillpost.exe open without delete sharing): the script gives up after its
// attempts, starts the executable that is there, and that start logs why.
TEST_F(UpdateUnderWine, WhenTheOldFileCannotBeReplacedTheOldVersionStartsAgainAndSaysSo) {
    const ServedUpdate update = serve_signed_update();
    Service svc = start_service();
    const std::string old_bytes = qp::test::read_file(svc.dir / "quillpost.exe");
    auto holder = session.start(update_probe_exe(),
                                {"--hold", WineSession::windows_path(svc.dir / "quillpost.exe"), "45"});
    ASSERT_TRUE(eventually([&] { return holder->running(); }, 10s));

    const auto a = svc.post_update(update.url());
    ASSERT_EQ(a.status, 200) << a.body << "\n" << svc.log();
    EXPECT_EQ(svc.process->wait(30s), 0);
    // The old version serves again on its port, started by the script.
    const bool back = eventually(
        [&] {
            try {
                return svc.log().find("更新未能替换程序文件") != std::string::npos &&
                       test::http_request(svc.port, "GET", "/health").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        90s);
    ASSERT_TRUE(back) << svc.log();
    EXPECT_TRUE(holder->running()) << "the file was not held for the whole test";
    EXPECT_NE(svc.log().find("ERROR - 更新未能替换程序文件 " + WineSession::windows_path(svc.dir / "quillpost.exe")),
              std::string::npos)
        << svc.log();
    EXPECT_EQ(qp::test::read_file(svc.dir / "quillpost.exe"), old_bytes);
    EXPECT_EQ(qp::test::read_file(svc.dir / "quillpost_2.0.5.exe"), update.body) << "the verified download stays for another try";
    EXPECT_FALSE(fs::exists(svc.dir / "update_probe_started.txt")) << "the new version ran";
}

TEST_F(UpdateUnderWine, AnythingButTheRightSignatureIsDeletedAndRefused) {
    const fs::path files_dir = work / "files";
    fs::create_directories(files_dir);
    // Unsigned.
    fs::copy_file(update_probe_exe(), files_dir / "unsigned.exe");
    // Signed right, then one byte of the code changed.
    trusted.sign(update_probe_exe(), files_dir / "tampered.exe", PUBLISHER);
    {
        std::fstream f(files_dir / "tampered.exe", std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(0x600);
        char c = 0;
        f.read(&c, 1);
        c = static_cast<char>(c ^ 0x5A);
        f.seekp(0x600);
        f.write(&c, 1);
    }
    // A trusted CA, but another publisher.
    trusted.sign(update_probe_exe(), files_dir / "other.exe", "Someone Else Ltd");
    // The right name, but from a CA nobody trusts.
    Pki stranger(work / "stranger", "Unknown Root CA");
    stranger.sign(update_probe_exe(), files_dir / "untrusted.exe", PUBLISHER);

    test::LocalHttpServer files([&](const test::SeenRequest& r) {
        const fs::path p = files_dir / fs::path(r.target).filename();
        return fs::exists(p) ? test::Reply::of(200, qp::test::read_file(p), "application/octet-stream")
                             : test::Reply::of(404, "", "text/plain");
    });
    Service svc = start_service();
    for (const char* name : {"unsigned.exe", "tampered.exe", "other.exe", "untrusted.exe"}) {
        SCOPED_TRACE(name);
        // A file of the same name beside the executable is never touched by
        // a refused download.
        std::ofstream(svc.dir / name, std::ios::binary) << "KEEP ME";
        const auto a = svc.post_update(files.base_url() + "/files/" + name);
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_EQ(a.body, R"({"status":"error","message":"更新包未通过签名验证，已拒绝安装","code":"update_failed"})");
        EXPECT_EQ(qp::test::read_file(svc.dir / name), "KEEP ME");
        EXPECT_NE(svc.log().find("ERROR - 更新包签名验证失败，已删除文件: "), std::string::npos) << svc.log();
        EXPECT_TRUE(svc.process->running());
        EXPECT_EQ(test::http_request(svc.port, "GET", "/health").status, 200);
    }
    EXPECT_EQ(svc.log().find("已通过启动脚本预约开启新版本"), std::string::npos);
}


// An older signed build is refused (a downgrade would bring back what the
// newer one fixed) after it was staged in a folder of its own, and a file of
// the same name beside the executable is untouched.
TEST_F(UpdateUnderWine, AnOlderSignedVersionIsRefusedAndASameNamedFileIsUntouched) {
    const fs::path old_exe = work / "files" / "quillpost_2.0.3.exe";
    fs::create_directories(old_exe.parent_path());
    trusted.sign(update_probe_exe("update_probe_old.exe"), old_exe, PUBLISHER);
    const std::string body = qp::test::read_file(old_exe);
    test::LocalHttpServer files([&](const test::SeenRequest&) {
        return test::Reply::of(200, body, "application/octet-stream", std::chrono::milliseconds(8000));
    });
    Service svc = start_service();
    std::ofstream(svc.dir / "quillpost_2.0.3.exe", std::ios::binary) << "KEEP ME";
    test::HttpAnswer answer;
    std::thread caller([&] { answer = svc.post_update(files.base_url() + "/files/quillpost_2.0.3.exe"); });
    fs::path staging;
    const bool seen = eventually(
        [&] {
            for (const auto& e : fs::directory_iterator(svc.dir))
                if (e.path().filename().string().rfind(".quillpost_update_", 0) == 0) staging = e.path();
            return !staging.empty();
        },
        30s);
    caller.join();
    ASSERT_TRUE(seen) << "no staging folder while the download ran";
    EXPECT_EQ(answer.status, 400) << answer.body << "\n" << svc.log();
    EXPECT_EQ(answer.body, R"({"status":"error","message":"更新版本不高于当前版本","code":"update_failed"})");
    EXPECT_NE(svc.log().find("ERROR - 更新包版本 2.0.3.0 不高于当前版本"), std::string::npos) << svc.log();
    EXPECT_EQ(qp::test::read_file(svc.dir / "quillpost_2.0.3.exe"), "KEEP ME");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(svc.process->running());
}

// The Windows build reports its ERROR records through WinHTTP too: the start's
// test record arrives once, with the host's facts filled in, at the address of
// the settings file. The same setting in the environment is not heeded: any
// program of the user could set it for the elevated service.
TEST(RemoteErrorsUnderWine, TestRecordReachesTheLogServiceOfTheSettingsFileOnce) {
    WineSession session;
    test::LocalHttpServer sls([](const test::SeenRequest&) { return test::Reply::of(200, ""); });
    test::LocalHttpServer from_environment([](const test::SeenRequest&) { return test::Reply::of(200, ""); });
    WineService svc(session, {.env = {{"QUILLPOST_SLS_ENDPOINT", from_environment.base_url()},
                                      {"VARNEL_PARTNER_ID", "P-3"},
                                      {"VARNEL_CLIENT_ID", "客户-7"}},
                              .settings = {{"sls_endpoint", sls.base_url()}}});
    ASSERT_TRUE(svc.wait_for_log("检查更新失败", 60s));  // the start-up check's ERROR comes after the test record
    ASSERT_TRUE(sls.wait_for_requests(2, 30s));
    EXPECT_TRUE(from_environment.requests().empty());
    bool said_where = false;
    for (const auto& l : svc.log_lines())
        if (l.find("已读取设置文件: ") != std::string::npos && l.find("quillpost.ini") != std::string::npos)
            said_where = true;
    EXPECT_TRUE(said_where);
    int test_records = 0;
    for (const auto& r : sls.requests()) {
        EXPECT_EQ(r.target, "/logstores/varnel-insured-rpa/track?APIVersion=0.6.0");
        const auto e = ojson::parse(r.body).at("__logs__").at(0);
        EXPECT_EQ(e.at("partnerId"), "P-3");
        EXPECT_EQ(e.at("clientId"), "客户-7") << "read as Unicode, not through the ANSI code page";
        EXPECT_FALSE(e.at("machine").get<std::string>().empty());
        if (e.at("reply") == "测试error级别日志是否记录阿里云") ++test_records;
    }
    EXPECT_EQ(test_records, 1);
}

}  // namespace
}  // namespace qp::wine
