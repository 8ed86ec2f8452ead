// The send journal: every desktop action of /press gets an id (answer header
// X-Quillpost-Send-Id) and a record in memory — when, which action, who asked
// (the page's origin, or "local"), what was asked (text length and a short
// preview, number of pictures and files), each step with its outcome and
// time (an item not pasted: a "paste" step "failed" with its error), the
// duration and the final status as the action reported it: "success",
// "partial" (sent, some items not: listed in `failed`) or "failed" (nothing
// sent: `error` says why). The newest SEND_JOURNAL_SIZE
// records are kept; GET /api/sends shows them newest first. Nothing of the
// content beyond the preview is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "delivery/sendTrace.h"
#include "net/httpServer.h"
#include "service/press.h"

namespace qp::service {

inline constexpr std::size_t SEND_JOURNAL_SIZE = 200;
inline constexpr std::size_t SEND_PREVIEW_CODE_POINTS = 30;
inline constexpr const char* SEND_ID_HEADER = "X-Quillpost-Send-Id";

// What a request asked for, as the journal shows it.
nlohmann::ordered_json summarize_request(const std::string& key, const nlohmann::json& request);

// The caller as the journal shows it: the request's origin (normalised; the
// origin consent let it through), or "local" when a program sent it without
// an Origin header.
std::string caller_of(const net::HttpRequest& req);

class SendRecord {
public:
    SendRecord(std::string id, std::string key, std::string caller, nlohmann::ordered_json asked);

    const std::string& id() const { return id_; }

    // Under the desktop lock: notes the wait, refuses a locked screen, then
    // runs the action with this record's trace current and keeps what it
    // reported. A refusal of a send that sent nothing becomes the error the
    // dispatcher answers with 400.
    ActionResult run(const DesktopStep& step);

    // Notes the answer (the status the action reported; without a report —
    // an error raised, the desktop never taken — success only for a 200)
    // and adds the id header; returns the answer.
    net::HttpResponse answer(net::HttpResponse r);

    nlohmann::ordered_json to_json() const;

private:
    std::string id_, key_, caller_;
    nlohmann::ordered_json asked_;
    std::chrono::system_clock::time_point started_;
    delivery::SendTrace trace_;
    mutable std::mutex m_;
    std::string status_ = "running";
    std::string reported_;  // the action's own status, once it returned
    std::string error_;
    nlohmann::ordered_json failed_ = nlohmann::ordered_json::array();
    std::chrono::milliseconds duration_{0};
};

class SendJournal {
public:
    std::shared_ptr<SendRecord> begin(const std::string& key, const nlohmann::json& request, std::string caller);
    nlohmann::ordered_json to_json() const;  // {"sends": [...]}, newest first

private:
    mutable std::mutex m_;
    std::deque<std::shared_ptr<SendRecord>> records_;  // newest at the front
    std::uint64_t next_ = 0;
    // Starts every id of this run ("<run>-<n>"): the run's start in
    // milliseconds, so an id from an earlier run never names a send of this one.
    std::string run_ = run_prefix();
    static std::string run_prefix();
};

SendJournal& send_journal();

}  // namespace qp::service
