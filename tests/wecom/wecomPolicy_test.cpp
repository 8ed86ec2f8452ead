// WeCom activation and the failure-window sweeper on the simulated desktop,
// in process, with fast-forwarded pauses: results, log lines with their
// levels, and the virtual time each run takes.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "logging/logConfig.h"
#include "platform/sim/simDesktop.h"
#include "platform/sleeper.h"
#include "support/forwardingDesktop.h"
#include "wecom/closeQywxFail.h"
#include "wecom/openQywx.h"

namespace qp::wecom {
namespace {
namespace fs = std::filesystem;
using platform::WindowHandle;
using platform::sim::SimDesktop;
using nlohmann::json;

// The simulated desktop, with hooks for what it cannot stage by itself
// (another process renaming itself, a window dying mid-run).
class HookedDesktop final : public test::ForwardingDesktop {
public:
    // The base forwards every call not overridden below. The sim is also kept here so that the
    // overrides can reach it directly.
    explicit HookedDesktop(SimDesktop& sim) : ForwardingDesktop(sim), sim_(sim) {}
    std::function<std::vector<std::string>()> processes;      // replaces the process list
    std::function<void(std::vector<platform::WindowInfo>&)> after_enum;  // runs after each enumeration
    // Counts calls to enum_windows, so a test can prove that a code path did no window search at
    // all, or exactly how many it did.
    int enumerations = 0;

    std::vector<platform::WindowInfo> enum_windows() override {
        ++enumerations;
        // The list is a snapshot taken before the hook runs. What the hook does to the sim shows
        // up only in the next enumeration, while edits to the list itself reach the caller.
        auto ws = sim_.enum_windows();
        if (after_enum) after_enum(ws);
        return ws;
    }
    std::vector<std::string> process_names() override { return processes ? processes() : sim_.process_names(); }
    bool is_admin() override { return true; }
    long long shell_execute_runas(const std::string&, const std::string&) override { return 42; }
    // Message boxes are swallowed, so no run can stop to wait for a click.
    void error_box(const std::string&, const std::string&) override {}
    void info_box(const std::string&, const std::string&) override {}

private:
    SimDesktop& sim_;
};

// Each test gets its own sim, wrapped in a HookedDesktop that is installed as the process-wide
// desktop, and a ring sink that captures the log. Scenes are set on the sim, the functions under
// test reach it through the desktop slot, and the results are read back from the sim's state, the
// ring and the pause counter.
class WeComPolicy : public ::testing::Test {
protected:
    platform::ScopedRuntime runtime_;
    void SetUp() override {
        // Static, so all tests of one process share a directory; the process id keeps parallel
        // runs apart.
        static const fs::path dir = fs::temp_directory_path() / ("qp_wecom_policy_" + std::to_string(::getpid()));
        logging::LogSetup setup;
        setup.exe_dir = dir;
        setup.console = false;
        logging::setup_logger(setup);
        ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
        // Every captured line starts with spdlog's full level name, as in "warning - text". The
        // exact comparisons and count_level rely on this form.
        ring->set_pattern("%l - %v");
        logging::global_logger().sinks().push_back(ring);

        auto owned = std::make_unique<HookedDesktop>(sim);
        // The slot takes ownership below; this plain pointer only lets tests set hooks and read
        // the counter.
        hooked = owned.get();
        runtime_.set(platform::desktop_slot(), std::move(owned));
        // Pauses are skipped but still added to paused_total, which is what timed() reads.
        platform::set_fast_sleep(true);
    }
    void TearDown() override {
        auto& sinks = logging::global_logger().sinks();
        // The logger outlives the fixture. Without this, the rings of finished tests would stay
        // attached and go on receiving lines.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), ring), sinks.end());
    }
    void scene(const json& s) { sim.reset_scene(s); }
    WindowHandle main_window() {
        const auto state = sim.state();
        // Returns the first window flagged as the client's main one, or 0 when the scene has none.
        // With several flagged windows, the order of the state list decides.
        for (const auto& w : state["windows"])
            if (w["wecom_main"].get<bool>()) return w["handle"].get<WindowHandle>();
        return 0;
    }
    // Lines logged since the last mark().
    std::vector<std::string> lines() {
        // The ring returns its lines oldest first, each with its line ending, which is stripped so
        // that tests can compare plain text.
        auto all = ring->last_formatted();
        for (auto& l : all)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        // The clamp keeps the start within the list if the mark lies past its end.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
    }
    // The mark is a position in the ring, so it holds only while a test logs fewer than 1000
    // lines; a full ring drops its oldest lines and shifts the rest.
    void mark() { mark_ = ring->last_formatted().size(); }
    std::size_t mark_ = 0;
    std::size_t count(const std::string& line) {
        const auto ls = lines();
        return static_cast<std::size_t>(std::count_if(ls.begin(), ls.end(), [&](const std::string& l) {
            // A prefix match: the rest of the line may hold anything, such as a handle or a system
            // message.
            return l.rfind(line, 0) == 0;
        }));
    }
    std::size_t count_level(const std::string& level) { return count(level + " - "); }
    // Runs `f` and returns the virtual time it paused, in ms.
    template <class F>
    long long timed(F f) {
        // The counter runs on across calls, so only the difference belongs to f. Time spent
        // computing is not included.
        const auto t0 = platform::paused_total();
        f();
        return (platform::paused_total() - t0).count();
    }

