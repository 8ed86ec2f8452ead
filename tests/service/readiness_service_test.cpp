// /health and /ready through the real binary on the simulated desktop: the
// client's state in every scene the desktop can show, the probe's pace (one
// look a second, nothing typed or activated), a desktop held too long.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "support/serviceProcess.h"

namespace qp::test {
namespace {
using nlohmann::json;
using Clock = std::chrono::steady_clock;

void set_scene(const ServiceProcess& s, const json& scene) {
    ASSERT_EQ(s.post_json("/sim/scene", scene.dump()).status, 200);
}

// /ready until its state is `state` (the last look may be up to a second
// old), with its status `status` and the members of `facts` when given.
HttpAnswer ready_once_state_is(const ServiceProcess& s, const std::string& state, int status = 0,
                               const json& facts = json::object()) {
    HttpAnswer a;
    wait_until([&] {
        a = s.get("/ready");
        if (a.status == 0 || (status != 0 && a.status != status)) return false;
        const json j = a.json();
        if (j.value("state", "") != state) return false;
        for (const auto& [k, v] : facts.items())
            if (j[k] != v) return false;
        return true;
    }, std::chrono::seconds(5));
    return a;
}

std::size_t events_starting(const json& state, const std::string& prefix) {
    const auto& ev = state.at("events");
    return static_cast<std::size_t>(std::count_if(ev.begin(), ev.end(), [&](const json& e) {
        return e.get<std::string>().rfind(prefix, 0) == 0;
    }));
}

TEST(Readiness, HealthAndReadyTellTheClientsStateInEveryScene) {
    ServiceProcess s({.env = {{"QUILLPOST_CLIENT_LOOK_MS", "100"}}});
    struct Case {
        const char* name;
        json scene;
        const char* state;
        int ready_status;
        json facts;  // process, window, hung, locked, secureDesktop
    };
    const auto facts = [](bool process, bool window, bool hung, bool locked, bool secure) {
        return json{{"process", process}, {"window", window}, {"hung", hung}, {"locked", locked}, {"secureDesktop", secure}};
    };
    const std::vector<Case> cases = {
        {"running, main window in front", json::object(), "ready", 200, facts(true, true, false, false, false)},
        {"main window behind others", {{"main_focused", false}}, "ready", 200, facts(true, true, false, false, false)},
        {"not running", {{"wecom_running", false}}, "not_running", 503, facts(false, false, false, false, false)},
        // Closed to its tray: a send shows it first, so one could go now.
        {"in its tray", {{"main_visible", false}}, "hidden", 200, facts(true, false, false, false, false)},
        {"running without a main window", {{"main_window", false}}, "hidden", 503, facts(true, false, false, false, false)},
        {"not answering", {{"hung", true}}, "hung", 503, facts(true, true, true, false, false)},
        {"in its tray and not answering", {{"main_visible", false}, {"hung", true}}, "hung", 503,
         facts(true, false, true, false, false)},
        {"session locked", {{"session_locked", true}}, "locked", 503, facts(true, true, false, true, false)},
        {"lock screen's desktop", {{"input_desktop", "Winlogon"}, {"session_locked", nullptr}}, "locked", 503,
         facts(true, true, false, true, false)},
        {"input desktop out of reach", {{"input_desktop", nullptr}}, "locked", 503, facts(true, true, false, true, false)},
        {"elevation prompt", {{"input_desktop", "Winlogon"}, {"elevation_prompt", true}}, "secure_desktop", 503,
         facts(true, true, false, false, true)},
        {"screen saver", {{"input_desktop", "Screen-saver"}}, "secure_desktop", 503, facts(true, true, false, false, true)},
        {"locked and not running", {{"wecom_running", false}, {"session_locked", true}}, "not_running", 503,
         facts(false, false, false, true, false)},
    };
    const std::regex time_text(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (const auto& c : cases) {
        set_scene(s, c.scene);
        const auto ready = ready_once_state_is(s, c.state, c.ready_status, c.facts);
        ASSERT_EQ(ready.status, c.ready_status) << c.name << ": " << ready.body;
        json client = ready.json();
        for (const auto& [k, v] : c.facts.items()) EXPECT_EQ(client[k], v) << c.name << ": " << k;
        EXPECT_TRUE(client["lastSentAt"].is_null()) << c.name;
        EXPECT_EQ(client["queue"], 0) << c.name;
        EXPECT_EQ(client.size(), 8u) << c.name << ": " << client;

        // /health stays 200 with its members and carries the same object.
        const auto h = s.get("/health");
        ASSERT_EQ(h.status, 200) << c.name;
        const json health = h.json();
        EXPECT_EQ(health["status"], "healthy");
        EXPECT_EQ(health["message"], "服务运行正常");
        EXPECT_TRUE(std::regex_match(health["start_time"].get<std::string>(), time_text));
        EXPECT_TRUE(health["uptime"].is_string());
        EXPECT_EQ(health["client"], client) << c.name;
    }

    // A successful send sets lastSentAt; a refused one does not move it.
    set_scene(s, json::object());
    ready_once_state_is(s, "ready");
    ASSERT_EQ(s.post_json("/press", R"({"key": "sendText", "text": "就绪"})").status, 200);
    std::string sent_at;
    ASSERT_TRUE(wait_until([&] {
        const auto c = s.get("/ready").json();
        if (!c["lastSentAt"].is_string()) return false;
        sent_at = c["lastSentAt"];
        return true;
    }, std::chrono::seconds(5)));
    EXPECT_TRUE(std::regex_match(sent_at, time_text)) << sent_at;
    set_scene(s, {{"wecom_running", false}});
    EXPECT_EQ(s.post_json("/press", R"({"key": "sendText", "text": "x"})").status, 400);
    const auto after = ready_once_state_is(s, "not_running");
    EXPECT_EQ(after.json()["lastSentAt"], sent_at);
}

// Many callers cost one look at the windows a second, and a look types
// nothing, activates nothing and does not show a client closed to its tray.
TEST(Readiness, OneLookASecondAndNothingTouched) {
    ServiceProcess s;
    for (const json& scene : {json{{"hung", true}}, json{{"main_visible", false}, {"main_focused", false}}}) {
        set_scene(s, scene);
        const json before = s.get("/sim/state").json();
        const auto t0 = Clock::now();
        std::vector<std::future<int>> callers;
        for (int i = 0; i < 40; ++i) {
            callers.push_back(std::async(std::launch::async, [&, i] {
                std::this_thread::sleep_for(std::chrono::milliseconds(40 * i));
                return s.get(i % 2 ? "/health" : "/ready").status;
            }));
        }
        for (auto& f : callers) EXPECT_NE(f.get(), 0);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        const json state = s.get("/sim/state").json();
        EXPECT_EQ(state["foreground"], before["foreground"]) << scene;
        EXPECT_EQ(state["windows"], before["windows"]) << scene << ": nothing shown, nothing moved";
        EXPECT_EQ(state["clipboard"], before["clipboard"]) << scene;
        for (const char* touched : {"alt", "restore:", "show:", "foreground:", "clipboard:", "menu"})
            EXPECT_EQ(events_starting(state, touched), 0u) << scene << ": " << touched;
        if (scene.contains("hung")) {
            // Each look asks the hung window once.
            const auto looks = events_starting(state, "no-answer:");
            EXPECT_GE(looks, 1u);
            EXPECT_LE(looks, static_cast<std::size_t>(took) + 2) << took << " s";
        }
    }
}

// An action that holds the desktop longer than the busy limit (shortened
// here) makes the client busy; the send behind it is counted in the queue.
TEST(Readiness, ADesktopHeldTooLongIsBusy) {
    ServiceProcess s({.env = {{"QUILLPOST_BUSY_AFTER_MS", "300"}}});
    set_scene(s, {{"key_lag_ms", 700}});
    ready_once_state_is(s, "ready");
    auto first = std::async(std::launch::async, [&] { return s.post_json("/press", R"({"key": "sendText", "text": "慢"})"); });
    const auto busy = ready_once_state_is(s, "busy");
    ASSERT_EQ(busy.status, 503) << busy.body;
    auto second = std::async(std::launch::async, [&] { return s.post_json("/press", R"({"key": "sendText", "text": "后"})"); });
    EXPECT_TRUE(wait_until([&] { return s.get("/ready").json().value("queue", 0) >= 1; }, std::chrono::seconds(5)));
    const auto a1 = first.get(), a2 = second.get();
    EXPECT_EQ(a1.status, 200) << a1.body;
    EXPECT_EQ(a2.status, 200) << a2.body;
    const auto ready = ready_once_state_is(s, "ready");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.json()["queue"], 0);
    EXPECT_TRUE(ready.json()["lastSentAt"].is_string());
}

}  // namespace
}  // namespace qp::test
