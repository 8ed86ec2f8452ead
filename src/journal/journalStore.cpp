#include "journal/journalStore.h"

#include <chrono>
#include <ctime>
#include <system_error>

#include <sqlite3.h>

#include "platform/host.h"

namespace qp::journal {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

// One prepared statement; bound values are numbered from 1.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
            throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, const std::string& v) {
        check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(st_, i, v));
        return *this;
    }
    Statement& bind(int i, const std::optional<std::int64_t>& v) {
        check(v ? sqlite3_bind_int64(st_, i, *v) : sqlite3_bind_null(st_, i));
        return *this;
    }
    Statement& bind(int i, const std::optional<std::string>& v) {
        if (v) return bind(i, *v);
        check(sqlite3_bind_null(st_, i));
        return *this;
    }
    Statement& bind_blob(int i, const std::string& v) {
        check(sqlite3_bind_blob64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT));
        return *this;
    }
    // True while there is a row to read.
    bool step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db_));
    }
    void run() {
        while (step()) {
        }
    }
    std::int64_t integer(int c) const { return sqlite3_column_int64(st_, c); }
    bool null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
    std::optional<std::int64_t> maybe_integer(int c) const {
        return null(c) ? std::nullopt : std::optional<std::int64_t>(integer(c));
    }
    std::string text(int c) const {
        const auto* p = sqlite3_column_blob(st_, c);
        const int n = sqlite3_column_bytes(st_, c);
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }
    std::optional<std::string> maybe_text(int c) const {
        return null(c) ? std::nullopt : std::optional<std::string>(text(c));
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

// Every statement's column list for a whole record, in StoredSend's order.
constexpr const char* kColumns =
    "seq, id, action, caller, async, state, accepted_ms, started_ms, ended_ms, expires_ms, asked, steps, failed, "
    "error, answer_status, answer_body, payload_bytes";

StoredSend read_send(const Statement& s) {
    StoredSend r;
    r.seq = s.integer(0);
    r.id = s.text(1);
    r.action = s.text(2);
    r.caller = s.text(3);
    r.async = s.integer(4) != 0;
    r.state = s.text(5);
    r.accepted_ms = s.integer(6);
    r.started_ms = s.maybe_integer(7);
    r.ended_ms = s.maybe_integer(8);
    r.expires_ms = s.maybe_integer(9);
    r.asked = s.text(10);
    r.steps = s.text(11);
    r.failed = s.text(12);
    r.error = s.maybe_text(13);
    if (const auto a = s.maybe_integer(14)) r.answer_status = static_cast<int>(*a);
    r.answer_body = s.maybe_text(15);
    r.payload_bytes = static_cast<std::uint64_t>(s.integer(16));
    return r;
}

std::string stamp_now() {
    const std::time_t t = std::time(nullptr);
    const std::tm tm = platform::local_time(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An error of the file itself: what it holds is no database we can use.
bool file_is_damaged(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
}

struct OpenFailure : StoreError {
    OpenFailure(int code, const std::string& what) : StoreError(what), code(code) {}
    int code;
};

}  // namespace

std::string sqlite_version() { return sqlite3_libversion(); }

JournalStore::JournalStore(const fs::path& file) {
    try {
        open(file);
        return;
    } catch (const OpenFailure& e) {
        close();
        if (!file_is_damaged(e.code) || file == ":memory:") throw StoreError(e.what());
        fs::path to = file;
        to += ".broken-" + stamp_now();
        std::error_code ec;
        fs::rename(file, to, ec);
        if (ec) throw StoreError(std::string(e.what()) + "; the file could not be moved aside: " + ec.message());
        // Its log belongs to it: it must not be played into the new file.
        for (const char* side : {"-wal", "-shm"}) {
            fs::path from = file;
            from += side;
            fs::path aside = to;
            aside += side;
            fs::rename(from, aside, ec);
            fs::remove(from, ec);
        }
        moved_aside_ = MovedAside{to, e.what()};
    }
    try {
        open(file);
    } catch (const OpenFailure& e) {
        close();
        throw StoreError(e.what());
    }
}

JournalStore::~JournalStore() { close(); }

void JournalStore::close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void JournalStore::exec(const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const std::string text = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw OpenFailure(sqlite3_extended_errcode(db_), "SQLite: " + text);
    }
}

void JournalStore::open(const fs::path& file) {
    const std::string name = file == ":memory:" ? std::string(":memory:") : platform::path_to_utf8(file);
    const int rc = sqlite3_open_v2(name.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        throw OpenFailure(rc, "SQLite: " + text);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 2000);
    // Reading the header and the schema finds a file that is no database.
    exec("PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL loses no committed transaction when the process
    // dies, only (at worst) the last ones when the machine loses power.
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=OFF");
    // A payload deleted at its send's end is overwritten, not left in a free
    // page of the file for anyone who reads it later.
    exec("PRAGMA secure_delete=ON");
    create_schema();
    // A check of the pages the tables use: cheap, and it finds most damage
    // that the header and schema do not show.
    {
        Statement check(db_, "PRAGMA quick_check(1)");
        std::string verdict = "ok";
        try {
            if (check.step()) verdict = check.text(0);
        } catch (const StoreError& e) {
            throw OpenFailure(sqlite3_extended_errcode(db_), e.what());
        }
        if (verdict != "ok") throw OpenFailure(SQLITE_CORRUPT, "SQLite: " + verdict);
    }
    // The run number: the millisecond of this start, or one more than the
    // last run's when the clock says otherwise.
    std::int64_t last = 0;
    {
        Statement s(db_, "SELECT value FROM meta WHERE name = 'run'");
        if (s.step()) last = s.integer(0);
    }
    run_number_ = std::max(now_ms(), last + 1);
    Statement(db_, "INSERT INTO meta(name, value) VALUES('run', ?1) ON CONFLICT(name) DO UPDATE SET value = ?1")
        .bind(1, run_number_)
        .run();
}

void JournalStore::create_schema() {
    exec(R"(
CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sends(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  action TEXT NOT NULL,
  caller TEXT NOT NULL,
  async INTEGER NOT NULL,
  state TEXT NOT NULL,
  accepted_ms INTEGER NOT NULL,
  started_ms INTEGER,
  ended_ms INTEGER,
  expires_ms INTEGER,
  asked TEXT NOT NULL,
  steps TEXT NOT NULL,
  failed TEXT NOT NULL,
  error TEXT,
  answer_status INTEGER,
  answer_body TEXT,
  payload BLOB,
  payload_bytes INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS sends_open ON sends(state, seq) WHERE state IN ('queued', 'sending');
CREATE INDEX IF NOT EXISTS sends_accepted ON sends(accepted_ms);
CREATE TABLE IF NOT EXISTS idempotency(
  caller TEXT NOT NULL,
  key TEXT NOT NULL,
  body_hash TEXT NOT NULL,
  send_id TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  PRIMARY KEY(caller, key));
)");
}

std::vector<StoredSend> JournalStore::recover(std::int64_t now, const std::string& restart_error) {
    std::lock_guard lk(m_);
    std::vector<StoredSend> interrupted;
    exec("BEGIN IMMEDIATE");
    try {
        {
            Statement s(db_, (std::string("SELECT ") + kColumns + " FROM sends WHERE state = 'sending' ORDER BY seq")
                                 .c_str());
            while (s.step()) interrupted.push_back(read_send(s));
        }
        Statement(db_, "UPDATE sends SET state = 'interrupted', ended_ms = ?1, payload = NULL, payload_bytes = 0 "
                       "WHERE state = 'sending'")
            .bind(1, now)
            .run();
        Statement(db_, "UPDATE sends SET state = 'failed', ended_ms = ?1, error = ?2, payload = NULL, "
                       "payload_bytes = 0 WHERE state = 'queued' AND async = 0")
            .bind(1, now)
            .bind(2, restart_error)
            .run();
        exec("COMMIT");
    } catch (...) {
        exec("ROLLBACK");
        throw;
    }
    for (auto& r : interrupted) {
        r.state = "interrupted";
        r.ended_ms = now;
    }
    return interrupted;
}

void JournalStore::insert(StoredSend& send, const std::string* payload, const IdempotencyEntry* key) {
    std::lock_guard lk(m_);
    exec("BEGIN IMMEDIATE");
    try {
        Statement s(db_,
                    "INSERT INTO sends(id, action, caller, async, state, accepted_ms, started_ms, ended_ms, "
                    "expires_ms, asked, steps, failed, error, answer_status, answer_body, payload, payload_bytes) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, NULL, NULL, ?14, ?15)");
        s.bind(1, send.id).bind(2, send.action).bind(3, send.caller).bind(4, std::int64_t(send.async));
        s.bind(5, send.state).bind(6, send.accepted_ms).bind(7, send.started_ms).bind(8, send.ended_ms);
        s.bind(9, send.expires_ms).bind(10, send.asked).bind(11, send.steps).bind(12, send.failed);
        s.bind(13, send.error);
        if (payload) s.bind_blob(14, *payload);
        send.payload_bytes = payload ? payload->size() : 0;
        s.bind(15, static_cast<std::int64_t>(send.payload_bytes));
        s.run();
        send.seq = sqlite3_last_insert_rowid(db_);
        if (key) {
            Statement(db_, "INSERT INTO idempotency(caller, key, body_hash, send_id, created_ms) "
                           "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(caller, key) DO UPDATE SET "
                           "body_hash = ?3, send_id = ?4, created_ms = ?5")
                .bind(1, key->caller)
                .bind(2, key->key)
                .bind(3, key->body_hash)
                .bind(4, key->send_id)
                .bind(5, key->created_ms)
                .run();
        }
        exec("COMMIT");
    } catch (...) {
        exec("ROLLBACK");
        throw;
    }
}

void JournalStore::mark_sending(const std::string& id, std::int64_t started_ms) {
    std::lock_guard lk(m_);
    Statement(db_, "UPDATE sends SET state = 'sending', started_ms = ?2 WHERE id = ?1").bind(1, id).bind(2, started_ms).run();
}

void JournalStore::finish(const StoredSend& send) {
    std::lock_guard lk(m_);
    Statement s(db_,
                "UPDATE sends SET state = ?2, started_ms = ?3, ended_ms = ?4, steps = ?5, failed = ?6, error = ?7, "
                "answer_status = ?8, answer_body = ?9, payload = NULL, payload_bytes = 0 WHERE id = ?1");
    s.bind(1, send.id).bind(2, send.state).bind(3, send.started_ms).bind(4, send.ended_ms).bind(5, send.steps);
    s.bind(6, send.failed).bind(7, send.error);
    s.bind(8, send.answer_status ? std::optional<std::int64_t>(*send.answer_status) : std::nullopt);
    s.bind(9, send.answer_body);
    s.run();
}

std::optional<StoredSend> JournalStore::find(const std::string& id) const {
    std::lock_guard lk(m_);
    Statement s(db_, (std::string("SELECT ") + kColumns + " FROM sends WHERE id = ?1").c_str());
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_send(s);
}

std::optional<std::string> JournalStore::payload(const std::string& id) const {
    std::lock_guard lk(m_);
    Statement s(db_, "SELECT payload FROM sends WHERE id = ?1 AND payload IS NOT NULL");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

std::vector<StoredSend> JournalStore::queued_async() const {
    std::lock_guard lk(m_);
    std::vector<StoredSend> out;
    Statement s(db_, (std::string("SELECT ") + kColumns +
                      " FROM sends WHERE state = 'queued' AND async = 1 ORDER BY seq")
                         .c_str());
    while (s.step()) out.push_back(read_send(s));
    return out;
}

std::vector<StoredSend> JournalStore::newest(std::size_t limit) const {
    std::lock_guard lk(m_);
    std::vector<StoredSend> out;
    {
        Statement s(db_, (std::string("SELECT ") + kColumns +
                          " FROM sends WHERE state = 'queued' ORDER BY seq DESC LIMIT ?1")
                             .c_str());
        s.bind(1, static_cast<std::int64_t>(limit));
        while (s.step()) out.push_back(read_send(s));
    }
    if (out.size() >= limit) return out;
    Statement s(db_, (std::string("SELECT ") + kColumns +
                      " FROM sends WHERE state <> 'queued' ORDER BY seq DESC LIMIT ?1")
                         .c_str());
    s.bind(1, static_cast<std::int64_t>(limit - out.size()));
    while (s.step()) out.push_back(read_send(s));
    return out;
}

std::uint64_t JournalStore::queued_payload_bytes() const {
    std::lock_guard lk(m_);
    Statement s(db_, "SELECT COALESCE(SUM(payload_bytes), 0) FROM sends WHERE state = 'queued'");
    s.step();
    return static_cast<std::uint64_t>(s.integer(0));
}

std::size_t JournalStore::count() const {
    std::lock_guard lk(m_);
    Statement s(db_, "SELECT COUNT(*) FROM sends");
    s.step();
    return static_cast<std::size_t>(s.integer(0));
}

std::optional<IdempotencyEntry> JournalStore::idempotency(const std::string& caller, const std::string& key,
                                                          std::int64_t since_ms) const {
    std::lock_guard lk(m_);
    Statement s(db_, "SELECT body_hash, send_id, created_ms FROM idempotency "
                     "WHERE caller = ?1 AND key = ?2 AND created_ms >= ?3");
    s.bind(1, caller).bind(2, key).bind(3, since_ms);
    if (!s.step()) return std::nullopt;
    return IdempotencyEntry{caller, key, s.text(0), s.text(1), s.integer(2)};
}

void JournalStore::forget_idempotency(const std::string& caller, const std::string& key) {
    std::lock_guard lk(m_);
    Statement(db_, "DELETE FROM idempotency WHERE caller = ?1 AND key = ?2").bind(1, caller).bind(2, key).run();
}

void JournalStore::prune(const Retention& r, std::int64_t now, std::int64_t keys_before_ms) {
    std::lock_guard lk(m_);
    exec("BEGIN IMMEDIATE");
    try {
        Statement(db_, "DELETE FROM sends WHERE accepted_ms < ?1 AND state NOT IN ('queued', 'sending')")
            .bind(1, now - r.days * kDayMs)
            .run();
        // The newest max_records stay; older ended ones go.
        Statement(db_, "DELETE FROM sends WHERE state NOT IN ('queued', 'sending') AND seq <= "
                       "(SELECT seq FROM sends ORDER BY seq DESC LIMIT 1 OFFSET ?1)")
            .bind(1, r.max_records)
            .run();
        Statement(db_, "DELETE FROM idempotency WHERE created_ms < ?1").bind(1, keys_before_ms).run();
        exec("COMMIT");
    } catch (...) {
        exec("ROLLBACK");
        throw;
    }
}

}  // namespace qp::journal
