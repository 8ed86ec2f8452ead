// What the service counts for GET /metrics, and the one call each part
// reports through. Names and label sets are fixed here; label values come
// from the service's own vocabulary (action keys, states, error codes), and
// the registry bounds them anyway.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "journal/journalStore.h"
#include "service/readiness.h"

namespace qp::service {

// Declares every family (and the series known in advance, at zero); once,
// at start, before any request is served.
void declare_service_metrics();

// A send's outcome is final: its record as stored and the body its caller
// was given (for the error code). Counted, and told to the alerts.
void report_send_end(const journal::StoredSend& s, const std::string& answer_body);

// A capture request ended with `answer` (the capture's own answer object)
// after `seconds`.
void count_capture(const nlohmann::ordered_json& answer, double seconds);

// A consent box was answered (true: allowed, false: denied) or went
// unanswered (nullopt).
void count_consent_answer(std::optional<bool> answer);

// The client's state as the readiness probe last saw it (one series per
// state, 1 for the current one).
void note_client_readiness(const ClientReadiness& r);

// The exposition text.
std::string metrics_text();

}  // namespace qp::service
