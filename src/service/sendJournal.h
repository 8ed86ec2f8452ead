// The send journal: every desktop action of /press gets an id at acceptance
// (the answer's member "id" and its header X-Quillpost-Send-Id) and a record
// in the journal's store (journal/journalStore.h): when, which action, who
// asked (the page's origin, or "local"), what was asked (text length and a
// short preview, number of pictures and files), each step with its outcome
// and time, the error, the items not sent and the answer that was given.
//
// A send's state is one of queued (accepted, waiting for the desktop or the
// client), sending (its first key may be out), sent, partial (sent, some
// items not: listed in `failed`), failed (nothing sent: `error` says why),
// expired (its deadline passed before it could start: nothing typed) and
// interrupted (the process ended while it was sending: what reached the
// client is unknown; never sent again). The older `status` member stays:
// "running", "success", "partial" or "failed".
//
// Asynchronous sends keep their request (the payload) in the store until they
// end, so they survive the process; nothing of the content beyond the
// preview is kept once a send has ended.
//
// Idempotency: a send may carry a key (Idempotency-Key header or `requestId`
// field). Within IDEMPOTENCY_WINDOW, the same key of the same caller with the
// same body names the first send again; with another body it is refused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "delivery/sendTrace.h"
#include "journal/journalStore.h"
#include "net/httpServer.h"
#include "platform/processSlot.h"
#include "service/press.h"

