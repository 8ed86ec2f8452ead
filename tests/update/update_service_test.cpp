// The real binary with a local log service and a local update server: the
// ERROR records it reports, the start-up update check, and /update refusing
// what it cannot verify (this build has no trust provider).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/serviceProcess.h"
#include "support/localHttpServer.h"

namespace qp::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

const char* const TEST_RECORD = "测试error级别日志是否记录阿里云";

std::vector<ojson> entries(const LocalHttpServer& sls) {
    std::vector<ojson> out;
    for (const auto& r : sls.requests()) out.push_back(ojson::parse(r.body)["__logs__"][0]);
    return out;
}

std::vector<std::string> keys(const ojson& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

TEST(RemoteErrorReporting, EachStartSendsTheTestRecordOnce) {
    LocalHttpServer sls([](const SeenRequest&) { return Reply::of(200, ""); });
    ServiceOptions o;
    o.env["QUILLPOST_SLS_ENDPOINT"] = sls.base_url();
    ServiceProcess svc(o);
    ASSERT_TRUE(svc.wait_for_log("程序正式启动"));
    ASSERT_EQ(svc.get("/health").status, 200);
    // The start-up update check (unreachable server here) reports its ERROR too.
    ASSERT_TRUE(svc.wait_for_log("检查更新失败"));
    ASSERT_TRUE(sls.wait_for_requests(2, 10s));
    std::this_thread::sleep_for(300ms);

    const auto reqs = sls.requests();
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/logstores/varnel-insured-rpa/track?APIVersion=0.6.0");
    EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
    const ojson body = ojson::parse(reqs[0].body);
    EXPECT_EQ(keys(body), (std::vector<std::string>{"__source__", "__topic__", "__logs__"}));

    int test_records = 0;
    for (const auto& e : entries(sls)) {
        EXPECT_EQ(keys(e), (std::vector<std::string>{"level", "machine", "operator", "partnerId", "reply", "req",
                                                     "time", "tracerId", "err", "ip", "clientId"}));
        EXPECT_EQ(e["level"], "error");
        EXPECT_EQ(e["operator"], "Quillpost");
        EXPECT_EQ(e["partnerId"], "00000");
        EXPECT_EQ(e["clientId"], "");
        EXPECT_EQ(e["time"], "0");
        if (e["reply"] == TEST_RECORD) ++test_records;
    }
    EXPECT_EQ(test_records, 1);
    // Every ERROR line of the file reached the service once, nothing else did.
    int error_lines = 0;
    for (const auto& l : svc.log_lines())
        if (l.find(" - ERROR - ") != std::string::npos) ++error_lines;
    EXPECT_EQ(static_cast<int>(sls.requests().size()), error_lines);
}

TEST(RemoteErrorReporting, PartnerAndClientFromTheEnvironment) {
    LocalHttpServer sls([](const SeenRequest&) { return Reply::of(200, ""); });
    ServiceOptions o;
    o.env["QUILLPOST_SLS_ENDPOINT"] = sls.base_url();
    o.env["VARNEL_PARTNER_ID"] = "P-1024";
    o.env["VARNEL_CLIENT_ID"] = "client-7";
    ServiceProcess svc(o);
    ASSERT_TRUE(sls.wait_for_requests(1, 20s));
    const ojson e = entries(sls).at(0);
    EXPECT_EQ(e["partnerId"], "P-1024");
    EXPECT_EQ(e["clientId"], "client-7");
}

// "2026-12-14 09:30:01,042 - ..." -> milliseconds since midnight (same day).
long long stamp_ms(const std::string& line) {
    std::tm tm{};
    std::istringstream in(line.substr(0, 19));
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    return ((tm.tm_hour * 60LL + tm.tm_min) * 60 + tm.tm_sec) * 1000 + std::stoi(line.substr(20, 3));
}

// A log service that takes the connection and never answers: the record is
// still posted (by the sender thread), and the thread that logged it goes on
// at once instead of waiting out the post's 3 s limit.
TEST(RemoteErrorReporting, ASilentServiceGetsTheRecordWithoutHoldingTheLoggingThread) {
    LocalHttpServer sls([](const SeenRequest&) { return Reply::of(200, "", "application/json", 20s); });
    ServiceOptions o;
    o.env["QUILLPOST_SLS_ENDPOINT"] = sls.base_url();
    ServiceProcess svc(o);
    ASSERT_TRUE(svc.wait_for_log("程序正式启动", 30s));
    std::string err_line, next_line;
    for (const auto& l : svc.log_lines()) {
        if (l.find(TEST_RECORD) != std::string::npos) err_line = l;
        if (l.find("程序正式启动") != std::string::npos) next_line = l;  // logged right after it
    }
    ASSERT_FALSE(err_line.empty());
    const long long gap = stamp_ms(next_line) - stamp_ms(err_line);
    EXPECT_LT(gap, 1000) << "the logging thread waited for the log service";
    ASSERT_TRUE(sls.wait_for_requests(1, 10s)) << "the record was never posted";
    bool posted = false;
    for (const auto& e : entries(sls)) posted = posted || e["reply"] == TEST_RECORD;
    EXPECT_TRUE(posted);
    EXPECT_EQ(svc.get("/health").status, 200);
}

TEST(RemoteErrorReporting, UnreachableServiceChangesNothing) {
    ServiceProcess svc;  // the default test endpoint, port 9, refuses at once
    ASSERT_TRUE(svc.wait_for_log("程序正式启动"));
    EXPECT_EQ(svc.get("/health").status, 200);
    EXPECT_TRUE(svc.wait_for_log(std::string("ERROR - ") + TEST_RECORD));
}

// --- update server and /update ---

struct UpdateServer {
    std::string exe_body = "MZ pretend executable";
    LocalHttpServer server{[this](const SeenRequest& r) {
        if (r.target.rfind("/v3/robot/weixin/plugin/update", 0) == 0)
            return Reply::of(200, ojson{{"resultCode", 0},
                                         {"dto", {{"needUpdate", true}, {"version", "2.0.5"},
                                                  {"url", server.base_url() + "/files/quillpost_2.0.5.exe?t=1"}}}}
                                       .dump());
        if (r.target.rfind("/files/", 0) == 0) return Reply::of(200, exe_body, "application/octet-stream");
        return Reply::of(404, "", "text/plain");
    }};
};

TEST(SelfUpdate, StartUpCheckFindsAVersionAndRefusesItUnverified) {
    UpdateServer up;
    ServiceOptions o;
    o.env["QUILLPOST_UPDATE_URL"] = up.server.base_url() + "/v3/robot/weixin/plugin/update";
    o.args = {"--updated"};  // the check runs right after a self-update too
    ServiceProcess svc(o);
    ASSERT_TRUE(svc.wait_for_log("更新包签名验证失败", 30s));
    const auto reqs = up.server.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, std::string("/v3/robot/weixin/plugin/update?version=") + QP_PROJECT_VERSION);
    EXPECT_EQ(reqs[1].target, "/files/quillpost_2.0.5.exe?t=1");
    EXPECT_TRUE(svc.wait_for_log("触发自动更新，下载地址: " + up.server.base_url() + "/files/quillpost_2.0.5.exe?t=1"));
    EXPECT_FALSE(fs::exists(svc.dir() / "quillpost_2.0.5.exe"));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "launch_new_ver.bat"));
    std::this_thread::sleep_for(1500ms);  // longer than the exit timer would take
    EXPECT_TRUE(svc.running());
    EXPECT_EQ(svc.get("/health").status, 200);
}

