// The sleep preventer and the start-up pop-up against the simulated presence
// and desktop (the real backends of the Linux build, no mocks).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "logging/logConfig.h"
#include "platform/desktop.h"
#include "platform/presence.h"
#include "platform/sim/simDesktop.h"
#include "platform/sim/simPresence.h"
#include "platform/sleeper.h"
#include "service/desktopPresence.h"
#include "service/sleepPreventer.h"
#include "support/logCapture.h"

namespace fs = std::filesystem;
using qp::platform::sim::SimDesktop;
using qp::platform::sim::SimPresence;
using qp::service::SleepPreventer;

namespace {

constexpr std::uint32_t CLEAR = 0x80000000u;
constexpr std::uint32_t PREVENT = 0x80000003u;

SimPresence& fresh_presence(qp::platform::ScopedRuntime& runtime) {
    auto p = std::make_unique<SimPresence>();
    SimPresence& ref = *p;
    runtime.set(qp::platform::presence_slot(), std::move(p));
    return ref;
}

std::vector<std::uint32_t> calls(const SimPresence& p) {
    return p.state()["execution_state_calls"].get<std::vector<std::uint32_t>>();
}

struct PreventerCase {
    const char* name;
    std::string ops;  // s = start, t = stop, d = destroy
    std::vector<std::uint32_t> expected;  // after the creation's CLEAR
    bool awake_at_end;
};

}  // namespace

TEST(SleepPreventer, MakesExactlyTheExpectedExecutionStateCalls) {
    const PreventerCase cases[] = {
        {"created only", "", {}, false},
        {"start", "s", {PREVENT}, true},
        {"start twice makes one call", "ss", {PREVENT}, true},
        {"stop without start makes none", "t", {}, false},
        {"start then stop", "st", {PREVENT, CLEAR}, false},
        {"stop twice clears once", "stt", {PREVENT, CLEAR}, false},
        {"start again after stop", "sts", {PREVENT, CLEAR, PREVENT}, true},
        {"destruction stops a running preventer", "sd", {PREVENT, CLEAR}, false},
        {"destruction after stop makes no call", "std", {PREVENT, CLEAR}, false},
        {"destruction of an idle preventer makes no call", "d", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qp::platform::ScopedRuntime runtime;
        SimPresence& presence = fresh_presence(runtime);
        auto preventer = std::make_unique<SleepPreventer>();
        EXPECT_EQ(calls(presence), std::vector<std::uint32_t>{CLEAR}) << "creation clears once";
        for (char op : c.ops) {
            if (op == 's') preventer->start();
            if (op == 't') preventer->stop();
            if (op == 'd') preventer.reset();
        }
        std::vector<std::uint32_t> expected{CLEAR};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(calls(presence), expected);
        EXPECT_EQ(presence.state()["keeps_awake"].get<bool>(), c.awake_at_end);
        if (preventer) {
            EXPECT_EQ(preventer->preventing(), c.awake_at_end);
        }
    }
}

// The pop-up waits 2 s on the one sleeper (virtual time here), then shows the
// box, or logs the skip line when the process was started with --updated.
class DelayedPopup : public ::testing::Test {
protected:
    qp::platform::ScopedRuntime runtime_;
    void SetUp() override {
        static std::mt19937_64 rng{std::random_device{}()};
        dir_ = fs::temp_directory_path() / ("qp_popup_" + std::to_string(rng()));
        fs::create_directories(dir_);
        qp::logging::LogSetup setup;
        setup.exe_dir = dir_;
        setup.console = false;
        qp::logging::setup_logger(setup);
        auto d = std::make_unique<SimDesktop>();
        desktop_ = d.get();
        runtime_.set(qp::platform::desktop_slot(), std::move(d));
        qp::platform::set_fast_sleep(true);
    }
    void TearDown() override {
        qp::platform::set_fast_sleep(false);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string log_text() { return qp::test::log_file_text(); }
    nlohmann::ordered_json info_boxes() {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        const auto state = desktop_->state();
        for (const auto& b : state["boxes"])
            if (b["kind"] == "info") out.push_back(b);
        return out;
    }
    fs::path dir_;
    SimDesktop* desktop_ = nullptr;
};

TEST_F(DelayedPopup, ShowsTheSuccessBoxAfterTwoSeconds) {
    const auto before = qp::platform::paused_total();
    qp::service::delayed_popup({"--verbose", "--updated=no"});  // only the exact flag counts
    EXPECT_EQ(qp::platform::paused_total() - before, std::chrono::milliseconds(2000));
    const auto boxes = info_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["title"], "程序启动成功");
    EXPECT_EQ(boxes[0]["text"], "程序已成功启动！");
    EXPECT_EQ(log_text().find("跳过启动成功弹窗"), std::string::npos);
}

TEST_F(DelayedPopup, UpdatedFlagSkipsTheBoxWithOneInfoLine) {
    const auto before = qp::platform::paused_total();
    qp::service::delayed_popup({"--updated"});
    EXPECT_EQ(qp::platform::paused_total() - before, std::chrono::milliseconds(2000));
    EXPECT_TRUE(info_boxes().empty());
    const std::string log = log_text();
    EXPECT_NE(log.find("logConfig - INFO - 程序检测到更新标记 (--updated)，跳过启动成功弹窗"), std::string::npos) << log;
}
