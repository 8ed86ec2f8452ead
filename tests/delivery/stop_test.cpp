// Stopping the real binary while a composite send is at the desktop, with
// real pauses: the send is finished and answered, or nothing of it is typed;
// sends still waiting for the desktop and new ones get 503 with nothing typed;
// the file pasted just before the stop survives the exit.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/localHttpServer.h"
#include "support/serviceProcess.h"
#include "testPictures.h"

namespace qp::test {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// The messages of the service's own log lines, in order.
std::vector<std::string> messages(const ServiceProcess& s) {
    std::vector<std::string> out;
    static const std::string tag = " - logConfig - ";
    for (const auto& l : s.log_lines()) {
        const auto at = l.find(tag);
        if (at == std::string::npos) continue;
        const auto rest = l.substr(at + tag.size());
        const auto dash = rest.find(" - ");
        if (dash != std::string::npos) out.push_back(rest.substr(dash + 3));
    }
    return out;
}

std::size_t index_of(const std::vector<std::string>& lines, const std::string& prefix, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return i;
    return lines.size();
}

struct StopCase {
    const char* name;
    const char* stop_when;  // the log line after which SIGTERM is sent
    bool slow_download;     // the file is still downloading (before the desktop) at the stop
};

class StopDuringSend : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopDuringSend, TheSendEndsWholeOrNotAtAll) {
    const StopCase& c = GetParam();
    LocalHttpServer files;
    files.on("/report.pdf", [&](const SeenRequest&) {
        return c.slow_download ? Reply::trickle("application/pdf", 10, "%PDF", std::chrono::milliseconds(200))
                               : Reply::text("%PDF report", "application/pdf");
    });
    const fs::path temp = fs::temp_directory_path() / ("qp_stop_" + std::to_string(std::random_device{}()));
    fs::create_directories(temp);
    ServiceOptions opts;
    opts.fast_sleep = false;  // real pauses: the stop comes while the send is under way
    opts.env["TMPDIR"] = temp.string();
    ServiceProcess s(opts);

    const json composite = {{"key", "sendMessage"},
                            {"text", "周报见附件"},
                            {"imgList", {ALPHA_PNG_BASE64}},
                            {"urlList", {files.url("/report.pdf")}}};
    auto sent = std::async(std::launch::async, [&] { return s.post_json("/press", composite.dump()); });
    ASSERT_TRUE(s.wait_for_log(c.stop_when)) << c.stop_when;
    // A second send queued behind the first, waiting for the desktop.
    std::future<HttpAnswer> queued;
    if (!c.slow_download) {
        queued = std::async(std::launch::async, [&] {
            return s.post_json("/press", json({{"key", "sendText"}, {"text", "排队的消息"}}).dump());
        });
        ASSERT_TRUE(s.wait_for_log("\"text\":\"排队的消息\""));
    }
    s.send_signal(SIGTERM);
    ASSERT_TRUE(s.wait_for_log("接收到信号 15"));
    const HttpAnswer late = s.post_json("/press", json({{"key", "sendText"}, {"text", "退出后的消息"}}).dump());
    const HttpAnswer answer = sent.get();
    EXPECT_EQ(s.wait_exit(std::chrono::seconds(20)), 0);

    const json stopping = {{"error", "服务正在退出"}, {"code", "stopping"}};
    EXPECT_EQ(late.status, 503) << late.body;
    EXPECT_EQ(late.json(), stopping);
    if (queued.valid()) {
        const HttpAnswer q = queued.get();
        EXPECT_EQ(q.status, 503) << q.body;
        EXPECT_EQ(q.json(), stopping);
    }
    const auto lines = messages(s);
    EXPECT_EQ(index_of(lines, "📝 准备发送文本消息: 排队的消息"), lines.size()) << "the queued send typed nothing";
    EXPECT_EQ(index_of(lines, "📝 准备发送文本消息: 退出后的消息"), lines.size());

