/*
 * Keeps a record of each desktop action from its request to its answer and lists the records as
 * JSON. A request calls begin() for its record, run() once it holds the desktop, and answer()
 * last, which settles the final status; run() is skipped when the desktop was never taken. The
 * journal and the request share the record, so one dropped from the list stays valid until its
 * request ends. Listing may happen while an action runs, so the status fields that change are
 * guarded by the record's own mutex, apart from the journal's.
 */
#include "service/sendJournal.h"

#include "platform/settings.h"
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
    // An Origin header that normalises to nothing gets a mark of its own, so it is not mistaken
    // for a local program.
    const std::string origin = platform::normalise_origin(it->second);
    return origin.empty() ? std::string("(无效的来源)") : origin;
}

SendRecord::SendRecord(std::string id, std::string key, std::string caller, ojson asked)
    : id_(std::move(id)), key_(std::move(key)), caller_(std::move(caller)), asked_(std::move(asked)),
      started_(std::chrono::system_clock::now()) {}

ActionResult SendRecord::run(const DesktopStep& step) {
    trace_.step("desktop_wait", "ok");
    if (auto refusal = wecom::check_input_desktop()) {
        trace_.step("desktop_check", "locked");
        trace_.fail(*refusal);
        // Returns without setting reported_; the dispatcher turns the error into a 400, from which
        // answer() derives "failed".
        ActionResult refused;
        refused.error = *refusal;
        return refused;
    }
    trace_.step("desktop_check", "ok");
    ActionResult result;
    {
        // The scope ends with this block, also when the step throws, so later work is not noted in
        // this trace.
        delivery::TraceScope scope(trace_);
        result = step();
    }
    // A refusal says best why nothing went out; once something was sent, the
    // caller must hear that instead (a retry would send it twice).
    if (auto refusal = trace_.failure(); refusal && result.error) result.error = *refusal;
    std::lock_guard lk(m_);
    // An error outranks a list of failed items. If the step throws, this line is not reached and
    // reported_ stays empty.
    reported_ = result.error ? "failed" : result.failed.empty() ? "success" : "partial";
    failed_ = result.failed;
    return result;
}

net::HttpResponse SendRecord::answer(net::HttpResponse r) {
    std::string error;
    if (r.status != 200) {
        // Parses without exceptions: a body that is not JSON is no object, and the error becomes
        // for example "HTTP 500". A 200 is not parsed, as its body may be streamed.
        const json body = json::parse(r.body, nullptr, false);
        error = body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                         : "HTTP " + std::to_string(r.status);
    }
    {
        std::lock_guard lk(m_);
        // Without a report (an error raised, the desktop never taken) only
        // a 200 counts as sent.
        status_ = r.status != 200 ? "failed" : reported_.empty() ? "success" : reported_;
        error_ = error;
        duration_ = trace_.elapsed();
    }
    r.headers.emplace_back(SEND_ID_HEADER, id_);
    return r;
}

ojson SendRecord::to_json() const {
    ojson steps = ojson::array();
    for (const auto& s : trace_.steps()) {
        ojson j = {{"name", s.name}, {"outcome", s.outcome}, {"at_ms", s.at.count()}};
        if (s.item) j["item"] = s.item;
        if (!s.kind.empty()) j["kind"] = s.kind;
        if (!s.error.empty()) j["error"] = s.error;
        steps.push_back(std::move(j));
    }
    std::lock_guard lk(m_);
    // While the action runs the duration is the time so far; answer() then fixes it. Having no
    // error is shown as null.
    return {{"id", id_},
            {"started", format_local_time(started_)},
            {"key", key_},
            {"caller", caller_},
            {"asked", asked_},
            {"steps", std::move(steps)},
            {"duration_ms", status_ == "running" ? trace_.elapsed().count() : duration_.count()},
            {"status", status_},
            {"error", error_.empty() ? ojson(nullptr) : ojson(error_)},
            {"failed", failed_}};
}

std::shared_ptr<SendRecord> SendJournal::begin(const std::string& key, const json& request, std::string caller) {
    // Summarised before locking, so a long request does not hold up the journal.
    ojson asked = summarize_request(key, request);
    std::lock_guard lk(m_);
    // The number is raised under the lock, so no two records share an id; the first one ends in
    // "-1".
    auto record =
        std::make_shared<SendRecord>(run_ + "-" + std::to_string(++next_), key, std::move(caller), std::move(asked));
    records_.push_front(record);
    while (records_.size() > SEND_JOURNAL_SIZE) records_.pop_back();
    return record;
}

std::string SendJournal::run_prefix() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(ms.count());
}

ojson SendJournal::to_json() const {
    std::deque<std::shared_ptr<SendRecord>> copy;
    {
        std::lock_guard lk(m_);
        // Copies only the pointers under the lock. The records are written out after it is
        // released, so a new send need not wait for the listing.
        copy = records_;
    }
    ojson sends = ojson::array();
    for (const auto& r : copy) sends.push_back(r->to_json());
    return {{"sends", std::move(sends)}};
}

SendJournal& send_journal() {
    // Created on the first call, which the language makes safe between threads.
    static SendJournal journal;
    return journal;
}

}  // namespace qp::service
