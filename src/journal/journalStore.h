// The store under the send journal and the outbox: one SQLite file in WAL
// mode holding every send's record, the payload of each queued asynchronous
// send until it ends, and the idempotency keys callers gave. One connection,
// used under this object's own lock; every call is one transaction.
//
// A file SQLite cannot read as a database (damaged, or not one at all) is
// moved aside as "<name>.broken-<time>" and a new one is made in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace qp::journal {

inline constexpr const char* JOURNAL_FILE_NAME = "quillpost.db";

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One send as stored. Times are milliseconds since the epoch; JSON members
// (asked, steps, failed, answer_body) are kept as their text.
struct StoredSend {
    std::int64_t seq = 0;  // acceptance order, set by the store
    std::string id, action, caller;
    bool async = false;
    std::string state;  // queued, sending, sent, partial, failed, expired, interrupted
    std::int64_t accepted_ms = 0;
    std::optional<std::int64_t> started_ms, ended_ms, expires_ms;
    std::string asked = "{}";
    std::string steps = "[]";
    std::string failed = "[]";
    std::optional<std::string> error;
    std::optional<int> answer_status;
    std::optional<std::string> answer_body;
    std::uint64_t payload_bytes = 0;  // of the payload while it is kept
};

// A key a caller gave its send, with what the first send's body hashed to.
struct IdempotencyEntry {
    std::string caller, key, body_hash, send_id;
    std::int64_t created_ms = 0;
};

struct Retention {
    std::int64_t days = 30;
    std::int64_t max_records = 100'000;
};

class JournalStore {
public:
    // Opens `file` (":memory:" for a store that lives with the process),
    // creating it and its tables. Throws StoreError when no usable file can
    // be had, even after moving a damaged one aside.
    explicit JournalStore(const std::filesystem::path& file);
    ~JournalStore();
    JournalStore(const JournalStore&) = delete;
    JournalStore& operator=(const JournalStore&) = delete;

    // Where a damaged file was moved at opening, with SQLite's complaint.
    struct MovedAside {
        std::filesystem::path to;
        std::string why;
    };
    const std::optional<MovedAside>& moved_aside() const { return moved_aside_; }

    // The prefix of this run's ids: above every earlier run's, even when the
    // clock was set back. Fixed for the life of the store.
    std::int64_t run_number() const { return run_number_; }

    // Start-up: sends left `sending` become `interrupted`, synchronous sends
    // left `queued` (their callers are gone with the process) become `failed`
    // with `restart_error`. Returns the interrupted ones.
    std::vector<StoredSend> recover(std::int64_t now_ms, const std::string& restart_error);

    // The record, its payload and (when given) its idempotency key, in one
    // transaction: once this returns, the send survives the process.
    void insert(StoredSend& send, const std::string* payload, const IdempotencyEntry* key);
    void mark_sending(const std::string& id, std::int64_t started_ms);
    // The send's end: its record completed and its payload deleted.
    void finish(const StoredSend& send);

    std::optional<StoredSend> find(const std::string& id) const;
    std::optional<std::string> payload(const std::string& id) const;
    // Queued asynchronous sends, oldest first (without payloads).
    std::vector<StoredSend> queued_async() const;
    // The newest `limit` records, queued sends first, then the rest newest first.
    std::vector<StoredSend> newest(std::size_t limit) const;
    std::uint64_t queued_payload_bytes() const;
    std::size_t count() const;

    // An unexpired key of this caller (created at or after `since_ms`).
    std::optional<IdempotencyEntry> idempotency(const std::string& caller, const std::string& key,
                                                std::int64_t since_ms) const;
    void forget_idempotency(const std::string& caller, const std::string& key);

    // Deletes ended records older than `r.days` or beyond the newest
    // `r.max_records`, and keys older than `keys_before_ms`. Queued and
    // sending sends are never deleted.
    void prune(const Retention& r, std::int64_t now_ms, std::int64_t keys_before_ms);

private:
    void open(const std::filesystem::path& file);
    void create_schema();
    void exec(const char* sql);
    void close();

    mutable std::mutex m_;
    sqlite3* db_ = nullptr;
    std::int64_t run_number_ = 0;
    std::optional<MovedAside> moved_aside_;
};

// SQLite's version text, for the start-up log.
std::string sqlite_version();

}  // namespace qp::journal
