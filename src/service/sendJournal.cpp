#include "service/sendJournal.h"
#include "service/origins.h"
#include "service/serviceMetrics.h"

#include <cstdio>

#include <boost/uuid/detail/sha1.hpp>

#include "logging/logConfig.h"
#include "logging/shortenForLog.h"
#include "platform/host.h"
#include "platform/utf.h"
#include "service/timeText.h"
#include "wecom/lockedScreen.h"

namespace qp::service {
using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

struct Asked {
    std::size_t text_length = 0;
    std::string preview;
    bool has_text = false;
    std::size_t pictures = 0;
    std::size_t files = 0;

    // Lengths add up over the texts of a request, but the preview comes from the first one: "ab"
    // and "cde" give length 5 and preview "ab". Length is in code points, so "鹊邮" counts 2, not
    // its 6 bytes.
    void text(const json& v) {
        if (!v.is_string()) return;
        const std::string& s = v.get_ref<const std::string&>();
        text_length += platform::count_code_points(s);
        if (!has_text) preview = platform::first_code_points(s, SEND_PREVIEW_CODE_POINTS);
        has_text = true;
    }
    static std::size_t count(const json& request, const char* field) {
        const auto it = request.find(field);
        return it != request.end() && it->is_array() ? it->size() : 0;
    }
};

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ojson local_time_or_null(const std::optional<std::int64_t>& ms) {
    if (!ms) return nullptr;
    return format_local_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms)));
}

// The older, coarser status of a state.
std::string status_of(const std::string& state) {
    if (state == "queued" || state == "sending") return "running";
    if (state == "sent") return "success";
    if (state == "partial") return "partial";
    return "failed";
}

json parsed_or(const std::string& text, json fallback) {
    json j = json::parse(text, nullptr, false);
    return j.is_discarded() ? fallback : j;
}

// The success envelope with "id" after "key". Error bodies stay as they
// are (callers compare them whole); the header names their send.
ojson with_id(const ojson& body, const std::string& id) {
    if (!body.is_object() || !body.contains("key")) return body;
    ojson out = ojson::object();
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (it.key() == "id") continue;
        out[it.key()] = it.value();
        if (it.key() == "key") out["id"] = id;
    }
    return out;
}

ojson steps_json(const delivery::SendTrace& trace) {
    ojson steps = ojson::array();
    for (const auto& s : trace.steps()) {
        ojson j = {{"name", s.name}, {"outcome", s.outcome}, {"at_ms", s.at.count()}};
        if (s.item) j["item"] = s.item;
        if (!s.kind.empty()) j["kind"] = s.kind;
        if (!s.error.empty()) j["error"] = s.error;
        steps.push_back(std::move(j));
    }
    return steps;
}

net::HttpResponse too_many(const std::string& what) {
    log::warning("⚠️ " + what + "，已拒绝");
    auto r = net::error_response(503, net::ErrorCode::service_busy, what + "，请稍后重试");
    r.headers.emplace_back("Retry-After", "10");
    return r;
}

}  // namespace

// Runs before the action has checked its fields, so a missing field or a wrong type must count as
// nothing rather than throw.
ojson summarize_request(const std::string& key, const json& request) {
    Asked a;
    if (request.is_object()) {
        if (key == "sendText" || key == "sendMessage") {
            if (const auto it = request.find("text"); it != request.end()) a.text(*it);
        }
        if (key == "sendImage" && request.contains("img")) a.pictures = 1;
        if (key == "sendFile" && request.contains("url")) a.files = 1;
        if (key == "sendMessage") {
            a.pictures = Asked::count(request, "imgList");
            a.files = Asked::count(request, "urlList");
        }
        if (key == "sendCustomizeMessage") {
            const auto it = request.find("customizeMessageList");
            if (it != request.end() && it->is_array())
                for (const auto& item : *it) {
                    // Reading a missing member of a const object with [] is undefined, hence the
                    // contains checks first.
                    if (!item.is_object() || !item.contains("key") || !item.contains("value")) continue;
                    if (item["key"] == "text") a.text(item["value"]);
                    if (item["key"] == "img") ++a.pictures;
                    if (item["key"] == "url") ++a.files;
                }
        }
    }
    return {{"text_length", a.text_length}, {"text_preview", a.preview}, {"pictures", a.pictures}, {"files", a.files}};
}