namespace qp::service {

inline constexpr std::size_t SEND_LIST_SIZE = 200;  // records GET /api/sends shows
inline constexpr std::size_t SEND_PREVIEW_CODE_POINTS = 30;
inline constexpr const char* SEND_ID_HEADER = "X-Quillpost-Send-Id";
inline constexpr const char* REPLAYED_HEADER = "Idempotent-Replayed";
inline constexpr const char* SEND_NOT_FOUND_MESSAGE = "发送记录不存在";
inline constexpr const char* RESTARTED_MESSAGE = "服务已重启";
inline constexpr const char* EXPIRED_MESSAGE = "发送已过期，未执行";
inline constexpr const char* KEY_REUSED_MESSAGE = "同一幂等键已用于不同的请求";
inline constexpr std::chrono::hours IDEMPOTENCY_WINDOW{24};
inline constexpr std::size_t IDEMPOTENCY_KEY_MAX = 200;
// An asynchronous send's deadline, from its acceptance (`expiresIn`).
inline constexpr std::chrono::seconds DEFAULT_EXPIRES_IN{600};
inline constexpr std::chrono::seconds MAX_EXPIRES_IN{86'400};
// The longest GET /api/sends/{id}?wait=N.
inline constexpr std::chrono::seconds MAX_RECORD_WAIT{60};

// What a request asked for, as the journal shows it.
nlohmann::ordered_json summarize_request(const std::string& key, const nlohmann::json& request);

// The caller as the journal shows it: the request's origin (normalised; the
// origin consent let it through), or "local" when a program sent it without
// an Origin header.
std::string caller_of(const net::HttpRequest& req);

// True for a key of 1 to IDEMPOTENCY_KEY_MAX printable ASCII characters.
bool valid_idempotency_key(const std::string& key);

// The hash two bodies are compared by (SHA-1, hex).
std::string body_hash(const std::string& body);

class SendJournal;

class SendRecord {
public:
    SendRecord(SendJournal* journal, journal::StoredSend stored);

    const std::string& id() const { return stored_.id; }
    const std::string& key() const { return stored_.action; }
    const std::string& caller() const { return stored_.caller; }
    bool async() const { return stored_.async; }
    std::int64_t seq() const { return stored_.seq; }  // acceptance order
    std::optional<std::int64_t> expires_ms() const { return stored_.expires_ms; }

    // Under the desktop lock: the send is `sending` from here; notes the
    // wait, refuses a locked screen, then runs the action with this
    // record's trace current and keeps what it reported. A refusal of a
    // send that sent nothing becomes the error the dispatcher answers with 400.
    ActionResult run(const DesktopStep& step);

    // The send's end with the answer given: a success envelope gains the
    // member "id" after "key" (error bodies stay as they are), the state follows from the status and
    // what the action reported (without a report only a 200 counts as
    // sent), and the record is stored. The id header is added. Later calls
    // return the first answer.
    net::HttpResponse answer(net::HttpResponse r);
    // Ends a send whose deadline passed before it started: nothing typed.
    net::HttpResponse expire();

    bool ended() const;
    // `f` gets the answer once the send has ended (at once when it has).
    // It runs on the thread that ends the send, outside the record's lock.
    // `wanted`, when given, says whether anyone still waits for it: waiters
    // nobody wants any more (a long poll whose time ran out) are dropped as
    // new ones come, so polling a send that stays queued for a day keeps
    // no more of them than there are callers waiting.
    void when_ended(std::function<void(const net::HttpResponse&)> f, std::function<bool()> wanted = {});
    std::size_t waiters() const;
    // The answer given, once ended.
    std::optional<net::HttpResponse> given_answer() const;

    nlohmann::ordered_json to_json() const;

private:
    friend class SendJournal;
    net::HttpResponse end(net::HttpResponse r, const std::string& state);

    SendJournal* journal_;
    delivery::SendTrace trace_;
    mutable std::mutex m_;
    journal::StoredSend stored_;
    std::string reported_;  // the action's own status, once it returned
    std::optional<net::HttpResponse> answer_;
    struct Waiter {
        std::function<void(const net::HttpResponse&)> f;
        std::function<bool()> wanted;
    };
    std::vector<Waiter> waiters_;
};

// A record as GET /api/sends shows it, from the store.
nlohmann::ordered_json stored_to_json(const journal::StoredSend& s);

// A stored send's answer as it was given (a 500 without one).
net::HttpResponse answer_of(const journal::StoredSend& s);

struct JournalLimits {
    journal::Retention retention;
    std::size_t max_waiting_sync = 1000;
    std::size_t max_queued_async = 10'000;
    std::uint64_t max_queued_bytes = 1ULL << 30;
};

class SendJournal {
public:
    // A journal over `store`; without one, over a store in memory.
    explicit SendJournal(std::unique_ptr<journal::JournalStore> store = nullptr, JournalLimits limits = {});

    struct Request {
        std::string key;
        const nlohmann::json* body = nullptr;  // the parsed request
        std::string caller;
        bool async = false;
        std::optional<std::int64_t> expires_ms;  // async: the deadline
        const std::string* payload = nullptr;    // async: the request's text, kept until the send ends
        std::string idempotency_key;             // "" = none
        std::string body_hash;
        // Called with the new record before any later send is accepted (the
        // outbox takes it here, so that sends queue in acceptance order).
        std::function<void(const std::shared_ptr<SendRecord>&)> on_accepted;
    };
    struct Admission {
        std::shared_ptr<SendRecord> record;       // a new send
        std::shared_ptr<SendRecord> repeat_of;    // the same key's send, still in flight
        std::optional<net::HttpResponse> answer;  // a refusal, or the ended first send's answer
        bool replayed = false;                    // `answer` is the first send's
    };
    // Accepts a send, stored before this returns, or answers it at once: a
    // repeated key (the first send), a key reused for another body (422),
    // a full queue (503 with Retry-After).
    Admission admit(const Request& r);
    // A plain synchronous send without a key (tests, callers of old).
    std::shared_ptr<SendRecord> begin(const std::string& key, const nlohmann::json& request, std::string caller);

    // Start-up: `sending` sends become `interrupted` (an ERROR line each),
    // synchronous ones still queued become failed (RESTARTED_MESSAGE); the
    // queued asynchronous ones are returned, oldest first.
    std::vector<std::shared_ptr<SendRecord>> recover();
    std::optional<std::string> payload(const std::string& id) const;

    struct Found {
        nlohmann::ordered_json record;
        std::string caller;
        std::shared_ptr<SendRecord> live;  // in flight
    };
    std::optional<Found> find(const std::string& id) const;
    nlohmann::ordered_json to_json() const;  // {"sends": [...]}: queued first, then newest first

    std::size_t waiting_sync() const;
    std::size_t queued_async() const;
    journal::JournalStore& store() { return *store_; }

private:
    friend class SendRecord;
    void started(SendRecord& r);                 // queued -> sending
    void ended(SendRecord& r, const journal::StoredSend& stored, bool forget_key);
    std::string next_id();
    void add_live(const std::shared_ptr<SendRecord>& r);  // m_ held
    void remove_live(const std::string& id);              // m_ held

    std::unique_ptr<journal::JournalStore> store_;
    JournalLimits limits_;
    mutable std::mutex m_;
    std::map<std::string, std::shared_ptr<SendRecord>> live_;  // accepted, not ended
    std::map<std::string, std::pair<std::string, std::string>> live_keys_;  // id -> caller, key
    std::uint64_t next_ = 0;
    std::size_t since_prune_ = 0;
    // What the outbox's bounds count: live sends by mode, the bytes of the
    // queued requests.
    std::size_t live_sync_ = 0, live_async_ = 0;
    std::uint64_t queued_bytes_ = 0;
};

// The journal of the running service, put in place once, at start, by
// open_send_journal: read before that, it throws platform::SlotError rather
// than hand out a journal whose records the running service would not keep.
platform::ProcessSlot<std::unique_ptr<SendJournal>>& send_journal_slot();
SendJournal& send_journal();
// Opens the journal's file in `folder` (made when missing). An unusable
// file is moved aside (an ERROR line) and a new one made; when none can be
// had, the journal stays in memory (an ERROR line).
void open_send_journal(const std::filesystem::path& folder, JournalLimits limits);

}  // namespace qp::service
