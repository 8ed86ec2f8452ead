// WeCom window control on the real Windows build: quillpost.exe under Wine
// against the fake WeCom client (WXWork.exe). Pauses run in real time here.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake-wecom/contentHash.h"
#include "wine/support/wineHarness.h"

namespace qp::wine {
namespace {
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kFailureClass = "WXworkWindow - 企业微信";

std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

// ERROR lines of the request, without those of the start-up update check that
// may land at the same time (its server address points nowhere in tests).
std::vector<std::string> request_errors(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines_with(lines, " - ERROR - "))
        if (l.find("检查更新") == std::string::npos) out.push_back(l);
    return out;
}

std::vector<std::string> after(const std::vector<std::string>& lines, std::size_t from) {
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class WeComUnderWine : public ::testing::Test {
protected:
    WineSession session;
};

TEST_F(WeComUnderWine, CallQyWxBringsTheMainWindowForward) {
    FakeWeCom fake(session);
    WineService service(session);
    // Another window takes the foreground first.
    const auto other = fake.open_windows("Notepad", "无标题 - 记事本");
    fake.command({{"cmd", "focus"}, {"handle", other[0]}});
    ASSERT_NE(fake.command({{"cmd", "windows"}}).at("foreground").get<platform::WindowHandle>(), fake.main_window());

    const std::size_t before = service.log_lines().size();
    const auto t0 = Clock::now();
    const auto a = service.get("/callQyWx");
    const double took = seconds_since(t0);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json(), json({{"status", "success"}, {"key", "窗口操作成功"}}));
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 3.0);

    const auto log = after(service.log_lines(), before);
    EXPECT_EQ(lines_with(log, "找到窗口: 企业微信 (句柄: " + std::to_string(fake.main_window()) + ")").size(), 1u);
    EXPECT_EQ(lines_with(log, " - INFO - 验证成功: 企业微信窗口现在是前台窗口").size(), 1u);
    EXPECT_TRUE(request_errors(log).empty());
    EXPECT_EQ(fake.command({{"cmd", "windows"}}).at("foreground").get<platform::WindowHandle>(), fake.main_window());
}

TEST_F(WeComUnderWine, CallQyWxFailsAtOnceWhenTheClientIsNotRunning) {
    WineService service(session);
    const std::size_t before = service.log_lines().size();
    const auto t0 = Clock::now();
    const auto a = service.get("/callQyWx");
    const double took = seconds_since(t0);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json(), json({{"status", "fail"}, {"key", "企业微信未运行"}, {"code", "client_not_running"}}));
    EXPECT_LT(took, 1.0);
    const auto log = after(service.log_lines(), before);
    const auto errors = request_errors(log);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(" - ERROR - 企业微信进程未运行"), std::string::npos);
    EXPECT_TRUE(lines_with(log, "尝试查找企业微信窗口").empty());
}

// A client closed to its tray: the process runs, its one main window is
// hidden. The activation shows it (as a click on the tray icon would) and
// brings it forward; a composite then arrives. Without any client at all,
// every send says so.
TEST_F(WeComUnderWine, AClientInItsTrayIsShownAndASendArrives) {
    {
        WineService service(session);
        for (const char* req : {R"({"key": "sendText", "text": "x"})", R"({"key": "sendMessage", "text": "x"})"}) {
            const auto a = service.post_json("/press", req);
            EXPECT_EQ(a.status, 400) << req;
            EXPECT_EQ(a.json(), json({{"error", "企业微信未运行"}, {"code", "client_not_running"}})) << req;
        }
    }
    FakeWeCom fake(session, {{"--main-hidden"}});
    WineService service(session);
    ASSERT_TRUE(wait_for_service_tray(session));
    const std::size_t before = service.log_lines().size();
    const auto t0 = Clock::now();
    const auto a = service.get("/callQyWx");
    const double took = seconds_since(t0);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json(), json({{"status", "success"}, {"key", "窗口操作成功"}}));
    EXPECT_LT(took, 3.0);
    const auto log = after(service.log_lines(), before);
    EXPECT_EQ(lines_with(log, " - INFO - 企业微信窗口已隐藏到托盘，正在显示窗口").size(), 1u);
    EXPECT_TRUE(request_errors(log).empty());
    const auto windows = fake.windows();
    EXPECT_TRUE(std::any_of(windows.begin(), windows.end(), [&](const json& w) {
        return w["handle"] == fake.main_window() && w["visible"] == true;
    }));

    // Hidden again, as the user closes it: the composite shows it and sends.
    fake.command({{"cmd", "show"}, {"handle", 0}, {"how", "hide"}});
    const auto sent = service.post_json("/press", R"({"key": "sendMessage", "text": "从托盘回来"})");
    ASSERT_EQ(sent.status, 200) << sent.body;
    ASSERT_TRUE(fake.wait_for_messages(1));
    EXPECT_EQ(fake.transcript()[0]["parts"], json::array({{{"type", "text"}, {"text", "从托盘回来"}}}));
}