TEST(SelfUpdate, UpdateRouteAnswersTheRefusal) {
    UpdateServer up;
    ServiceProcess svc;
    ASSERT_TRUE(svc.wait_for_log("程序正式启动"));
    const auto a = svc.post_json("/update", ojson{{"url", up.server.base_url() + "/files/new.exe"}}.dump());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"status":"error","message":"更新包未通过签名验证，已拒绝安装","code":"update_failed"})");
    EXPECT_FALSE(fs::exists(svc.dir() / "new.exe"));
    EXPECT_TRUE(svc.wait_for_log("接收到更新请求，URL: " + up.server.base_url() + "/files/new.exe"));
    EXPECT_TRUE(svc.wait_for_log("ERROR - 更新包签名验证失败"));

    const auto gone = svc.post_json("/update", ojson{{"url", up.server.base_url() + "/missing/x.exe"}}.dump());
    EXPECT_EQ(gone.status, 400);
    EXPECT_EQ(gone.body, R"({"status":"error","message":"下载更新包失败: HTTP 404","code":"download_failed"})");
    EXPECT_EQ(svc.get("/health").status, 200);
    // A request cannot allow an older build: the field is ignored with a
    // WARNING and the update goes through its checks as any other.
    const auto asked = svc.post_json(
        "/update", ojson{{"url", up.server.base_url() + "/files/new.exe"}, {"allowDowngrade", true}}.dump());
    EXPECT_EQ(asked.status, 400);
    EXPECT_EQ(asked.body, R"({"status":"error","message":"更新包未通过签名验证，已拒绝安装","code":"update_failed"})");
    EXPECT_TRUE(svc.wait_for_log("WARNING - ⚠️ 更新请求中的 allowDowngrade 已忽略：只有设置文件的 allow_downgrade 能允许安装旧版本"));
}

