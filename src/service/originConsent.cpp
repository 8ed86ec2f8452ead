#include "service/originConsent.h"
#include "service/origins.h"
#include "service/serviceMetrics.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "logging/logConfig.h"
#include "logging/shortenForLog.h"
#include "platform/files.h"
#include "platform/desktopLock.h"
#include "platform/processEnding.h"
#include "platform/host.h"
#include "platform/keys.h"
#include "platform/tempFile.h"
#include "platform/utf.h"

namespace qp::service {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxMemoryBytes = 256 * 1024;
constexpr std::size_t kShownChars = 200;

// An origin header as it may appear in a log line or an answer: a hostile
// caller can send any text, so it is cut short.
std::string shown(const std::string& header) {
    if (platform::count_code_points(header) <= kShownChars) return header;
    return platform::first_code_points(header, kShownChars) + "...";
}

// Collects the text entries of the top-level "allowed" and "denied" lists
// one by one while the file is read, so a file cut short still gives the
// entries before the cut. Anything nested deeper is skipped.
struct MemoryEntries final : nlohmann::json_sax<nlohmann::json> {
    std::vector<std::pair<std::string, bool>> found;
    std::vector<bool> arrays;  // open containers, innermost last: array or object
    std::string field;         // the top-level member being read
    static constexpr std::size_t kMaxDepth = 64;

    bool in_list() const {
        return arrays.size() == 2 && arrays[1] && !arrays[0] && (field == "allowed" || field == "denied");
    }
    bool open(bool array) {
        if (arrays.size() >= kMaxDepth) return false;
        arrays.push_back(array);
        return true;
    }
    bool close() {
        if (!arrays.empty()) arrays.pop_back();
        return true;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t& val) override {
        if (in_list()) found.emplace_back(val, field == "allowed");
        return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(false); }
    bool key(string_t& val) override {
        if (arrays.size() == 1) field = val;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

std::string consent_question(const std::string& origin) { return "允许 " + origin + " 通过鹊邮发送消息吗？"; }

bool answer_counts(std::chrono::steady_clock::time_point answered,
                   std::optional<std::chrono::steady_clock::time_point> last_key) {
    return !last_key || answered - *last_key >= CONSENT_KEY_QUIET;
}

OriginConsent::Ask ask_while_desktop_is_free(ShowConsentBox show) {
    return [show = std::move(show)](const std::string& origin, std::chrono::milliseconds limit) {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) return std::optional<bool>();
            auto& desktop = platform::desktop_lock();
            // A box is never put up while the process is ending.
            const auto ending = [] { return platform::ending() != platform::Ending::none; };
            if (desktop.lock_within(left, ending) != platform::FairMutex::Wait::granted) return std::optional<bool>();
            if (ending()) {
                desktop.unlock();
                return std::optional<bool>();
            }
            bool held = true;
            const std::function<void()> release = [&] {
                if (held) {
                    held = false;
                    desktop.unlock();
                }
            };
            std::optional<bool> answer;
            try {
                answer = show(origin, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()),
                              release);
            } catch (...) {
                release();
                throw;
            }
            release();
            if (!answer || answer_counts(clock::now(), platform::last_injected_key())) return answer;
            log::warning("⚠️ 来源 " + logging::shorten_for_log(origin) + " 的授权询问在本服务按键后 1 秒内被回答，可能是按键误触，不予采纳，重新询问");
        }
    };
}

OriginConsent::OriginConsent(Config config) : config_(std::move(config)) { load(); }

std::optional<bool> OriginConsent::known(const std::string& origin) const {
    if (config_.any_origin) return true;
    if (std::find(config_.own.begin(), config_.own.end(), origin) != config_.own.end()) return true;
    if (std::find(config_.allowed.begin(), config_.allowed.end(), origin) != config_.allowed.end()) return true;
    const auto it = answers_.find(origin);
    if (it != answers_.end()) return it->second;
    return std::nullopt;
}

std::chrono::steady_clock::time_point OriginConsent::next_box_at(std::chrono::steady_clock::time_point now) {
    while (!boxes_shown_.empty() && boxes_shown_.front() + std::chrono::hours(1) <= now) boxes_shown_.pop_front();
    auto at = std::max(now, no_box_until_);
    if (boxes_shown_.size() >= config_.boxes_per_hour && !boxes_shown_.empty())
        at = std::max(at, boxes_shown_.front() + std::chrono::hours(1));
    return at;
}

