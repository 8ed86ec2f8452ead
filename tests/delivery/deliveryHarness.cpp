/*
 * Drives one shared service process over HTTP and reads back what a send did. A test loads a scene
 * with reset, which also marks the current end of the log, then calls press and inspects the
 * results. The log queries look only at lines after that mark, while events, chat messages and
 * paused time are fetched fresh from the service's simulation on each call.
 */
#include "deliveryHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace qp::test {
namespace fs = std::filesystem;

ServiceProcess& DeliveryHarness::service() const {
    // Started on first use and kept until the test program ends, so tests share its state and need
    // reset between them.
    static ServiceProcess s;
    // The start-up update check and the first periodic cleanup log on threads
    // of their own; a test that reads the lines of its own send begins after
    // them, so their lines never land in the middle of it.
    static const bool settled = [] {
        s.wait_for_log("ERROR - 检查更新失败");
        s.wait_for_log("清理完成 | 清理");
        return true;
    }();
    (void)settled;
    return s;
}

DeliveryHarness& harness() {
    static DeliveryHarness h;
    return h;
}

void DeliveryHarness::reset(const nlohmann::json& scene) {
    const auto a = service().post_json("/sim/scene", scene.dump());
    if (a.status != 200) throw std::runtime_error("scene refused: " + a.body);
    // Taken after the scene is accepted, so lines logged before this point stay out of lines(). If
    // the scene is refused, the old mark remains.
    log_start_ = service().log_lines().size();
}

HttpAnswer DeliveryHarness::press(const nlohmann::json& request) {
    return service().post_json("/press", request.dump());
}

std::vector<LogLine> DeliveryHarness::lines() const {
    // "2026-12-14 09:30:01,042 - logConfig - INFO - message"; a message with
    // line breaks goes on over the following lines.
    static const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (\S+) - ([A-Z]+) - (.*)$)");
    const auto all = service().log_lines();
    std::vector<LogLine> out;
    bool ours = false;
    for (std::size_t i = log_start_; i < all.size(); ++i) {
        std::smatch m;
        if (std::regex_match(all[i], m, head)) {
            // A header from another logger clears the flag, so the continuation lines that follow
            // it are dropped and not glued to the last logConfig message.
            ours = m[1] == "logConfig";
            if (ours) out.push_back({m[2], m[3]});
        } else if (ours && !out.empty()) {
            out.back().message += "\n" + all[i];
        }
    }
    return out;
}

std::vector<std::string> DeliveryHarness::messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
        if (level.empty() || l.level == level) out.push_back(l.message);
    return out;
}

int DeliveryHarness::count(const std::string& message) const {
    const auto m = messages();
    // Only whole messages count, including the joined lines of a multi-line one; a part of a
    // message does not match.
    return static_cast<int>(std::count(m.begin(), m.end(), message));
}

std::vector<std::string> DeliveryHarness::events() const {
    const auto state = service().get("/sim/state").json();
    return state["events"].get<std::vector<std::string>>();
}

int DeliveryHarness::key_count(const std::string& key) const {
    const auto e = events();
    return static_cast<int>(std::count(e.begin(), e.end(), key));
}

nlohmann::json DeliveryHarness::chat_messages() const { return service().get("/sim/chat").json()["messages"]; }

long long DeliveryHarness::paused_ms() const {
    return service().get("/sim/clock").json()["paused_ms"].get<long long>();
}

std::vector<fs::path> DeliveryHarness::leftover_pictures() const {
    std::vector<fs::path> out;
    // Looks at the top level of the service's directory only, and the order of the entries is
    // unspecified.
    for (const auto& e : fs::directory_iterator(service().dir()))
        if (e.path().extension() == ".png") out.push_back(e.path());
    return out;
}

}  // namespace qp::test