// A caller's 20 MB address costs the log a few KB; a download that never
// finishes ends at its deadline with a clear record, and the next update runs.
TEST(SelfUpdate, AHugeAddressAndAStalledDownloadAreBounded) {
    UpdateServer up;
    LocalHttpServer stalled([](const SeenRequest&) {
        return Reply::of(200, "MZ late", "application/octet-stream", std::chrono::milliseconds(20000));
    });
    ServiceOptions o;
    o.env["QUILLPOST_UPDATE_DEADLINE_MS"] = "1500";
    ServiceProcess svc(o);
    ASSERT_TRUE(svc.wait_for_log("程序正式启动"));
    ASSERT_TRUE(svc.wait_for_log("检查更新失败"));  // the start-up check is over
    const std::size_t before = svc.log_text().size();
    const std::string huge = up.server.base_url() + "/missing/x.exe?" + std::string(20u * 1024 * 1024, 'a');
    const auto a = svc.post_json("/update", ojson{{"url", huge}}.dump());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"status":"error","message":"下载更新包失败","code":"download_failed"})");
    EXPECT_LT(svc.log_text().size() - before, 8u * 1024) << "the address was copied into the log";

    const auto started = std::chrono::steady_clock::now();
    const auto slow = svc.post_json("/update", ojson{{"url", stalled.base_url() + "/slow.exe"}}.dump());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(slow.status, 400);
    EXPECT_EQ(slow.body, R"({"status":"error","message":"下载更新包失败","code":"download_failed"})");
    EXPECT_TRUE(svc.wait_for_log("ERROR - 下载更新包失败: 超过总时限"));
    // Nothing is left running: the next update is taken.
    const auto next = svc.post_json("/update", ojson{{"url", up.server.base_url() + "/files/new.exe"}}.dump());
    EXPECT_EQ(next.body, R"({"status":"error","message":"更新包未通过签名验证，已拒绝安装","code":"update_failed"})");
}

// --- the background jobs in the running service ---

TEST(BackgroundJobs, LeftoverTemporaryFilesAreCleanedRightAfterStart) {
    // A registry left by an earlier run, in the temporary folder the service
    // will use, listing a file last changed ten minutes ago and a fresh one.
    ServiceOptions o;
    const fs::path tmp = fs::temp_directory_path() / ("qp_jobs_tmp_" + std::to_string(::getpid()));
    fs::create_directories(tmp / "clip_old");
    fs::create_directories(tmp / "clip_new");
    const fs::path old_file = tmp / "clip_old" / "report.pdf";
    const fs::path new_file = tmp / "clip_new" / "photo.png";
    std::ofstream(old_file) << "old";
    std::ofstream(new_file) << "new";
    fs::last_write_time(old_file, fs::file_time_type::clock::now() - 10min);
    std::ofstream(tmp / "sendfile_temp_files.json")
        << ojson{{"last_updated", "2026-12-14T00:00:00"}, {"files", {old_file.string(), new_file.string()}}}.dump();
    o.env["TMPDIR"] = tmp.string();
    ServiceProcess svc(o);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fs::exists(old_file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(fs::exists(new_file));  // younger than two minutes: kept for now
    // The service writes in that folder as long as it runs.
    EXPECT_EQ(svc.signal_and_wait(SIGTERM), 0);
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

TEST(BackgroundJobs, FailureWindowsAreSweptEveryThreeSeconds) {
    ServiceProcess svc;
    ASSERT_TRUE(svc.wait_for_log("程序正式启动"));
    const auto opened = svc.post_json("/sim/windows", ojson{{"class", "WXworkWindow - 企业微信"},
                                                            {"title", "发送失败"}}.dump());
    ASSERT_EQ(opened.status, 200) << opened.body;
    const auto handle = opened.json().at("handles").at(0).get<std::uint64_t>();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(svc.wait_for_log("已向窗口 [" + std::to_string(handle) + "] 发送关闭请求", 10s));
    EXPECT_LE(std::chrono::steady_clock::now() - t0, 5s);  // within one sweep interval (plus slack)
}

}  // namespace
}  // namespace qp::test
