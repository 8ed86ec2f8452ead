// What the delivery tests share: one running service, the simulated scene,
// the log lines of one request, and the keys the simulated desktop saw.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/serviceProcess.h"

namespace qp::test {

struct LogLine {
    std::string level;
    std::string message;
};

class DeliveryHarness {
public:
    ServiceProcess& service() const;

    // A fresh simulated desktop (WeCom running and focused unless the scene
    // says otherwise); also marks where the next request's log lines start.
    void reset(const nlohmann::json& scene = nlohmann::json::object());
    // POST /press; returns the answer's JSON (status checked by the caller).
    HttpAnswer press(const nlohmann::json& request);

    // logConfig lines since the last reset.
    std::vector<LogLine> lines() const;
    std::vector<std::string> messages(const std::string& level = "") const;
    int count(const std::string& message) const;  // exact message matches

    // Key and clipboard events since the last reset ("ctrl+v", "enter", ...).
    std::vector<std::string> events() const;
    int key_count(const std::string& key) const;
    nlohmann::json chat_messages() const;  // [[part, ...], ...]
    long long paused_ms() const;           // the service's virtual clock
    // Files the picture sender may have left in the service's temp folder.
    std::vector<std::filesystem::path> leftover_pictures() const;

private:
    std::size_t log_start_ = 0;
};

DeliveryHarness& harness();

}  // namespace qp::test
