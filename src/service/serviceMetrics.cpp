#include "service/serviceMetrics.h"

#include <chrono>

#include "delivery/sendFile.h"
#include "metrics/metrics.h"
#include "service/alerts.h"
#include "service/press.h"
#include "service/sendJournal.h"

namespace qp::service {
namespace {

using metrics::registry;

const char* const kSendActions[] = {"sendText", "sendImage", "sendFile", "sendMessage", "sendCustomizeMessage"};
const char* const kSendOutcomes[] = {"sent", "partial", "failed", "expired", "interrupted"};

double unix_seconds(std::int64_t ms) { return static_cast<double>(ms) / 1000.0; }

// The error code of a send that did not go whole: the answer's `code`, else
// the first failed item's, else what its state or status says.
std::string error_code_of(const journal::StoredSend& s, const std::string& answer_body) {
    const auto body = nlohmann::json::parse(answer_body, nullptr, false);
    if (body.is_object()) {
        if (const auto c = body.find("code"); c != body.end() && c->is_string()) return c->get<std::string>();
        if (const auto f = body.find("failed"); f != body.end() && f->is_array())
            for (const auto& item : *f)
                if (item.is_object() && item.contains("code") && item["code"].is_string())
                    return item["code"].get<std::string>();
    }
    if (s.state == "expired" || s.state == "interrupted" || s.state == "partial") return s.state;
    return "http_" + std::to_string(s.answer_status.value_or(0));
}

}  // namespace

void declare_service_metrics() {
    auto& r = registry();
    r.gauge_reading("quillpost_info", "The running version (always 1).", {"version"},
                    [] { return metrics::GaugeReading{{{CURRENT_VERSION}, 1}}; });
    r.gauge_reading("quillpost_uptime_seconds", "Seconds since the service started.", {}, [] {
        const auto up = std::chrono::steady_clock::now() - start_steady_time();
        return metrics::GaugeReading{{{}, std::chrono::duration<double>(up).count()}};
    });
    r.counter("quillpost_sends_total", "Sends that ended, by action and outcome (the journal's state).",
              {"action", "outcome"});
    for (const char* a : kSendActions)
        for (const char* o : kSendOutcomes) r.touch("quillpost_sends_total", {a, o});
    r.counter("quillpost_send_errors_total",
              "Sends that did not go whole, by action and error code (the answer's code).", {"action", "code"});
    r.histogram("quillpost_send_duration_seconds", "From a send's first key to its end, by action.", {"action"},
                {0.25, 0.5, 1, 2, 5, 10, 20, 30, 60, 120});
    r.gauge("quillpost_last_successful_send_timestamp_seconds",
            "Unix time of the last send that went (sent or partial); 0 before the first.");
    r.gauge_reading("quillpost_queued_sends", "Sends accepted and not ended, by mode.", {"mode"}, [] {
        const auto& j = send_journal();
        return metrics::GaugeReading{{{"sync"}, static_cast<double>(j.waiting_sync())},
                                     {{"async"}, static_cast<double>(j.queued_async())}};
    });
    r.gauge("quillpost_client_state", "The client's state (1 for the current one): ready, not_running, hidden, "
            "hung, locked, secure_desktop, busy.", {"state"});
    for (const ClientState st : ALL_CLIENT_STATES)
        r.set("quillpost_client_state", {std::string(client_state_name(st))}, st == ClientState::not_running);
    r.gauge("quillpost_client_can_send", "1 when a send could go to the client now (what /ready answers 200 for).");
    r.counter("quillpost_captures_total",
              "Captured URLs by outcome: captured, failed, or refused (a request refused whole).", {"outcome"});
    for (const char* o : {"captured", "failed", "refused"}) r.touch("quillpost_captures_total", {o});
    r.histogram("quillpost_capture_duration_seconds", "How long a capture request took.", {},
                {0.5, 1, 2, 5, 10, 20, 30, 60, 120, 180});
    r.counter("quillpost_consent_questions_total",
              "Consent boxes shown to the user, by answer: allowed, denied, unanswered.", {"answer"});
    for (const char* a : {"allowed", "denied", "unanswered"}) r.touch("quillpost_consent_questions_total", {a});
    r.counter("quillpost_downloads_total", "Downloads of caller-named URLs, by outcome: ok, failed.", {"outcome"});
    for (const char* o : {"ok", "failed"}) r.touch("quillpost_downloads_total", {o});
    r.counter("quillpost_download_bytes_total", "Bytes received by downloads, failed ones included.");
    delivery::set_download_observer([](bool ok, std::uint64_t bytes) {
        registry().add("quillpost_downloads_total", {ok ? "ok" : "failed"});
        registry().add("quillpost_download_bytes_total", {}, static_cast<double>(bytes));
    });
}

void report_send_end(const journal::StoredSend& s, const std::string& answer_body) {
    auto& r = registry();
    r.add("quillpost_sends_total", {s.action, s.state});
    const bool went = s.state == "sent" || s.state == "partial";
    const std::string code = s.state == "sent" ? std::string() : error_code_of(s, answer_body);
    if (s.state != "sent") r.add("quillpost_send_errors_total", {s.action, code});
    // A send the last run left half done says nothing about the client now.
    if (Alerts* a = alerts(); a && s.state != "interrupted") a->send_ended(went, went ? std::string() : code);
    if (s.started_ms && s.ended_ms)
        r.observe("quillpost_send_duration_seconds", {s.action}, unix_seconds(*s.ended_ms - *s.started_ms));
    if ((s.state == "sent" || s.state == "partial") && s.ended_ms)
        r.set("quillpost_last_successful_send_timestamp_seconds", {}, unix_seconds(*s.ended_ms));
}

void count_capture(const nlohmann::ordered_json& answer, double seconds) {
    auto& r = registry();
    r.observe("quillpost_capture_duration_seconds", {}, seconds);
    const auto count = [&](const char* member) -> double {
        const auto it = answer.is_object() ? answer.find(member) : answer.end();
        return it != answer.end() && it->is_array() ? static_cast<double>(it->size()) : 0;
    };
    const double captured = count("result"), failed = count("failed");
    if (captured + failed == 0) {
        r.add("quillpost_captures_total", {"refused"});
        return;
    }
    r.add("quillpost_captures_total", {"captured"}, captured);
    r.add("quillpost_captures_total", {"failed"}, failed);
}

void count_consent_answer(std::optional<bool> answer) {
    registry().add("quillpost_consent_questions_total", {!answer ? "unanswered" : *answer ? "allowed" : "denied"});
}

void note_client_readiness(const ClientReadiness& c) {
    for (const ClientState st : ALL_CLIENT_STATES)
        registry().set("quillpost_client_state", {std::string(client_state_name(st))}, st == c.state);
    registry().set("quillpost_client_can_send", {}, c.can_send ? 1 : 0);
}

std::string metrics_text() { return registry().text(); }

}  // namespace qp::service
