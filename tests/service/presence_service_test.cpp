// Desktop presence through the real binary on the simulated desktop: the
// execution state, the console mode, the start-up pop-up and the tray icon
// with both of its menu entries and both ways of stopping it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/serviceProcess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qp::test::ServiceOptions;
using qp::test::ServiceProcess;

namespace {

constexpr std::uint32_t CLEAR = 0x80000000u;
constexpr std::uint32_t PREVENT = 0x80000003u;
const char* const kPicture = "_multimodal_image_45973200U4712506e2b1.jpg";

nlohmann::json presence(const ServiceProcess& s) { return s.get("/sim/presence").json(); }

// Polls until the tray icon's state is `state`; returns the icon's record.
nlohmann::json wait_for_tray(const ServiceProcess& s, const std::string& state, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    nlohmann::json tray;
    do {
        const auto trays = presence(s)["trays"];
        if (!trays.empty()) {
            tray = trays.back();
            if (tray["state"] == state) return tray;
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return tray;
}

nlohmann::json info_boxes(const ServiceProcess& s) {
    nlohmann::json out = nlohmann::json::array();
    const auto state = s.get("/sim/state").json();
    for (const auto& b : state["boxes"])
        if (b["kind"] == "info") out.push_back(b);
    return out;
}

bool wait_for_info_box(const ServiceProcess& s, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (!info_boxes(s).empty()) return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The journal the simulated presence writes, readable after the process ended.
struct Journal {
    fs::path path = fs::temp_directory_path() / ("qp_presence_journal_" + std::to_string(::getpid()) + "_" +
                                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    ~Journal() {
        std::error_code ec;
        fs::remove(path, ec);
    }
    std::string scene(const std::string& extra = "") const {
        nlohmann::json j = extra.empty() ? nlohmann::json::object() : nlohmann::json::parse(extra);
        j["presence_journal"] = path.string();
        return j.dump();
    }
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
        return out;
    }
    // The execution-state flags in call order.
    std::vector<std::uint32_t> flags() const {
        std::vector<std::uint32_t> out;
        for (const auto& e : events())
            if (e.value("call", "") == "SetThreadExecutionState") out.push_back(e["flags"].get<std::uint32_t>());
        return out;
    }
    // Index of the first event matching `key`=`value`, or -1.
    int index_of(const std::string& key, const std::string& value) const {
        const auto ev = events();
        for (std::size_t i = 0; i < ev.size(); ++i)
            if (ev[i].value(key, "") == value) return static_cast<int>(i);
        return -1;
    }
};

// A copy of the binary's folder whose tray picture is missing or damaged.
struct ResourceFolder {
    fs::path dir;
    explicit ResourceFolder(const std::string& picture_bytes, bool with_picture) {
        const fs::path bin(QUILLPOST_BIN);
        dir = fs::temp_directory_path() / ("qp_presence_res_" + std::to_string(::getpid()) + "_" +
                                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir / "static");
        fs::copy_file(bin, dir / bin.filename());
        fs::copy(bin.parent_path() / "templates", dir / "templates", fs::copy_options::recursive);
        if (with_picture) std::ofstream(dir / "static" / kPicture, std::ios::binary) << picture_bytes;
    }
    ~ResourceFolder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string binary() const { return (dir / fs::path(QUILLPOST_BIN).filename()).string(); }
};

bool log_has(const ServiceProcess& s, const std::string& needle) {
    return s.log_text().find(needle) != std::string::npos;
}

}  // namespace

TEST(Presence, StartKeepsTheMachineAwakeAndShowsTheTrayIcon) {
    ServiceProcess s;
    const auto tray = wait_for_tray(s, "running");
    EXPECT_EQ(tray["identifier"], "my_app");
    EXPECT_EQ(tray["title"], "应用鹊邮");
    EXPECT_EQ(tray["menu"], nlohmann::json::parse(R"(["打开网页界面", "退出"])"));
    ASSERT_TRUE(tray["picture"].is_object()) << tray.dump();
    EXPECT_EQ(tray["picture"]["width"], 64);
    EXPECT_EQ(tray["picture"]["height"], 64);

    const auto p = presence(s);
    // Creation clears once, start asks for system and display once.
    EXPECT_EQ(p["execution_state_calls"], nlohmann::json::array({CLEAR, PREVENT}));
    EXPECT_TRUE(p["keeps_awake"].get<bool>());
    // The simulated console starts in the usual 0x1F7: quick edit and insert
    // cleared, extended flags set, every other bit kept.
    EXPECT_EQ(p["console"]["writes"], nlohmann::json::array({0x197}));

    const std::string log = s.log_text();
    const auto console_line = log.find("logConfig - INFO - 控制台快速编辑模式已禁用");
    ASSERT_NE(console_line, std::string::npos);
    EXPECT_LT(console_line, log.find("INFO - setup_console快速编辑模式已禁用"));
}

TEST(Presence, ConsoleModeBitsAndWarnings) {
    struct Case {
        const char* name;
        const char* scene;
        std::vector<std::uint32_t> writes;
        const char* line;
    };
    const Case cases[] = {
        {"only the three bits change", R"({"console_mode": 7})", {0x87}, "INFO - 控制台快速编辑模式已禁用"},
        {"already set bits stay set", R"({"console_mode": 65535})", {0xFF9F}, "INFO - 控制台快速编辑模式已禁用"},
        {"no console attached", R"({"console": false})", {}, "WARNING - 无法获取控制台模式"},
        {"console calls fail", R"({"console": "error"})", {},
         "WARNING - 禁用控制台快速编辑模式失败: simulated console failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceOptions opts;
        opts.env["QUILLPOST_SIM_SCENE"] = c.scene;
        opts.args = {"--updated"};
        ServiceProcess s(opts);
        EXPECT_EQ(s.get("/health").status, 200) << "start-up goes on";
        EXPECT_TRUE(log_has(s, c.line)) << s.log_text();
        EXPECT_TRUE(log_has(s, "INFO - setup_console快速编辑模式已禁用"));
        const auto console = presence(s)["console"];
        if (c.writes.empty()) {
            EXPECT_FALSE(log_has(s, "INFO - 控制台快速编辑模式已禁用"));
        } else {
            EXPECT_EQ(console["writes"], nlohmann::json(c.writes));
        }
    }
}

TEST(Presence, PopUpAboutTwoSecondsAfterStart) {
    ServiceOptions opts;
    opts.fast_sleep = false;  // this one measures the real delay
    const auto t0 = std::chrono::steady_clock::now();
    ServiceProcess s(opts);
    // Serving already, and the pop-up still waits.
    const auto serving = std::chrono::steady_clock::now() - t0;
    if (serving < 1500ms) {
        EXPECT_TRUE(info_boxes(s).empty());
    }
    ASSERT_TRUE(wait_for_info_box(s, 10s));
    const auto shown = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(shown, 2000ms);
    EXPECT_LT(shown, 6000ms);
    const auto boxes = info_boxes(s);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["title"], "程序启动成功");
    EXPECT_EQ(boxes[0]["text"], "程序已成功启动！");
    EXPECT_EQ(s.get("/health").status, 200);
}

TEST(Presence, UpdatedFlagSkipsThePopUp) {
    ServiceOptions opts;
    opts.args = {"--updated"};
    ServiceProcess s(opts);
    ASSERT_TRUE(s.wait_for_log("INFO - 程序检测到更新标记 (--updated)，跳过启动成功弹窗"));
    EXPECT_TRUE(info_boxes(s).empty());
    // Without the flag the same fast start shows it.
    ServiceProcess plain;
    EXPECT_TRUE(wait_for_info_box(plain, 10s));
    EXPECT_FALSE(log_has(plain, "跳过启动成功弹窗"));
}

TEST(Presence, QuitEntryEndsAtOnceWithoutCleanUp) {
    Journal journal;
    ServiceOptions opts;
    opts.env["QUILLPOST_SIM_SCENE"] = journal.scene();
    ServiceProcess s(opts);
    ASSERT_EQ(wait_for_tray(s, "running")["state"], "running");
    try {
        s.post_json("/sim/tray", R"({"entry": "退出"})");
    } catch (const std::exception&) {
        // the process may end before it answers
    }
    EXPECT_EQ(s.wait_exit(10s), 0);
    const std::string log = s.log_text();
    EXPECT_EQ(log.find("资源清理完成"), std::string::npos);
    EXPECT_EQ(log.find("开始清理资源"), std::string::npos);
    EXPECT_NE(log.find("程序正式启动"), std::string::npos) << "the log is flushed, not lost";
    // The icon was stopped after the click; the preventer was not.
    const int click = journal.index_of("tray", "click");
    const int stop = journal.index_of("tray", "stop");
    ASSERT_GE(click, 0);
    EXPECT_GT(stop, click);
    EXPECT_EQ(journal.flags(), (std::vector<std::uint32_t>{CLEAR, PREVENT}));
}

TEST(Presence, SignalStopsTheTrayIconAndThePreventer) {
    Journal journal;
    ServiceOptions opts;
    opts.env["QUILLPOST_SIM_SCENE"] = journal.scene();
    ServiceProcess s(opts);
    ASSERT_EQ(wait_for_tray(s, "running")["state"], "running");
    EXPECT_EQ(s.signal_and_wait(SIGINT), 0);
    EXPECT_GE(journal.index_of("tray", "stop"), 0);
    EXPECT_EQ(journal.flags(), (std::vector<std::uint32_t>{CLEAR, PREVENT, CLEAR}));
    const char* in_order[] = {"INFO - 接收到信号 2，开始清理资源...", "INFO - 开始清理资源...",
                              "INFO - 托盘图标已停止并清理", "INFO - 防止休眠程序已停止", "INFO - 资源清理完成",
                              "INFO - 程序结束，开始清理资源"};
    const std::string log = s.log_text();
    std::size_t at = 0;
    for (const char* line : in_order) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
}

TEST(Presence, OpenWebInterfaceOpensTheConfiguredPort) {
    ServiceOptions opts;
    opts.args = {"--updated"};
    ServiceProcess s(opts);
    ASSERT_EQ(wait_for_tray(s, "running")["state"], "running");
    EXPECT_EQ(s.post_json("/sim/tray", R"({"entry": "打开网页界面"})").status, 202);
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (presence(s)["opened_urls"].empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(presence(s)["opened_urls"], nlohmann::json::array({url}));
    // Nothing else: the icon keeps running, the service keeps serving.
    EXPECT_EQ(wait_for_tray(s, "running")["state"], "running");
    EXPECT_EQ(s.get("/health").status, 200);
    // A menu the icon does not have, and a missing entry, are refused.
    EXPECT_EQ(s.post_json("/sim/tray", R"({"entry": "关于"})").status, 404);
    EXPECT_EQ(s.post_json("/sim/tray", R"({})").status, 400);
}

TEST(Presence, UnreadableTrayPictureLeavesTheServiceWithoutIcon) {
    struct Case {
        const char* name;
        bool with_picture;
        std::string bytes;
    };
    const Case cases[] = {
        {"picture missing", false, ""},
        {"picture damaged", true, std::string("\xFF\xD8\xFF\xE0 not really a jpeg", 24)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceFolder folder(c.bytes, c.with_picture);
        Journal journal;
        ServiceOptions opts;
        opts.binary = folder.binary();
        opts.args = {"--updated"};
        opts.env["QUILLPOST_SIM_SCENE"] = journal.scene();
        ServiceProcess s(opts);
        // The icon object exists (and is held for the clean-up) but never shows.
        const auto tray = wait_for_tray(s, "created", 5s);
        ASSERT_EQ(tray["state"], "created") << tray.dump();
        EXPECT_TRUE(tray["picture"].is_null());
        EXPECT_EQ(s.post_json("/sim/tray", R"({"entry": "退出"})").status, 409);
        EXPECT_EQ(s.get("/health").status, 200);
        EXPECT_TRUE(presence(s)["keeps_awake"].get<bool>());
        EXPECT_EQ(s.signal_and_wait(SIGINT), 0);
        EXPECT_LT(journal.index_of("tray", "run"), 0);
        EXPECT_GE(journal.index_of("tray", "stop"), 0) << "the clean-up still stops it";
        EXPECT_TRUE(log_has(s, "INFO - 托盘图标已停止并清理"));
    }
}