// /ready and /health follow the real client: in front, closed to its tray,
// not answering messages, ended. The probe asks the window with the bounded
// WM_NULL question only: nothing is shown or activated.
TEST_F(WeComUnderWine, ReadinessFollowsTheClient) {
    auto fake = std::make_unique<FakeWeCom>(session);
    WineService service(session);
    const auto ready_state = [&](const std::string& state, int status) {
        test::HttpAnswer a;
        const bool seen = eventually(
            [&] {
                a = service.get("/ready");
                return a.status == status && a.json().value("state", "") == state;
            },
            10s);
        EXPECT_TRUE(seen) << state << ": " << a.status << " " << a.body;
        return seen ? a.json() : json();
    };
    const json ready = ready_state("ready", 200);
    EXPECT_EQ(ready["process"], true);
    EXPECT_EQ(ready["window"], true);
    EXPECT_EQ(ready["hung"], false);
    EXPECT_EQ(ready["locked"], false);
    EXPECT_EQ(ready["secureDesktop"], false);

    // Closed to its tray: hidden, and still not shown by the looks.
    fake->command({{"cmd", "show"}, {"handle", 0}, {"how", "hide"}});
    const json hidden = ready_state("hidden", 200);
    EXPECT_EQ(hidden["window"], false);
    EXPECT_EQ(hidden["process"], true);
    const auto windows = fake->windows();
    EXPECT_TRUE(std::any_of(windows.begin(), windows.end(), [&](const json& w) {
        return w["handle"] == fake->main_window() && w["visible"] == false;
    }));
    fake->command({{"cmd", "show"}, {"handle", 0}, {"how", "show"}});
    ready_state("ready", 200);

    // Not answering messages: hung, and /health answers meanwhile.
    fake->command({{"cmd", "hang"}, {"seconds", 6}});
    const json hung = ready_state("hung", 503);
    EXPECT_EQ(hung["hung"], true);
    const auto t0 = Clock::now();
    const auto health = service.get("/health");
    EXPECT_LT(seconds_since(t0), 2.0);
    ASSERT_EQ(health.status, 200);
    EXPECT_EQ(health.json()["status"], "healthy");
    EXPECT_EQ(health.json()["client"]["state"], "hung");
    ready_state("ready", 200);  // the hang is over

    // Ended.
    fake->command({{"cmd", "quit"}});
    fake.reset();
    const json gone = ready_state("not_running", 503);
    EXPECT_EQ(gone["process"], false);
    EXPECT_EQ(gone["window"], false);
    const auto h = service.get("/health");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.json()["client"]["state"], "not_running");
}

TEST_F(WeComUnderWine, CloseQywxFailClosesOnlyVisibleFailureWindows) {
    FakeWeCom fake(session);
    WineService service(session);
    const auto hidden = fake.open_windows(kFailureClass, "", false);
    const auto decoy = fake.open_windows("WXworkDecoy", kFailureClass);
    // The service also sweeps every 3 s on its own: start right after one of
    // its sweeps, so that the action runs alone.
    const auto bait = fake.open_windows(kFailureClass, "", true);
    ASSERT_TRUE(eventually([&] { return !fake.has_window(bait[0]); }, 10s)) << "no background sweep";
    const auto targets = fake.open_windows(kFailureClass, "", true, 3);

    const std::size_t before = service.log_lines().size();
    const auto t0 = Clock::now();
    const auto a = service.post_json("/press", R"({"key": "closeQywxFail"})");
    const double took = seconds_since(t0);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json(), json({{"status", "success"}, {"key", "closeQywxFail"}, {"result", nullptr}}));
    EXPECT_GE(took, 1.4);
    EXPECT_LT(took, 4.0);

    const auto log = after(service.log_lines(), before);
    EXPECT_EQ(lines_with(log, " - INFO - 找到 3 个目标窗口，正在尝试关闭...").size(), 1u);
    ASSERT_EQ(lines_with(log, "发送关闭请求").size(), 3u);
    for (const auto h : targets)
        EXPECT_EQ(lines_with(log, " - INFO - 已向窗口 [" + std::to_string(h) + "] 发送关闭请求").size(), 1u) << h;

    ASSERT_TRUE(eventually([&] {
        const auto ws = fake.windows();
        return std::none_of(targets.begin(), targets.end(), [&](auto h) {
            return std::any_of(ws.begin(), ws.end(), [&](const json& w) { return w["handle"] == h; });
        });
    })) << "the failure windows are still open";
    EXPECT_TRUE(fake.has_window(hidden[0]));
    EXPECT_TRUE(fake.has_window(decoy[0]));
    EXPECT_TRUE(fake.has_window(fake.main_window()));
    // WM_CLOSE reached exactly the three of them.
    std::vector<platform::WindowHandle> closed;
    for (const auto& e : fake.events())
        if (e["event"] == "close" && e["handle"] != bait[0]) closed.push_back(e["handle"].get<platform::WindowHandle>());
    std::sort(closed.begin(), closed.end());
    auto expected = targets;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(closed, expected);
}

}  // namespace
}  // namespace qp::wine