    SimDesktop sim;
    HookedDesktop* hooked = nullptr;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring;
};

// --- activation ----------------------------------------------------------

TEST_F(WeComPolicy, NotRunningFailsAtOnceWithOneErrorAndNoEnumeration) {
    scene({{"wecom_running", false}});
    // Starts as the opposite of the expected result, so the check below fails if the call never
    // assigns it.
    bool ok = true;
    EXPECT_EQ(timed([&] { ok = find_and_activate_wechat_work(); }), 0);
    EXPECT_FALSE(ok);
    // No mark() was made, so this covers everything logged since SetUp: the error is the only
    // line.
    EXPECT_EQ(lines(), std::vector<std::string>{"error - 企业微信进程未运行"});
    EXPECT_EQ(hooked->enumerations, 0);
}

TEST_F(WeComPolicy, ProcessNameMustMatchExactlyIncludingCase) {
    struct Case { std::vector<std::string> names; bool running; };
    const std::vector<Case> cases = {
        {{"explorer.exe", "WXWork.exe"}, true},
        {{"wxwork.exe"}, false},
        {{"WXWORK.EXE"}, false},
        {{"WXWork.exe "}, false},
        {{"", "WXWork"}, false},
    };
    for (const auto& c : cases) {
        // The hook refers to this pass's case and is replaced in the next pass, before the next
        // check runs.
        hooked->processes = [&] { return c.names; };
        EXPECT_EQ(is_wechat_work_running(), c.running) << c.names.back();
    }
}

TEST_F(WeComPolicy, ActivatesTheMainWindowAndChecksTheForegroundHalfASecondLater) {
    for (const auto& title : {"企业微信", "WeChat Work", "WXWork"}) {
        for (bool focused : {true, false}) {
            scene({{"main_title", title}, {"main_focused", focused}});
            mark();
            const WindowHandle main = main_window();
            bool ok = false;
            // One attempt costs a single pause of 500 ms, between the activation and the
            // foreground check. A retry would add another second.
            EXPECT_EQ(timed([&] { ok = find_and_activate_wechat_work(); }), 500) << title;
            EXPECT_TRUE(ok) << title;
            EXPECT_EQ(sim.foreground_window(), main);
            // The whole log is compared, so an extra retry or warning fails the test even when the
            // window ends up in front.
            EXPECT_EQ(lines(), (std::vector<std::string>{
                                   "info - 尝试查找企业微信窗口 (尝试 1/5)",
                                   "info - 找到窗口: " + std::string(title) + " (句柄: " + std::to_string(main) + ")",
                                   "info - 成功激活企业微信窗口",
                                   "info - 验证成功: 企业微信窗口现在是前台窗口",
                               }));
        }
    }
}

TEST_F(WeComPolicy, AltIsTappedOnlyWhenAnotherWindowHasTheForeground) {
    std::vector<std::string> events;
    // Both lambdas search the current contents of events and look the main window up afresh, so
    // they serve both scenes. They must be called again after events is reassigned, as older
    // iterators are then invalid.
    const auto alt = [&] { return std::find(events.begin(), events.end(), "alt"); };
    const auto restore = [&] { return std::find(events.begin(), events.end(), "restore:" + std::to_string(main_window())); };

    // In the background: the tap comes first, to lift the foreground lock.
    scene({{"main_focused", false}});
    ASSERT_TRUE(find_and_activate_wechat_work());
    events = sim.state()["events"].get<std::vector<std::string>>();
    // The two presence checks come first, since the order of two positions means something only
    // when both were found.
    EXPECT_TRUE(alt() != events.end() && restore() != events.end() && alt() < restore());

    // Already in front: a lone Alt would open the client's keyboard menu.
    scene(json::object());
    ASSERT_TRUE(find_and_activate_wechat_work());
    events = sim.state()["events"].get<std::vector<std::string>>();
    EXPECT_TRUE(alt() == events.end());
    EXPECT_TRUE(restore() != events.end());
    EXPECT_FALSE(sim.state()["menu_mode"].get<bool>());
}

TEST_F(WeComPolicy, AnOpenMenuIsClosedBeforeTheActivationSucceeds) {
    struct Case {
        const char* exit;  // what ends the client's menu loop
        bool ok;
        long long virtual_ms;
        std::vector<std::string> after_check;  // lines after the foreground check
    };
    // The first 500 ms are the foreground check. Closing the menu adds nothing when the first
    // means works, 500 ms when Esc is needed, and 1000 ms before giving up: 500, 1000 and 1500 in
    // all.
    const std::vector<Case> cases = {
        {"any", true, 500, {"warning - ⚠️ 企业微信窗口处于菜单模式，正在退出菜单", "info - 已退出菜单模式"}},
        {"escape", true, 1000, {"warning - ⚠️ 企业微信窗口处于菜单模式，正在退出菜单", "info - 已退出菜单模式"}},
        {"never", false, 1500,
         {"warning - ⚠️ 企业微信窗口处于菜单模式，正在退出菜单",
          "error - ❌ 企业微信窗口无法退出菜单模式，为免按键落入菜单，取消本次操作"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit);
        scene({{"menu_mode", true}, {"menu_exit", c.exit}});
        mark();
        bool ok = false;
        const long long ms = timed([&] {
            if (c.ok) {
                ok = find_and_activate_wechat_work();
            } else {
                // A stuck menu throws instead of returning false, which ends the run within the
                // first attempt. The exact lines compared below confirm that no second attempt is
                // logged.
                EXPECT_THROW(find_and_activate_wechat_work(), platform::DesktopError);
            }
        });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(ms, c.virtual_ms);
        auto ls = lines();
        // Guards the index 3 and the offset 4 below: the four lines of a normal activation come
        // before any menu line.
        ASSERT_GE(ls.size(), 4u);
        EXPECT_EQ(ls[3], "info - 验证成功: 企业微信窗口现在是前台窗口");
        EXPECT_EQ(std::vector<std::string>(ls.begin() + 4, ls.end()), c.after_check);
        EXPECT_EQ(sim.state()["menu_mode"].get<bool>(), !c.ok);
        // Only Esc was typed, and only once WM_CANCELMODE had not done it.
        const auto events = sim.state()["events"].get<std::vector<std::string>>();
        const bool escape_typed = std::any_of(events.begin(), events.end(), [](const std::string& e) {
            return e.find("escape") != std::string::npos;
        });
        // Esc is expected for "escape" and "never", but not for "any".
        EXPECT_EQ(escape_typed, std::string(c.exit) != "any");
    }
}

TEST_F(WeComPolicy, AClientThatDoesNotAnswerFailsEveryAttemptWithoutAnyCallQueuedForIt) {
    scene({{"hung", true}});
    bool ok = true;
    // Five times the 0.5 s allowed for an answer and the 1 s retry pause.
    EXPECT_EQ(timed([&] { ok = find_and_activate_wechat_work(); }), 7500);
    EXPECT_FALSE(ok);
    // The error is logged once per attempt, and the closing line that gives up comes on top, once.
    EXPECT_EQ(count("error - 激活窗口时出错: 企业微信窗口无响应 (500 毫秒内未应答)"), 5u);
    EXPECT_EQ(count("error - 经过 5 次尝试后仍未能激活企业微信窗口"), 1u);
    EXPECT_EQ(count("info - 成功激活企业微信窗口"), 0u);
    const auto state = sim.state();
    // With no events the loop below would pass without checking anything.
    ASSERT_FALSE(state["events"].empty());
    for (const auto& e : state["events"]) {
        const std::string ev = e.get<std::string>();
        EXPECT_TRUE(ev.rfind("no-answer:", 0) == 0) << ev;  // no Alt, no restore, no foreground change
    }
}

TEST_F(WeComPolicy, OfTwoMainWindowsTheLastEnumeratedIsActivated) {
    const WindowHandle first = main_window();
    const WindowHandle second = sim.add_window("WeWorkWindow", "企业微信", true, true);  // opens on top
    const auto order = find_wechat_work_window();
    // Windows are listed top first, so the newer one leads and the older one comes last. The
    // activation takes the last entry, which brings the older window in front of the newer.
    ASSERT_EQ(order, (std::vector<WindowHandle>{second, first}));
    EXPECT_TRUE(find_and_activate_wechat_work());
    EXPECT_EQ(sim.foreground_window(), first);
    EXPECT_EQ(count("info - 找到窗口: 企业微信 (句柄: " + std::to_string(first) + ")"), 1u);
}

TEST_F(WeComPolicy, LookalikeWindowsAreIgnored) {
    struct Case { std::string cls, title; bool visible; };
    const std::vector<Case> cases = {
        {"Qt5QWindowIcon", "企业微信", true},          // right title, other class
        {"WeWorkWindow", "企业微信 ", true},           // trailing blank
        {"WeWorkWindow", "", true},                   // empty title
        {"WeWorkWindow", "微信", true},                // other title
        {"weworkwindow", "企业微信", true},            // class differs in case
        {"WeWorkWindow", "企业微信", false},           // hidden
    };
    for (const auto& c : cases) {
        // With the regular main window removed, anything found must be the look-alike.
        scene({{"main_window", false}});
        sim.add_window(c.cls, c.title, c.visible);
        EXPECT_TRUE(find_wechat_work_window().empty()) << c.cls << " / '" << c.title << "'";
    }
}

// A client closed to its tray keeps running with its one main window hidden:
// that window is shown and activated. A hidden window that is not the
// client's, or two hidden ones (which of them?), is left alone as before:
// five attempts, then the final ERROR.
TEST_F(WeComPolicy, AHiddenMainWindowOfTheClientIsShownOthersAreNot) {
    struct Case {
        const char* name;
        // The number of entries is also the number of hidden windows opened for the case.
        std::vector<std::string> hidden_owners;  // processes of the hidden main windows
        bool shown;
    } cases[] = {
        {"the client's one hidden main window", {"WXWork.exe"}, true},
        {"a hidden look-alike of another program", {"Other.exe"}, false},
        {"two hidden main windows of the client", {"WXWork.exe", "WXWork.exe"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scene({{"main_window", false}});
        std::vector<WindowHandle> hidden;
        for (const auto& owner : c.hidden_owners)
            hidden.push_back(sim.add_window("WeWorkWindow", "企业微信", false, owner == "WXWork.exe", owner));
        mark();
        // The counter runs on across the cases, so it is cleared for the count of 10 below.
        hooked->enumerations = 0;
        bool ok = !c.shown;
        const long long ms = timed([&] { ok = find_and_activate_wechat_work(); });
        EXPECT_EQ(ok, c.shown);
        if (c.shown) {
            // Showing the hidden window adds no pause to the usual 500 ms.
            EXPECT_EQ(ms, 500);
            EXPECT_EQ(sim.foreground_window(), hidden.front());
            EXPECT_EQ(lines(), (std::vector<std::string>{
                                   "info - 尝试查找企业微信窗口 (尝试 1/5)",
                                   "info - 企业微信窗口已隐藏到托盘，正在显示窗口 (句柄: " +
                                       std::to_string(hidden.front()) + ")",
                                   "info - 找到窗口: 企业微信 (句柄: " + std::to_string(hidden.front()) + ")",
                                   "info - 成功激活企业微信窗口",
                                   "info - 验证成功: 企业微信窗口现在是前台窗口",
                               }));
        } else {
            // Nothing is activated, so there is no foreground check to wait for: five retry pauses
            // of 1000 ms, the one after the last attempt included.
            EXPECT_EQ(ms, 5000);
            EXPECT_EQ(count("warning - 未找到企业微信窗口，等待后重试"), 5u);
            EXPECT_EQ(count_level("error"), 1u);
            EXPECT_EQ(count("error - 经过 5 次尝试后仍未能激活企业微信窗口"), 1u);
            // Five attempts with two enumerations each: one for visible windows, one for hidden
            // ones.
            EXPECT_EQ(hooked->enumerations, 10) << "each attempt also looks for a hidden one";
            for (const auto& w : sim.state()["windows"]) EXPECT_FALSE(w["title"] == "企业微信" && w["visible"] == true);
        }
    }
}

TEST_F(WeComPolicy, MinimisedMainWindowQualifiesAndIsRestored) {
    scene({{"main_window", false}});
    const auto opened = sim.api("POST", "windows", {{"class", "WeWorkWindow"}, {"title", "企业微信"},
                                                     {"wecom_main", true}, {"minimized", true}});
    const WindowHandle minimised = opened.body["handles"][0].get<WindowHandle>();
    EXPECT_TRUE(find_and_activate_wechat_work());
    EXPECT_EQ(sim.foreground_window(), minimised);
    const auto state = sim.state();
    for (const auto& win : state["windows"])
        if (win["handle"].get<WindowHandle>() == minimised) {
            EXPECT_FALSE(win["minimized"].get<bool>());
        }
}

TEST_F(WeComPolicy, ForegroundCheckFailingEveryTimeGivesFiveWarningsThenFalse) {
    // The main window must start in the background; already in front, it would pass the check
    // despite the lock.
    scene({{"foreground_locked", true}, {"main_focused", false}});
    bool ok = true;
    // Each attempt pauses 500 ms before the check and 1000 ms after it fails: 5 × 1500 = 7500.
    EXPECT_EQ(timed([&] { ok = find_and_activate_wechat_work(); }), 7500);
    EXPECT_FALSE(ok);
    EXPECT_EQ(count("warning - 验证失败: 企业微信窗口未能成为前台窗口"), 5u);
    // This line is logged before the foreground check, so it appears on every attempt although the
    // run as a whole fails.
    EXPECT_EQ(count("info - 成功激活企业微信窗口"), 5u);
    EXPECT_EQ(count_level("error"), 1u);
    EXPECT_EQ(count("error - 经过 5 次尝试后仍未能激活企业微信窗口"), 1u);
}

TEST_F(WeComPolicy, ActivationOfAWindowThatIsGoneLogsOneErrorAndYieldsFalse) {
    const WindowHandle gone = sim.add_window("WeWorkWindow", "企业微信", true, true);
    // Resetting the scene removes the window, while its handle stays in the test as a stale value.
    sim.reset_scene(json::object());
    // The failure is logged and turned into false; it does not reach the caller as an exception.
    EXPECT_FALSE(activate_window(gone));
    EXPECT_EQ(lines(), std::vector<std::string>{"error - 激活窗口时出错: invalid window handle " + std::to_string(gone)});
}

// --- sweeper -------------------------------------------------------------

TEST_F(WeComPolicy, SweeperWithNothingToCloseIsSilentAndImmediate) {
    // The failure class stands here as a title. The sweeper matches on the class, so this window
    // does not count.
    sim.add_window("WeWorkWindow", "WXworkWindow - 企业微信", true);
    EXPECT_EQ(timed([] { close_wechat_work_windows(); }), 0);
    EXPECT_TRUE(lines().empty());
}

TEST_F(WeComPolicy, SweeperClosesVisibleFailureWindowsOnly) {
    const WindowHandle main = main_window();
    const WindowHandle hidden = sim.add_window(FAILURE_WINDOW_CLASS.data(), "", false);
    const WindowHandle decoy = sim.add_window("Chrome_WidgetWin_1", "WXworkWindow - 企业微信", true);
    const WindowHandle lower = sim.add_window("WXWorkWindow - 企业微信", "", true);  // upper-case W
    std::vector<WindowHandle> targets;
    for (int i = 0; i < 3; ++i) targets.push_back(sim.add_window(FAILURE_WINDOW_CLASS.data(), "失败", true));

    // Each posted close is followed by a 500 ms pause, the last included: 3 × 500 = 1500. The
    // hidden window and the two look-alikes add none.
    EXPECT_EQ(timed([] { close_wechat_work_windows(); }), 1500);
    // Enumeration order is top first: the last opened is closed first.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "info - 找到 3 个目标窗口，正在尝试关闭...",
                           "info - 已向窗口 [" + std::to_string(targets[2]) + "] 发送关闭请求",
                           "info - 已向窗口 [" + std::to_string(targets[1]) + "] 发送关闭请求",
                           "info - 已向窗口 [" + std::to_string(targets[0]) + "] 发送关闭请求",
                       }));
    std::vector<WindowHandle> left;
    for (const auto& w : sim.enum_windows()) left.push_back(w.handle);
    for (const auto h : {main, hidden, decoy, lower})
        EXPECT_NE(std::find(left.begin(), left.end(), h), left.end()) << h;
    for (const auto h : targets) EXPECT_EQ(std::find(left.begin(), left.end(), h), left.end()) << h;
}

TEST_F(WeComPolicy, SweeperLogsAWindowThatDiedBeforeItsPostAndGoesOnAtOnce) {
    const WindowHandle a = sim.add_window(FAILURE_WINDOW_CLASS.data(), "", true);
    const WindowHandle b = sim.add_window(FAILURE_WINDOW_CLASS.data(), "", true);
    // b (on top, first in order) is destroyed right after the enumeration.
    hooked->after_enum = [&](std::vector<platform::WindowInfo>&) { sim.post_close(b); };
    // Only the successful close of a is followed by a pause; the failed one for b adds nothing.
    EXPECT_EQ(timed([] { close_wechat_work_windows(); }), 500);
    const auto ls = lines();
    ASSERT_EQ(ls.size(), 3u);
    // The count comes from the list, so it still includes b.
    EXPECT_EQ(ls[0], "info - 找到 2 个目标窗口，正在尝试关闭...");
    // A window that is already gone is logged as info, not as an error. The reason after the colon
    // is left out of the comparison.
    EXPECT_EQ(ls[1].rfind("info - 关闭窗口 [" + std::to_string(b) + "] 失败: ", 0), 0u) << ls[1];
    EXPECT_EQ(ls[2], "info - 已向窗口 [" + std::to_string(a) + "] 发送关闭请求");
}

}  // namespace
}  // namespace qp::wecom