std::string caller_of(const net::HttpRequest& req) {
    const auto it = req.headers.find("origin");
    if (it == req.headers.end()) return "local";
    const std::string origin = normalise_origin(it->second);
    return origin.empty() ? std::string("(无效的来源)") : origin;
}

bool valid_idempotency_key(const std::string& key) {
    if (key.empty() || key.size() > IDEMPOTENCY_KEY_MAX) return false;
    for (const unsigned char c : key)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

std::string body_hash(const std::string& body) {
    boost::uuids::detail::sha1 h;
    h.process_bytes(body.data(), body.size());
    boost::uuids::detail::sha1::digest_type d;
    h.get_digest(d);
    char out[41];
    for (int i = 0; i < 5; ++i) std::snprintf(out + 8 * i, 9, "%08x", d[i]);
    return std::string(out, 40);
}

// --- SendRecord ---

SendRecord::SendRecord(SendJournal* journal, journal::StoredSend stored)
    : journal_(journal), stored_(std::move(stored)) {}

ActionResult SendRecord::run(const DesktopStep& step) {
    if (journal_) journal_->started(*this);
    trace_.step("desktop_wait", "ok");
    if (auto refusal = wecom::check_input_desktop()) {
        trace_.step("desktop_check", "locked");
        const auto code = *refusal == wecom::SECURE_DESKTOP_MESSAGE ? net::ErrorCode::secure_desktop
                                                                   : net::ErrorCode::session_locked;
        ActionResult refused;
        refused.error = *refusal;
        refused.code = code;
        return refused;
    }
    trace_.step("desktop_check", "ok");
    ActionResult result;
    {
        delivery::TraceScope scope(trace_);
        result = step();
    }
    std::lock_guard lk(m_);
    reported_ = result.error ? "failed" : result.failed.empty() ? "sent" : "partial";
    stored_.failed = ojson(result.failed).dump();
    return result;
}

net::HttpResponse SendRecord::answer(net::HttpResponse r) {
    std::string state;
    {
        std::lock_guard lk(m_);
        if (answer_) return *answer_;
        state = r.status != 200 ? "failed" : reported_.empty() ? "sent" : reported_;
    }
    return end(std::move(r), state);
}

net::HttpResponse SendRecord::expire() {
    log::warning("⚠️ 发送 " + id() + " 已过期，未执行");
    return end(net::error_response(503, net::ErrorCode::expired, EXPIRED_MESSAGE), "expired");
}

net::HttpResponse SendRecord::end(net::HttpResponse r, const std::string& state) {
    // The body as the caller gets it: with the id. Streamed answers (sends
    // answer small documents) are made plain here.
    ojson body;
    if (r.json_body) body = *r.json_body;
    else body = ojson::parse(r.body, nullptr, false);
    if (!body.is_discarded() && body.is_object() && body.contains("key")) {
        auto made = net::json_response(r.status, with_id(body, id()));
        made.headers = std::move(r.headers);
        r = std::move(made);
    }
    r.headers.emplace_back(SEND_ID_HEADER, id());

    std::vector<Waiter> waiters;
    journal::StoredSend snapshot;
    {
        std::lock_guard lk(m_);
        if (answer_) return *answer_;
        stored_.state = state;
        stored_.ended_ms = now_ms();
        if (r.status != 200) {
            const json b = json::parse(r.body, nullptr, false);
            stored_.error = b.is_object() && b.contains("error") && b["error"].is_string()
                                ? b["error"].get<std::string>()
                                : "HTTP " + std::to_string(r.status);
        }
        stored_.steps = steps_json(trace_).dump(-1, ' ', false, json::error_handler_t::replace);
        stored_.answer_status = r.status;
        stored_.answer_body = r.body;
        answer_ = r;
        waiters.swap(waiters_);
        snapshot = stored_;
    }
    // Nothing was done and the caller may simply try again: a 503 (caller
    // gone, desktop busy, service stopping) does not bind the key.
    if (journal_) journal_->ended(*this, snapshot, r.status == 503);
    report_send_end(snapshot, r.body);
    for (auto& w : waiters) w.f(r);
    return r;
}

std::size_t SendRecord::waiters() const {
    std::lock_guard lk(m_);
    return waiters_.size();
}

bool SendRecord::ended() const {
    std::lock_guard lk(m_);
    return answer_.has_value();
}

std::optional<net::HttpResponse> SendRecord::given_answer() const {
    std::lock_guard lk(m_);
    return answer_;
}

void SendRecord::when_ended(std::function<void(const net::HttpResponse&)> f, std::function<bool()> wanted) {
    std::unique_lock lk(m_);
    if (!answer_) {
        std::erase_if(waiters_, [](const Waiter& w) { return w.wanted && !w.wanted(); });
        waiters_.push_back({std::move(f), std::move(wanted)});
        return;
    }
    const net::HttpResponse r = *answer_;
    lk.unlock();
    f(r);
}

ojson SendRecord::to_json() const {
    journal::StoredSend s;
    std::string reported;
    bool done;
    {
        std::lock_guard lk(m_);
        s = stored_;
        done = answer_.has_value();
    }
    ojson j = stored_to_json(s);
    if (!done) {
        j["steps"] = steps_json(trace_);  // the steps so far, as they happen
        j["duration_ms"] = s.started_ms ? now_ms() - *s.started_ms : 0;
    }
    return j;
}

ojson stored_to_json(const journal::StoredSend& s) {
    const std::int64_t duration =
        s.started_ms && s.ended_ms ? *s.ended_ms - *s.started_ms : 0;
    ojson answer = nullptr;
    if (s.answer_status)
        answer = {{"status", *s.answer_status}, {"body", parsed_or(s.answer_body.value_or(""), nullptr)}};
    return {{"id", s.id},
            {"started", local_time_or_null(s.accepted_ms)},
            {"key", s.action},
            {"action", s.action},
            {"caller", s.caller},
            {"mode", s.async ? "async" : "sync"},
            {"state", s.state},
            {"times",
             {{"accepted", local_time_or_null(s.accepted_ms)},
              {"started", local_time_or_null(s.started_ms)},
              {"ended", local_time_or_null(s.ended_ms)},
              {"expires", local_time_or_null(s.expires_ms)}}},
            {"asked", parsed_or(s.asked, json::object())},
            {"steps", parsed_or(s.steps, json::array())},
            {"duration_ms", duration},
            {"status", status_of(s.state)},
            {"error", s.error ? ojson(*s.error) : ojson(nullptr)},
            {"failed", parsed_or(s.failed, json::array())},
            {"answer", std::move(answer)}};
}

net::HttpResponse answer_of(const journal::StoredSend& s) {
    if (!s.answer_status) {
        auto r = net::error_response(500, s.error == RESTARTED_MESSAGE ? net::ErrorCode::stopping : net::ErrorCode::internal_error,
                                     s.error.value_or("服务器内部错误"));
        r.headers.emplace_back(SEND_ID_HEADER, s.id);
        return r;
    }
    net::HttpResponse r;
    r.status = *s.answer_status;
    r.body = s.answer_body.value_or("");
    r.headers.emplace_back(SEND_ID_HEADER, s.id);
    return r;
}

// --- SendJournal ---

SendJournal::SendJournal(std::unique_ptr<journal::JournalStore> store, JournalLimits limits)
    : store_(store ? std::move(store) : std::make_unique<journal::JournalStore>(":memory:")), limits_(limits) {}

std::string SendJournal::next_id() { return std::to_string(store_->run_number()) + "-" + std::to_string(++next_); }

SendJournal::Admission SendJournal::admit(const Request& r) {
    Admission out;
    const std::int64_t now = now_ms();
    std::lock_guard lk(m_);
    if (!r.idempotency_key.empty()) {
        const auto since = now - std::chrono::duration_cast<std::chrono::milliseconds>(IDEMPOTENCY_WINDOW).count();
        if (const auto seen = store_->idempotency(r.caller, r.idempotency_key, since)) {
            if (seen->body_hash != r.body_hash) {
                log::warning("⚠️ 幂等键 " + logging::shorten_for_log(r.idempotency_key) + " 已用于不同的请求，已拒绝");
                out.answer = net::error_response(422, net::ErrorCode::idempotency_conflict, KEY_REUSED_MESSAGE);
                return out;
            }
            if (const auto live = live_.find(seen->send_id); live != live_.end()) {
                out.repeat_of = live->second;
                return out;
            }
            if (const auto first = store_->find(seen->send_id); first && first->answer_status) {
                out.answer = answer_of(*first);
                out.replayed = true;
                return out;
            }
            // The first send's record is gone (retention): a new send.
        }
    }
    if (r.async) {
        if (live_async_ >= limits_.max_queued_async) {
            out.answer = too_many("待发送队列已满（" + std::to_string(limits_.max_queued_async) + "条）");
            return out;
        }
        const std::uint64_t bytes = r.payload ? r.payload->size() : 0;
        if (queued_bytes_ + bytes > limits_.max_queued_bytes) {
            out.answer = too_many("待发送内容已达上限");
            return out;
        }
    } else {
        if (live_sync_ >= limits_.max_waiting_sync) {
            out.answer = too_many("等待发送的请求已达上限（" + std::to_string(limits_.max_waiting_sync) + "条）");
            return out;
        }
    }

    journal::StoredSend s;
    s.id = next_id();
    s.action = r.key;
    s.caller = r.caller;
    s.async = r.async;
    s.state = "queued";
    s.accepted_ms = now;
    s.expires_ms = r.expires_ms;
    s.asked = summarize_request(r.key, r.body ? *r.body : json()).dump(-1, ' ', false, json::error_handler_t::replace);
    journal::IdempotencyEntry key;
    if (!r.idempotency_key.empty()) key = {r.caller, r.idempotency_key, r.body_hash, s.id, now};
    store_->insert(s, r.async ? r.payload : nullptr, r.idempotency_key.empty() ? nullptr : &key);
    auto record = std::make_shared<SendRecord>(this, std::move(s));
    add_live(record);
    if (!r.idempotency_key.empty()) live_keys_[record->id()] = {r.caller, r.idempotency_key};
    if (r.on_accepted) r.on_accepted(record);
    // Retention is kept as records come, a few at a time.
    if (++since_prune_ >= 500) {
        since_prune_ = 0;
        try {
            store_->prune(limits_.retention, now,
                          now - std::chrono::duration_cast<std::chrono::milliseconds>(IDEMPOTENCY_WINDOW).count());
        } catch (const std::exception& e) {
            log::error(std::string("清理发送记录失败: ") + e.what());
        }
    }
    out.record = std::move(record);
    return out;
}

std::shared_ptr<SendRecord> SendJournal::begin(const std::string& key, const json& request, std::string caller) {
    Request r;
    r.key = key;
    r.body = &request;
    r.caller = std::move(caller);
    auto a = admit(r);
    return a.record;
}

void SendJournal::started(SendRecord& r) {
    const auto at = now_ms();
    {
        std::lock_guard lk(r.m_);
        r.stored_.state = "sending";
        r.stored_.started_ms = at;
    }
    try {
        store_->mark_sending(r.id(), at);
    } catch (const std::exception& e) {
        log::error(std::string("写入发送记录失败: ") + e.what());
    }
}

void SendJournal::ended(SendRecord& r, const journal::StoredSend& stored, bool forget_key) {
    try {
        store_->finish(stored);
    } catch (const std::exception& e) {
        log::error(std::string("写入发送记录失败: ") + e.what());
    }
    std::lock_guard lk(m_);
    if (const auto k = live_keys_.find(r.id()); k != live_keys_.end()) {
        if (forget_key) {
            try {
                store_->forget_idempotency(k->second.first, k->second.second);
            } catch (const std::exception& e) {
                log::error(std::string("写入发送记录失败: ") + e.what());
            }
        }
        live_keys_.erase(k);
    }
    remove_live(r.id());
}

void SendJournal::add_live(const std::shared_ptr<SendRecord>& r) {
    live_[r->id()] = r;
    if (r->async()) ++live_async_;
    else ++live_sync_;
    queued_bytes_ += r->stored_.payload_bytes;
}

void SendJournal::remove_live(const std::string& id) {
    const auto it = live_.find(id);
    if (it == live_.end()) return;
    const auto& r = it->second;
    if (r->async()) --live_async_;
    else --live_sync_;
    queued_bytes_ -= std::min(queued_bytes_, r->stored_.payload_bytes);
    live_.erase(it);
}

std::vector<std::shared_ptr<SendRecord>> SendJournal::recover() {
    const auto now = now_ms();
    for (const auto& s : store_->recover(now, RESTARTED_MESSAGE)) {
        log::error("❌ 发送 " + s.id + "（" + s.action + "）在服务结束时正在进行，已标记为中断：送达情况未知，不会重发");
        report_send_end(s, s.answer_body.value_or(""));
    }
    store_->prune(limits_.retention, now,
                  now - std::chrono::duration_cast<std::chrono::milliseconds>(IDEMPOTENCY_WINDOW).count());
    std::vector<std::shared_ptr<SendRecord>> out;
    std::lock_guard lk(m_);
    for (auto& s : store_->queued_async()) {
        auto rec = std::make_shared<SendRecord>(this, std::move(s));
        add_live(rec);
        out.push_back(std::move(rec));
    }
    return out;
}

std::optional<std::string> SendJournal::payload(const std::string& id) const { return store_->payload(id); }

std::optional<SendJournal::Found> SendJournal::find(const std::string& id) const {
    std::shared_ptr<SendRecord> live;
    {
        std::lock_guard lk(m_);
        if (const auto it = live_.find(id); it != live_.end()) live = it->second;
    }
    if (live) return Found{live->to_json(), live->caller(), live};
    const auto s = store_->find(id);
    if (!s) return std::nullopt;
    return Found{stored_to_json(*s), s->caller, nullptr};
}

ojson SendJournal::to_json() const {
    const auto rows = store_->newest(SEND_LIST_SIZE);
    ojson sends = ojson::array();
    for (const auto& s : rows) {
        std::shared_ptr<SendRecord> live;
        {
            std::lock_guard lk(m_);
            if (const auto it = live_.find(s.id); it != live_.end()) live = it->second;
        }
        sends.push_back(live ? live->to_json() : stored_to_json(s));
    }
    return {{"sends", std::move(sends)}};
}

std::size_t SendJournal::waiting_sync() const {
    std::lock_guard lk(m_);
    return live_sync_;
}

std::size_t SendJournal::queued_async() const {
    std::lock_guard lk(m_);
    return live_async_;
}

platform::ProcessSlot<std::unique_ptr<SendJournal>>& send_journal_slot() {
    static platform::ProcessSlot<std::unique_ptr<SendJournal>> slot("the send journal");
    return slot;
}

SendJournal& send_journal() { return *send_journal_slot().get(); }

void open_send_journal(const std::filesystem::path& folder, JournalLimits limits) {
    std::unique_ptr<journal::JournalStore> store;
    const auto file = folder / journal::JOURNAL_FILE_NAME;
    try {
        store = std::make_unique<journal::JournalStore>(file);
        if (const auto& moved = store->moved_aside())
            log::error("❌ 发送记录数据库已损坏（" + moved->why + "），已移至 " + platform::path_to_utf8(moved->to) +
                       "，并新建了数据库");
        log::info("发送记录数据库: " + platform::path_to_utf8(file) + "（SQLite " + journal::sqlite_version() + "）");
    } catch (const std::exception& e) {
        log::error(std::string("❌ 无法打开发送记录数据库（") + e.what() + "），发送记录只保存在内存中，重启后丢失");
        store = nullptr;
    }
    send_journal_slot().set(std::make_unique<SendJournal>(std::move(store), limits));
}

}  // namespace qp::service