OriginConsent::Verdict OriginConsent::decide(const std::string& origin_header,
                                             const std::function<void()>& before_wait,
                                             std::chrono::seconds* retry_after) {
    using clock = std::chrono::steady_clock;
    const auto tell = [&](clock::duration d) {
        if (retry_after)
            *retry_after = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(d));
    };
    const std::string origin = normalise_origin(origin_header);
    if (origin.empty()) return Verdict::denied;
    // An opaque origin names no site: every sandboxed frame and data: page
    // shares it. Only the settings file can let it in.
    if (origin == "null")
        return std::find(config_.allowed.begin(), config_.allowed.end(), origin) != config_.allowed.end()
                   ? Verdict::allowed
                   : Verdict::denied;

    std::unique_lock lk(m_);
    if (const auto k = known(origin)) return *k ? Verdict::allowed : Verdict::denied;
    const auto now = config_.now();
    std::erase_if(quiet_until_, [&](const auto& q) { return q.second <= now; });
    if (const auto q = quiet_until_.find(origin); q != quiet_until_.end()) {
        tell(q->second - now);
        return Verdict::cooling_down;
    }
    if (asking_.count(origin)) {
        tell(config_.limit * static_cast<long long>(queue_.size() + 1));
        return Verdict::waiting;
    }
    if (queue_.size() >= config_.max_queued) {
        log::warning("⚠️ 等待授权询问的来源过多，已拒绝: " + logging::shorten_for_log(origin));
        tell(config_.limit * static_cast<long long>(queue_.size() + 1));
        return Verdict::waiting;
    }
    // Boxes as a whole are few: none for a while after one nobody answered,
    // and a handful an hour, whichever origins ask.
    if (const auto at = next_box_at(now); at > now) {
        log::warning("⚠️ 授权询问过于频繁，暂不询问来源: " + logging::shorten_for_log(origin));
        tell(at - now);
        return Verdict::waiting;
    }
    asking_.insert(origin);
    queue_.push_back(origin);
    lk.unlock();
    if (before_wait) before_wait();
    lk.lock();

    // One box at a time, in the order the questions came. A question that
    // never got its turn is dropped, not counted as unanswered.
    const auto turn_by = clock::now() + config_.limit * static_cast<long long>(config_.max_queued + 1);
    const bool my_turn =
        turn_.wait_until(lk, turn_by, [&] { return !box_open_ && !queue_.empty() && queue_.front() == origin; });
    const auto box_at = my_turn ? next_box_at(config_.now()) : clock::time_point::max();
    if (!my_turn || box_at > config_.now()) {
        // No turn, or the box before it went unanswered or used up the hour.
        queue_.erase(std::find(queue_.begin(), queue_.end(), origin));
        asking_.erase(origin);
        turn_.notify_all();
        tell(my_turn ? box_at - config_.now() : config_.limit);
        return Verdict::waiting;
    }
    queue_.pop_front();
    box_open_ = true;
    boxes_shown_.push_back(config_.now());
    lk.unlock();

    log::info("🔐 首次收到来自 " + logging::shorten_for_log(origin) + " 的请求，询问用户是否允许");
    std::optional<bool> answer;
    try {
        if (config_.ask) answer = config_.ask(origin, config_.limit);
    } catch (const std::exception& e) {
        log::info("无法显示授权询问框，按拒绝处理: " + std::string(e.what()));
    }
    if (!answer)
        log::info("⏱️ 来源 " + logging::shorten_for_log(origin) + " 的授权询问无人回答，本次按拒绝处理，" +
                  std::to_string(std::chrono::duration_cast<std::chrono::minutes>(config_.quiet).count()) +
                  "分钟内不再询问");
    else
        log::info(std::string(*answer ? "✅ 用户允许来源 " : "⛔ 用户拒绝来源 ") + logging::shorten_for_log(origin));

    count_consent_answer(answer);
    lk.lock();
    if (answer) {
        answers_[origin] = *answer;
        save();
    } else {
        quiet_until_[origin] = config_.now() + config_.quiet;
        no_box_until_ = config_.now() + config_.quiet;
    }
    box_open_ = false;
    asking_.erase(origin);
    turn_.notify_all();
    if (!answer) {
        tell(config_.quiet);
        return Verdict::cooling_down;
    }
    return *answer ? Verdict::allowed : Verdict::denied;
}