    const std::size_t started = index_of(lines, "⏳ 准备开始消息发送流程...");
    if (c.slow_download) {
        // Still downloading at the stop: refused before its first key.
        EXPECT_EQ(answer.status, 503) << answer.body;
        EXPECT_EQ(answer.json(), stopping);
        EXPECT_EQ(started, lines.size()) << "nothing typed";
        fs::remove_all(temp);
        return;
    }
    // At the desktop at the stop: finished, both Enters pressed, answered.
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json_without_send_id(), json({{"status", "success"}, {"key", "sendMessage"}, {"result", nullptr}}));
    const std::size_t pasted = index_of(lines, "📋 文件已复制到剪贴板（可直接粘贴）", started);
    const std::size_t enter = index_of(lines, "📤 已发送消息 (Enter)", pasted);
    EXPECT_LT(index_of(lines, "📤 二次发送消息 (Enter)", enter), lines.size());
    EXPECT_LT(enter, index_of(lines, "开始清理资源...")) << "the clean-up waits for the send";
    // The file pasted moments before the exit stays for WeCom to read.
    const std::size_t added = index_of(lines, "📁 添加临时文件: ");
    ASSERT_LT(added, lines.size());
    const std::string path = lines[added].substr(std::string("📁 添加临时文件: ").size(),
                                                 lines[added].find(" | ") - std::string("📁 添加临时文件: ").size());
    EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_LT(index_of(lines, "🗑️ 保留 1 个两分钟内粘贴的文件"), lines.size());
    fs::remove_all(temp);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StopDuringSend,
    ::testing::Values(StopCase{"AfterTheText", "📝 准备发送文本消息: 周报见附件", false},
                      StopCase{"AfterThePicture", "🖼️ 正在发送第 1/1 张图片...", false},
                      StopCase{"AfterTheFile", "📋 文件已复制到剪贴板（可直接粘贴）", false},
                      StopCase{"WhileDownloading", "\"key\":\"sendMessage\"", true}),
    [](const auto& info) { return std::string(info.param.name); });


// A kill while a download is under way: its folder is listed as pending from
// its first byte, and the next run removes it once it is an hour old (a
// younger unlisted folder stays), together with a list sibling the kill left.
TEST(KilledDownload, TheNextRunRemovesItsFolderOnceAnHourOld) {
    LocalHttpServer files;
    files.on("/big.bin", [](const SeenRequest&) {
        return Reply::trickle("application/octet-stream", 50, "partial ", std::chrono::milliseconds(200));
    });
    const fs::path temp = fs::temp_directory_path() / ("qp_killed_" + std::to_string(std::random_device{}()));
    fs::create_directories(temp);
    ServiceOptions opts;
    opts.env["TMPDIR"] = temp.string();
    const fs::path list = temp / "sendfile_temp_files.json";
    fs::path folder;
    {
        ServiceProcess run(opts);
        auto sending = std::async(std::launch::async, [&] {
            try {
                run.post_json("/press", json({{"key", "sendFile"}, {"url", files.url("/big.bin")}}).dump());
            } catch (...) {
            }
        });
        const auto pending = [&] {
            std::ifstream in(list, std::ios::binary);
            const json doc = json::parse(in, nullptr, false);
            return doc.is_object() && doc.contains("pending") ? doc["pending"] : json::array();
        };
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             pending().empty() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(pending().size(), 1u) << "listed from its first byte";
        folder = pending()[0].get<std::string>();
        EXPECT_EQ(run.signal_and_wait(SIGKILL), 128 + SIGKILL);
        sending.wait();
    }
    ASSERT_TRUE(fs::is_directory(folder));
    const auto hours_ago = [](const fs::path& p, int h) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(h));
    };
    for (const auto& e : fs::directory_iterator(folder)) hours_ago(e.path(), 2);
    hours_ago(folder, 2);
    const fs::path young = temp / "clip_young";
    fs::create_directory(young);
    const fs::path sibling = temp / "sendfile_temp_files.00000000deadbeef.tmp";
    std::ofstream(sibling) << "{}";
    hours_ago(sibling, 2);
    {
        ServiceProcess run(opts);
        EXPECT_TRUE(run.wait_for_log("🗑️ 清理未粘贴的下载文件夹: " + folder.string()));
        EXPECT_TRUE(run.wait_for_log("🗑️ 清理残留的临时列表文件: " + sibling.string()));
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_FALSE(fs::exists(sibling));
        EXPECT_TRUE(fs::exists(young)) << "unlisted, but not an hour old";
        EXPECT_EQ(run.signal_and_wait(SIGTERM), 0);
    }
    fs::remove_all(temp);
}

}  // namespace
}  // namespace qp::test