bool OriginConsent::is_own(const std::string& origin_header) const {
    const std::string origin = normalise_origin(origin_header);
    return !origin.empty() && std::find(config_.own.begin(), config_.own.end(), origin) != config_.own.end();
}

OriginConsent::Listing OriginConsent::listing() const {
    std::lock_guard lk(m_);
    Listing l;
    l.any_origin = config_.any_origin;
    for (const auto& o : config_.allowed) l.allowed.emplace_back(o, "设置文件");
    for (const auto& [o, yes] : answers_) {
        const bool in_settings = std::find(config_.allowed.begin(), config_.allowed.end(), o) != config_.allowed.end();
        if (yes && !in_settings) l.allowed.emplace_back(o, "用户允许");
        if (!yes && !in_settings) l.denied.push_back(o);
    }
    return l;
}

// {"allowed": [...], "denied": [...]}. The folder is the user's own and any
// program of the user may write there: the file is read with a size limit and
// only well-formed origins are taken from it.
void OriginConsent::load() {
    if (config_.memory_file.empty()) return;
    std::error_code ec;
    if (!fs::is_regular_file(config_.memory_file, ec)) return;
    const auto size = fs::file_size(config_.memory_file, ec);
    std::ifstream in(config_.memory_file, std::ios::binary);
    if (ec || !in) {
        log::warning("⚠️ 来源授权记录文件无法读取，已忽略: " + platform::path_to_utf8(config_.memory_file));
        return;
    }
    // At most the limit is read; an oversized file gives the entries that
    // lie whole within it.
    const bool oversized = size > kMaxMemoryBytes;
    std::string text(static_cast<std::size_t>(std::min<std::uintmax_t>(size, kMaxMemoryBytes)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    MemoryEntries entries;
    const bool whole = nlohmann::json::sax_parse(text, &entries, nlohmann::json::input_format_t::json, false);
    if (!whole && !oversized) {
        log::warning("⚠️ 来源授权记录文件不是有效的JSON，已忽略: " + platform::path_to_utf8(config_.memory_file));
        return;
    }
    for (const auto& [origin, value] : entries.found) {
        const std::string o = normalise_origin(origin);
        if (o == "null") {
            log::warning("⚠️ 来源授权记录中的 null 来源已忽略（只有设置文件能允许它）: " +
                         platform::path_to_utf8(config_.memory_file));
            continue;
        }
        if (!o.empty()) answers_[o] = value;
    }
    if (oversized)
        log::warning("⚠️ 来源授权记录文件过大（" + std::to_string(size) + " 字节），只读取了前 " +
                     std::to_string(kMaxMemoryBytes) + " 字节中的 " + std::to_string(entries.found.size()) +
                     " 条记录: " + platform::path_to_utf8(config_.memory_file));
}

// Written next to itself under a fresh name, then renamed over the old file,
// so a crash or a second copy never leaves half a file.
void OriginConsent::save() const {
    if (config_.memory_file.empty()) return;
    nlohmann::ordered_json j = {{"allowed", nlohmann::ordered_json::array()},
                                {"denied", nlohmann::ordered_json::array()}};
    for (const auto& [o, yes] : answers_) j[yes ? "allowed" : "denied"].push_back(o);
    try {
        const fs::path dir = config_.memory_file.parent_path();
        fs::create_directories(dir);
        const fs::path tmp = platform::create_unique_file(dir, "origin_consent_", ".tmp");
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << j.dump(2) << '\n';
            out.flush();
            if (!out) {
                std::error_code ec;
                fs::remove(tmp, ec);
                throw std::runtime_error("写入失败");
            }
        }
        platform::replace_file(tmp, config_.memory_file);
    } catch (const std::exception& e) {
        log::warning("⚠️ 无法保存来源授权记录（本次运行内仍然有效）: " + std::string(e.what()));
    }
}

namespace {

net::HttpResponse refused(const net::HttpRequest& req, const std::string& header,
                          net::ErrorCode code = net::ErrorCode::origin_denied) {
    const std::string origin = shown(header);
    log::warning("⚠️ 来源未获授权，已拒绝请求 " + logging::shorten_for_log(req.method) + " " +
                 logging::shorten_for_log(req.path) + ": " + logging::shorten_for_log(origin));
    return net::error_response(403, code, "来源未获授权: " + origin);
}

net::HttpResponse with_retry_after(net::HttpResponse r, std::chrono::seconds after) {
    if (after.count() > 0) r.headers.emplace_back("Retry-After", std::to_string(after.count()));
    return r;
}

// A browser's request from another site's page that carries no Origin (an
// image, a script, a frame, a no-cors fetch): refused without asking.
net::HttpResponse refused_page_without_origin(const net::HttpRequest& req) {
    const auto site = req.headers.find("sec-fetch-site");
    log::warning("⚠️ 来自网页的请求没有来源头（Sec-Fetch-Site: " + shown(site->second) + "），已拒绝 " + req.method +
                 " " + req.path);
    return net::error_response(403, net::ErrorCode::origin_denied, "来源未获授权");
}

std::string html_escaped(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}
}  // namespace

platform::ProcessSlot<std::unique_ptr<OriginConsent>>& origin_consent_slot() {
    static platform::ProcessSlot<std::unique_ptr<OriginConsent>> slot("the origin consent");
    return slot;
}

OriginConsent* origin_consent() {
    return origin_consent_slot().is_set() ? origin_consent_slot().get().get() : nullptr;
}

bool is_cross_site_browser_request(const net::HttpRequest& req) {
    const auto it = req.headers.find("sec-fetch-site");
    if (it == req.headers.end()) return false;
    std::string v = it->second;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    v.erase(std::remove_if(v.begin(), v.end(), [](unsigned char c) { return c == ' ' || c == '\t'; }), v.end());
    return v != "none" && v != "same-origin";
}

bool is_local_program(const net::HttpRequest& req) {
    return !req.headers.count("origin") && !req.headers.count("sec-fetch-site");
}

net::Handler with_origin_consent(net::Handler handler) {
    return [handler = std::move(handler)](const net::HttpRequest& req) -> net::HttpResponse {
        const auto it = req.headers.find("origin");
        if (it != req.headers.end()) {
            OriginConsent* consent = origin_consent();
            // Without a configured consent (unit tests of the routes) nothing is allowed from pages.
            std::chrono::seconds retry_after{0};
            const auto verdict = consent ? consent->decide(it->second, [&] { req.leave_handler_slot(); }, &retry_after)
                                         : OriginConsent::Verdict::denied;
            if (verdict == OriginConsent::Verdict::waiting) {
                log::warning("⚠️ 来源正在等待授权，已拒绝请求 " + shown(req.method) + " " + shown(req.path) + ": " +
                             shown(it->second));
                return with_retry_after(net::error_response(403, net::ErrorCode::origin_pending, "来源等待授权中"),
                                        retry_after);
            }
            if (verdict == OriginConsent::Verdict::cooling_down)
                return with_retry_after(refused(req, it->second, net::ErrorCode::origin_cooldown), retry_after);
            if (verdict != OriginConsent::Verdict::allowed) return refused(req, it->second);
        } else if (is_cross_site_browser_request(req)) {
            return refused_page_without_origin(req);
        }
        return handler(req);
    };
}

net::Handler with_own_origin_only(net::Handler handler) {
    return [handler = std::move(handler)](const net::HttpRequest& req) -> net::HttpResponse {
        const auto it = req.headers.find("origin");
        if (it != req.headers.end()) {
            OriginConsent* consent = origin_consent();
            if (!consent || !consent->is_own(it->second)) return refused(req, it->second);
        } else if (is_cross_site_browser_request(req)) {
            return refused_page_without_origin(req);
        }
        return handler(req);
    };
}

std::string origin_listing_html() {
    OriginConsent* consent = origin_consent();
    if (!consent) return "<li class=\"muted\">（未启用）</li>";
    const OriginConsent::Listing l = consent->listing();
    std::string html;
    if (l.any_origin) html += "<li>任何来源（设置 <code>allowed_origins = *</code>）</li>";
    for (const auto& [origin, source] : l.allowed)
        html += "<li><code>" + html_escaped(origin) + "</code> — " + html_escaped(source) + "</li>";
    for (const auto& origin : l.denied) html += "<li><code>" + html_escaped(origin) + "</code> — 用户拒绝</li>";
    if (html.empty()) html = "<li class=\"muted\">除本页外，还没有允许任何网页来源。</li>";
    return html;
}

}  // namespace qp::service
