// The local HTTP API: pages, /press, /callQyWx, /health, /api/info, /update.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <fstream>
#include <regex>
#include <sstream>

#include "logging/logConfig.h"
#include "logging/shortenForLog.h"
#include "delivery/requestFields.h"
#include "net/jsonBody.h"
#include "platform/desktop.h"
#include "platform/deviceNames.h"
#include "platform/desktopLock.h"
#include "platform/processEnding.h"
#include "platform/host.h"
#include "platform/sim/simDesktop.h"
#include "platform/settings.h"
#include "platform/utf.h"
#include "service/globalResources.h"
#include "service/originConsent.h"
#include "service/outbox.h"
#include "service/press.h"
#include "service/settings.h"
#include "service/readiness.h"
#include "service/sendJournal.h"
#include "service/serviceMetrics.h"
#include "service/timeText.h"
#include "update/update.h"
#include "wecom/lockedScreen.h"
#include "wecom/openQywx.h"
#include "platform/text.h"

namespace qp::service {
namespace fs = std::filesystem;
using net::error_response;
using net::ErrorCode;
using net::HttpRequest;
using net::HttpResponse;
using net::json_response;
using ojson = nlohmann::ordered_json;

namespace {

// Cuts the parameters off at the first ';', drops white space and lowers the case, so "
// Application/JSON ; charset=utf-8" becomes "application/json". Without a ';' find gives npos and
// substr keeps the whole text.
std::string media_type(const std::string& content_type) {
    std::string m = content_type.substr(0, content_type.find(';'));
    m.erase(std::remove_if(m.begin(), m.end(), [](unsigned char c) { return std::isspace(c); }), m.end());
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
    return m;
}

// application/json, and the structured forms such as application/ld+json.
bool is_json_request(const HttpRequest& req) {
    const std::string m = media_type(req.content_type);
    // rfind at position 0 tests only the start. Both ends must fit: "text/x+json" has the suffix
    // but is still refused.
    return m == "application/json" ||
           (m.rfind("application/", 0) == 0 && m.size() > 5 && m.compare(m.size() - 5, 5, "+json") == 0);
}


// The request as logged: long texts (base64 pictures) shortened to their
// first characters and their length, so one request cannot flood the log.
// Walks the document with a stack of its own, so no input nests it deeper.
nlohmann::json shorten_for_log(const nlohmann::json& j) {
    // Only string values are shortened. Numbers, booleans and null pass unchanged, and so do the
    // member names of objects.
    const auto leaf = [](const nlohmann::json& v) -> nlohmann::json {
        if (!v.is_string()) return v;
        return logging::shorten_for_log(v.get_ref<const std::string&>());
    };
    const auto empty_like = [](const nlohmann::json& v) {
        return v.is_array() ? nlohmann::json::array() : nlohmann::json::object();
    };
    if (!j.is_structured()) return leaf(j);
    nlohmann::json out = empty_like(j);
    struct Frame {
        const nlohmann::json* from;
        nlohmann::json::const_iterator next;
        nlohmann::json* to;  // stays valid: only the innermost open container grows
    };
    // For {"a":["x",1]} the root frame creates an empty array under "a" and pushes a frame for it.
    // That frame copies both elements and is popped, then the root frame finds its end and the
    // loop stops.
    std::vector<Frame> stack{{&j, j.begin(), &out}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.from->end()) {
            stack.pop_back();
            continue;
        }
        // Advanced before a child is pushed, so that the parent goes on with its next element once
        // the child's frame is popped.
        const auto it = f.next++;
        nlohmann::json* slot;
        if (f.from->is_array()) {
            f.to->push_back(nullptr);
            slot = &f.to->back();
        } else {
            slot = &(*f.to)[it.key()];
        }
        if (it->is_structured()) {
            *slot = empty_like(*it);
            // push_back may move the stack's storage, which would leave the reference f dangling.
            stack.push_back({&*it, it->begin(), slot});  // f is not used past this point
        } else {
            *slot = leaf(*it);
        }
    }
    return out;
}

// How long a desktop action may wait for its turn at the desktop before it
// is refused. Tests on Linux may shorten it.
std::chrono::milliseconds desktop_wait_limit() {
    // Worked out on the first call and kept, so a setting changed later has no effect in this
    // process.
    static const std::chrono::milliseconds limit = [] {
        if (const auto ms = platform::test_time_setting("QUILLPOST_DESKTOP_WAIT_MS")) return *ms;
        return std::chrono::milliseconds(120'000);
    }();
    return limit;
}

// The answer to an action that arrives, or still waits for the desktop, while
// the process ends: nothing of it is done.
std::optional<HttpResponse> refusal_while_ending() {
    switch (platform::ending()) {
        case platform::Ending::none: return std::nullopt;
        case platform::Ending::update:
            log::warning("服务正在更新，本次操作未执行");
            return error_response(503, ErrorCode::update_in_progress, update::UPDATING_MESSAGE);
        case platform::Ending::stop: break;
    }
    log::warning("服务正在退出，本次操作未执行");
    return error_response(503, ErrorCode::stopping, STOPPING_MESSAGE);
}

// Why no desktop action may start now (the process is ending), without a
// log line: the outbox asks it often. Nothing: they may.
std::optional<HttpResponse> desktop_closed() {
    switch (platform::ending()) {
        case platform::Ending::none: return std::nullopt;
        case platform::Ending::update: return error_response(503, ErrorCode::update_in_progress, update::UPDATING_MESSAGE);
        case platform::Ending::stop: break;
    }
    return error_response(503, ErrorCode::stopping, STOPPING_MESSAGE);
}

// Waits until `until` for the desktop. Nothing when the turn came (`lock`
// then holds the desktop); otherwise the answer: the process is ending (a
// stop or an update's hand-over), the caller has gone (nothing may be typed
// for nobody, and a caller that retries would get the message twice), or the
// desktop stayed busy too long.
std::optional<HttpResponse> wait_for_desktop(const std::function<bool()>& caller_gone,
                                             std::chrono::steady_clock::time_point until,
                                             std::unique_lock<platform::FairMutex>& lock) {
    if (auto refusal = refusal_while_ending()) return refusal;
    const auto ending = [] { return platform::ending() != platform::Ending::none; };
    auto& desktop = platform::desktop_lock();
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), until - std::chrono::steady_clock::now());
    const auto wait = desktop.lock_within(left, [&] { return caller_gone() || ending(); });
    if (wait == platform::FairMutex::Wait::granted) {
        lock = std::unique_lock(desktop, std::adopt_lock);
        if (auto refusal = refusal_while_ending()) {
            lock.unlock();
            return refusal;
        }
        if (!caller_gone()) return std::nullopt;
        lock.unlock();
    }
    if (auto refusal = refusal_while_ending()) return refusal;
    if (wait == platform::FairMutex::Wait::timed_out) {
        log::warning("等待桌面超过" + std::to_string(desktop_wait_limit().count() / 1000) + "秒，操作未执行");
        return error_response(503, ErrorCode::desktop_busy, "桌面忙，请稍后重试");
    }
    log::info("调用方已断开，取消发送");
    return error_response(503, ErrorCode::caller_gone, "调用方已断开，取消发送");
}

// What an action reported, as the caller is answered.
HttpResponse answer_for(const std::string& key, ActionResult outcome) {
    if (outcome.error) return error_response(400, outcome.code, *outcome.error);
    ojson& result = outcome.result;
    if (result.is_object() && result.contains("status") && result["status"] == "error") {
        const auto m = result.find("message");
        const auto c = result.find("code");
        ojson refusal{{"error", m != result.end() && m->is_string() ? m->get<std::string>() : "操作执行失败"},
                      {"code", c != result.end() && c->is_string() ? c->get<std::string>()
                                                                   : std::string(net::code_name(ErrorCode::action_failed))}};
        if (const auto f = result.find("failed"); f != result.end()) refusal["failed"] = std::move(*f);
        return net::json_response(400, refusal);
    }
    // The result (megabytes of screenshots) is moved into the answer, not
    // copied, and written out as it is serialized: its text is never built whole.
    ojson envelope{{"status", "success"}, {"key", key}, {"result", std::move(result)}};
    if (!outcome.failed.empty()) envelope["failed"] = std::move(outcome.failed);
    return net::streamed_json_response(200, std::move(envelope));
}

const Action* find_action(const std::string& key) {
    const auto& table = dispatch_table();
    const auto action = std::find_if(table.begin(), table.end(), [&](const Action& a) { return a.key == key; });
    return action == table.end() ? nullptr : &*action;
}

// Runs `body` of a send and turns what it raised into the answer.
HttpResponse guarded(const std::string& key, const std::function<HttpResponse()>& body) {
    try {
        return body();
    } catch (const delivery::RequestRefused& e) {
        return error_response(400, e.code, e.what());
    } catch (const std::exception& e) {
        log::error_with_trace("执行" + key + "操作时出错: " + e.what(), logging::stack_text(e, key));
        return error_response(400, net::code_of(e, ErrorCode::action_failed), std::string("执行操作失败: ") + e.what());
    }
}

// The desktop step of an action: its downloads first when it has them.
DesktopStep desktop_step(const Action& action, const std::shared_ptr<const nlohmann::json>& body) {
    if (action.prepare) return action.prepare(*body);
    return [fn = action.fn, body] { return fn(*body); };
}

// An asynchronous send's desktop step, from its request in the store (its
// downloads done). False when the send ended instead (its answer given).
bool make_async_step(OutboxEntry& e) {
    SendRecord& record = *e.record;
    const auto payload = send_journal().payload(record.id());
    const Action* action = find_action(record.key());
    if (!payload || !action) {
        log::error("发送 " + record.id() + " 的内容已丢失，未执行");
        record.answer(error_response(500, ErrorCode::internal_error, "发送内容已丢失，未执行"));
        return false;
    }
    bool made = false;
    auto refusal = guarded(record.key(), [&] {
        auto body = std::make_shared<const nlohmann::json>(net::parse_json_body(*payload));
        e.step = desktop_step(*action, body);
        e.keep_alive = body;
        made = true;
        return HttpResponse{};
    });
    if (!made) record.answer(std::move(refusal));
    return made;
}

// The outbox's work: one send, from its turn to its answer.
void run_send(OutboxEntry& e) {
    SendRecord& record = *e.record;
    if (!record.async()) {
        auto r = guarded(record.key(), [&] {
            std::unique_lock<platform::FairMutex> lock;
            if (auto refusal = wait_for_desktop([&] { return e.gone && e.gone->load(); }, e.wait_until, lock))
                return *refusal;
            return answer_for(record.key(), record.run(e.step));
        });
        r = record.answer(std::move(r));
        if (r.status == 200) note_send_succeeded();
        if (e.reply) e.reply->complete(std::move(r));
        return;
    }
    // An asynchronous send: its step was made ready (downloads done) before
    // its turn, or is made now from its request in the store.
    if (!e.step && !make_async_step(e)) return;
    log::info("开始异步发送 " + record.id() + "（" + record.key() + "）");
    const auto deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(record.expires_ms().value_or(0)));
    bool expired = false, closed = false;
    auto r = guarded(record.key(), [&] {
        std::unique_lock<platform::FairMutex> lock;
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               deadline - std::chrono::system_clock::now());
        if (auto refusal = wait_for_desktop([] { return false; }, until, lock)) {
            closed = desktop_closed().has_value();
            expired = !closed;
            return *refusal;
        }
        return answer_for(record.key(), record.run(e.step));
    });
    // The service is closing: the send stays queued for the next start.
    if (closed) return;
    if (expired) record.expire();
    else if (record.answer(std::move(r)).status == 200) note_send_succeeded();
}

// Whether an asynchronous send downloads before it can go (its downloads
// then run beside the queue, not in it).
bool needs_downloads(const OutboxEntry& e) {
    const Action* action = find_action(e.record->key());
    return action && action->prepare;
}

// Whether the client can take an asynchronous send now: running with its
// main window (shown, or hidden in the tray), the session unlocked, its own
// desktop in front.
bool client_ready() {
    try {
        if (!wecom::is_wechat_work_running()) return false;
        // A main window closed to the tray counts: the send shows it, as a sync one does.
        if (wecom::find_wechat_work_window().empty() && wecom::find_hidden_wechat_work_window().empty()) return false;
        return !wecom::locked_screen_refusal(platform::desktop().input_desktop());
    } catch (const std::exception&) {
        return false;
    }
}

// An answer from the client's readiness, on the event loop: at once from a
// look less than a second old, else once the probe has looked. A probe that
// does not come back within READINESS_WAIT is answered from its last look.
constexpr std::chrono::seconds READINESS_WAIT{5};
HttpResponse readiness_answer(std::function<HttpResponse(const ClientReadiness&)> make) {
    if (const auto r = fresh_client_readiness()) return make(*r);
    auto reply = std::make_shared<net::DeferredAnswer>(
        READINESS_WAIT, [make] { return make(last_client_readiness()); });
    with_client_readiness([reply, make](const ClientReadiness& r) { reply->complete(make(r)); });
    return net::deferred_response(reply);
}

// Measured on the steady clock, so setting the computer's time does not change the uptime.
std::string uptime_text() {
    return format_duration(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_steady_time()));
}

// The API's description: the document in the resource folder with this run's
// address and version filled in.
HttpResponse openapi_document() {
    const fs::path file = get_resource_path("templates/openapi.json");
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ojson doc = ojson::parse(ss.str(), nullptr, false);
    if (!in || !doc.is_object()) {
        logging::http_server_logger().error("接口描述文件缺失或无效: " + file.string());
        return error_response(500, ErrorCode::internal_error, "接口描述不可用");
    }
    doc["info"]["version"] = CURRENT_VERSION;
    doc["servers"] = ojson::array({{{"url", "http://127.0.0.1:" + std::to_string(settings().listening_port())}}});
    return json_response(200, doc);
}

HttpResponse render_template(const std::string& name, const std::map<std::string, std::string>& values) {
    const fs::path file = get_resource_path("templates/" + name);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        logging::http_server_logger().error("模板不存在: " + file.string());
        return error_response(500, ErrorCode::internal_error, "模板不存在: " + name);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    static const std::regex placeholder(R"(\{\{\s*([A-Za-z_][A-Za-z0-9_]*)\s*\}\})");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), placeholder);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out.append(text, last, it->position() - last);
        const auto v = values.find((*it)[1].str());
        if (v != values.end()) out += v->second;  // values are our own, HTML-safe texts
        last = it->position() + it->length();
    }
    out.append(text, last, std::string::npos);
    HttpResponse r;
    r.content_type = "text/html; charset=utf-8";
    r.body = std::move(out);
    return r;
}

// A file of the static folder, checked before it is opened: the path as
// resolved (links followed) must be a regular file inside the folder, and
// no part of it may be a name Windows opens as a device ("static/CON" would
// wait on console input, a FIFO on Linux would never answer).
HttpResponse serve_static(const HttpRequest& req) {
    const std::string rel = req.path.substr(std::string("/static/").size());
    const auto not_found = [&] { return error_response(404, ErrorCode::not_found, "请求的路径不存在: " + req.path); };
    if (rel.empty()) return not_found();
    const fs::path rel_path = platform::path_from_utf8(rel);
    for (const auto& part : rel_path)
        if (platform::is_windows_device_name(platform::path_to_utf8(part))) return not_found();
    std::error_code ec;
    const fs::path root = fs::canonical(get_resource_path("static"), ec);
    if (ec) return not_found();
    const fs::path file = fs::canonical((root / rel_path).lexically_normal(), ec);
    if (ec) return not_found();
    const auto [r_end, f_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (r_end != root.end() || file == root || !fs::is_regular_file(fs::status(file, ec))) return not_found();
    std::ifstream in(file, std::ios::binary);
    if (!in) return not_found();
    std::stringstream ss;
    ss << in.rdbuf();
    HttpResponse r;
    const std::string ext = file.extension().string();
    r.content_type = ext == ".jpg" || ext == ".jpeg" ? "image/jpeg"
                     : ext == ".png"                 ? "image/png"
                     : ext == ".css"                 ? "text/css; charset=utf-8"
                     : ext == ".js"                  ? "text/javascript; charset=utf-8"
                                                     : "application/octet-stream";
    r.body = ss.str();
    return r;
}

// The answer of an asynchronous send at its acceptance.
HttpResponse accepted_answer(const std::string& key, const std::string& id) {
    auto r = json_response(202, ojson{{"status", "accepted"}, {"key", key}, {"id", id}});
    r.headers.emplace_back("Location", "/api/sends/" + id);
    r.headers.emplace_back(SEND_ID_HEADER, id);
    return r;
}

HttpResponse replayed(HttpResponse r) {
    r.headers.emplace_back(REPLAYED_HEADER, "true");
    return r;
}

bool wants_async(const HttpRequest& req, const nlohmann::json& body) {
    const auto a = body.find("async");
    if (a != body.end() && a->is_boolean()) return a->get<bool>();
    const auto prefer = req.headers.find("prefer");
    if (prefer == req.headers.end()) return false;
    std::string p = prefer->second;
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::regex_search(p, std::regex(R"((^|[,;\s])respond-async($|[,;\s=]))"));
}

// Accepts a send: stored in the journal, then queued in the outbox. An
// asynchronous send is answered 202 at once; a synchronous one does its
// downloads here and waits in the outbox for its turn, its caller waiting
// for the deferred answer.
HttpResponse accept_send(const HttpRequest& req, const Action& action, std::shared_ptr<const nlohmann::json> body) {
    const std::string& key = action.key;
    SendJournal::Request r;
    r.key = key;
    r.body = body.get();
    r.caller = caller_of(req);
    r.async = wants_async(req, *body);
    if (const auto a = body->find("async"); a != body->end() && !a->is_null() && !a->is_boolean())
        return error_response(400, ErrorCode::invalid_field, "'async'必须是布尔值");
    if (const auto e = body->find("expiresIn"); e != body->end() && !e->is_null()) {
        if (!e->is_number() || e->get<double>() < 1 || e->get<double>() > MAX_EXPIRES_IN.count())
            return error_response(400, ErrorCode::invalid_field, "'expiresIn'必须是1到" + std::to_string(MAX_EXPIRES_IN.count()) + "之间的秒数");
        if (r.async) r.expires_ms = static_cast<std::int64_t>(e->get<double>() * 1000);
    }
    if (r.async) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        r.expires_ms = now.count() + r.expires_ms.value_or(DEFAULT_EXPIRES_IN.count() * 1000);
        r.payload = &req.body;
    }
    if (const auto h = req.headers.find("idempotency-key"); h != req.headers.end()) {
        r.idempotency_key = h->second;
    } else if (const auto f = body->find("requestId"); f != body->end() && !f->is_null()) {
        if (!f->is_string()) return error_response(400, ErrorCode::invalid_field, "'requestId'必须是1到200个可打印字符");
        r.idempotency_key = f->get<std::string>();
    }
    if (!r.idempotency_key.empty() || req.headers.count("idempotency-key")) {
        if (!valid_idempotency_key(r.idempotency_key))
            return error_response(400, ErrorCode::invalid_field, "幂等键必须是1到200个可打印字符");
        r.body_hash = body_hash(req.body);
    }
    if (auto refusal = refusal_while_ending()) return *refusal;

    // Sends without downloads join the outbox as they are accepted, so a
    // burst goes out in the order it was accepted.
    DesktopStep step;
    std::shared_ptr<net::DeferredAnswer> reply;
    const auto wait_until = std::chrono::steady_clock::now() + desktop_wait_limit();
    if (r.async) {
        r.on_accepted = [](const std::shared_ptr<SendRecord>& rec) { outbox()->add(async_entry(rec)); };
    } else if (!action.prepare) {
        step = desktop_step(action, body);
        reply = std::make_shared<net::DeferredAnswer>();
        r.on_accepted = [&](const std::shared_ptr<SendRecord>& rec) {
            outbox()->add(OutboxEntry{rec, step, body, req.gone_, wait_until, reply});
        };
    }
    auto admission = send_journal().admit(r);
    if (admission.answer) return admission.replayed ? replayed(std::move(*admission.answer)) : *admission.answer;
    if (const auto& first = admission.repeat_of) {
        log::info("幂等键 " + logging::shorten_for_log(r.idempotency_key) + " 的发送 " + first->id() + " 仍在进行，重复的请求" +
                  (r.async ? "得到其受理答复" : "等待其结果"));
        if (r.async) return replayed(accepted_answer(key, first->id()));
        auto repeat = std::make_shared<net::DeferredAnswer>();
        const std::weak_ptr<net::DeferredAnswer> weak = repeat;
        first->when_ended(
            [weak](const HttpResponse& a) {
                if (const auto r = weak.lock()) r->complete(replayed(a));
            },
            [weak] { return !weak.expired(); });
        return net::deferred_response(repeat);
    }
    auto record = admission.record;
    if (r.async) {
        log::info("已受理异步发送 " + record->id() + "（" + key + "）");
        return accepted_answer(key, record->id());
    }
    if (reply) return net::deferred_response(reply);
    // Downloads happen here, before the queue: a slow server holds up only
    // its own request.
    auto refused = guarded(key, [&] {
        step = desktop_step(action, body);
        return HttpResponse{};
    });
    if (!step) return record->answer(std::move(refused));
    reply = std::make_shared<net::DeferredAnswer>();
    outbox()->add(OutboxEntry{record, std::move(step), body, req.gone_, wait_until, reply});
    return net::deferred_response(reply);
}

HttpResponse press_key(const HttpRequest& req) {
    try {
        log::info("进入请求");
        // A stop takes no new work: nothing is read, downloaded or typed.
        if (platform::ending() == platform::Ending::stop) return *refusal_while_ending();
        if (!is_json_request(req)) return error_response(400, ErrorCode::not_json, "请求必须是JSON格式");
        nlohmann::json body;
        try {
            body = net::parse_json_body(req.body);
        } catch (const std::exception& e) {
            log::error("JSON解析错误: " + logging::shorten_for_log(e.what()));
            return error_response(400, ErrorCode::invalid_json, "无效的JSON格式");
        }
        log::info("press 入参：" + shorten_for_log(body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (!body.is_object()) throw std::runtime_error("请求体必须是JSON对象，收到的是" + std::string(body.type_name()));
        if (!body.contains("key") || body["key"].is_null()) return error_response(400, ErrorCode::missing_field, "缺少必要字段: 'key'");
        const auto& raw = body["key"];
        if (!raw.is_string() || platform::trim_unicode_space(raw.get_ref<const std::string&>()).empty())
            return error_response(400, ErrorCode::invalid_field, "'key'必须是非空字符串");
        const std::string key(platform::trim_unicode_space(raw.get_ref<const std::string&>()));
        const Action* action = find_action(key);
        if (!action) return error_response(400, ErrorCode::unknown_action, "不支持的操作: " + key);
        // A field of the wrong type: refused before anything is done for it.
        if (action->check) {
            try {
                action->check(body);
            } catch (const net::CodedError& e) {
                return error_response(400, e.code, e.what());
            }
        }

        if (!action->drives_desktop) {
            return guarded(key, [&] {
                if (!action->watched) return answer_for(key, action->fn(body));
                // Held by the action's own work beyond this request's end.
                const auto gone = req.gone_;
                return answer_for(key, action->watched(body, [gone] { return gone && gone->load(); }));
            });
        }
        // A send is answered before the process may end, even when a stop
        // comes while it still downloads or waits for its turn.
        req.owe_answer_before_exit();
        return accept_send(req, *action, std::make_shared<const nlohmann::json>(std::move(body)));
    } catch (const std::exception& e) {
        log::error_with_trace(std::string("处理请求时发生未知错误: ") + e.what(), logging::stack_text(e, "press_key"));
        return error_response(500, ErrorCode::internal_error, "服务器内部错误");
    }
}

// GET /api/sends/{id}[?wait=N]: one send's record. A web page reads only
// the records of its own origin's sends (the service's own pages read all);
// with `wait` the answer waits until the send has ended or N seconds have
// passed, holding no handler thread.
HttpResponse send_record(const HttpRequest& req) {
    const std::string id = req.path.substr(std::string("/api/sends/").size());
    if (is_cross_site_browser_request(req) && !req.headers.count("origin"))
        return error_response(403, ErrorCode::origin_denied, "来源未获授权");
    auto found = send_journal().find(id);
    if (!found) return error_response(404, ErrorCode::not_found, SEND_NOT_FOUND_MESSAGE);
    if (const auto origin = req.headers.find("origin"); origin != req.headers.end()) {
        const bool own_page = origin_consent() && origin_consent()->is_own(origin->second);
        if (!own_page && caller_of(req) != found->caller) {
            log::warning("拒绝了来源 " + logging::shorten_for_log(caller_of(req)) + " 读取其他来源的发送记录 " +
                         logging::shorten_for_log(id));
            return error_response(403, ErrorCode::origin_denied, "无权查看其他来源的发送记录");
        }
    }
    std::chrono::milliseconds wait{0};
    static const std::regex wait_param(R"((?:^|&)wait=([0-9]{1,6}(?:\.[0-9]{1,3})?)(?:&|$))");
    std::smatch m;
    if (std::regex_search(req.query, m, wait_param))
        wait = std::min<std::chrono::milliseconds>(MAX_RECORD_WAIT,
                                                   std::chrono::milliseconds(static_cast<long long>(std::stod(m[1]) * 1000)));
    if (wait.count() <= 0 || !found->live) return json_response(200, found->record);
    const auto live = found->live;
    auto reply = std::make_shared<net::DeferredAnswer>(
        wait, [record = std::weak_ptr<SendRecord>(live), id] {
            if (const auto rec = record.lock()) return json_response(200, rec->to_json());
            const auto found = send_journal().find(id);
            return found ? json_response(200, found->record) : error_response(404, ErrorCode::not_found, SEND_NOT_FOUND_MESSAGE);
        });
    // Held weakly: once the poll has been answered (its time ran out) the
    // server lets it go, and the record drops the waiter.
    const std::weak_ptr<net::DeferredAnswer> weak = reply;
    const std::weak_ptr<SendRecord> record = live;
    live->when_ended(
        [weak, record](const HttpResponse&) {
            const auto r = weak.lock();
            const auto rec = record.lock();
            if (r && rec) r->complete(json_response(200, rec->to_json()));
        },
        [weak] { return !weak.expired(); });
    return net::deferred_response(reply);
}

HttpResponse call_qywx(const HttpRequest& req) {
    try {
        wecom::Activation activation;
        try {
            std::unique_lock<platform::FairMutex> lock;
            if (auto refusal = wait_for_desktop([&] { return req.caller_gone(); },
                                                std::chrono::steady_clock::now() + desktop_wait_limit(), lock))
                return *refusal;
            // The caller hears how it went before the process may end.
            req.owe_answer_before_exit();
            activation = wecom::activate_wechat_work();
        } catch (const wecom::MenuStuck& e) {
            return error_response(400, ErrorCode::menu_stuck, std::string("执行操作失败: ") + e.what());
        } catch (const std::exception& e) {
            return error_response(400, ErrorCode::action_failed, std::string("执行操作失败: ") + e.what());
        }
        if (activation == wecom::Activation::ok) {
            log::info("窗口操作成功");
            return json_response(200, ojson{{"status", "success"}, {"key", "窗口操作成功"}});
        }
        // The fail record names the cause, as a send's answer does.
        std::string msg = "尝试通过窗口标题前置失败，可以尝试其他方法。";
        ErrorCode code = ErrorCode::not_foreground;
        switch (activation) {
            case wecom::Activation::not_running:
                msg = wecom::CLIENT_NOT_RUNNING_MESSAGE;
                code = ErrorCode::client_not_running;
                break;
            case wecom::Activation::hung:
                msg = wecom::CLIENT_HUNG_MESSAGE;
                code = ErrorCode::client_hung;
                break;
            case wecom::Activation::no_window: code = ErrorCode::client_hidden; break;
            default: break;
        }
        log::info(msg);
        return json_response(200, ojson{{"status", "fail"}, {"key", msg}, {"code", net::code_name(code)}});
    } catch (const std::exception& e) {
        log::error_with_trace(std::string("处理请求时发生未知错误: ") + e.what(), logging::stack_text(e, "call_qywx"));
        return error_response(500, ErrorCode::internal_error, "服务器内部错误");
    }
}


HttpResponse update_self(const HttpRequest& req) {
    try {
        if (platform::ending() == platform::Ending::stop) return error_response(503, ErrorCode::stopping, STOPPING_MESSAGE);
        if (!is_json_request(req)) return error_response(400, ErrorCode::not_json, "请求必须是JSON格式");
        nlohmann::json body;
        try {
            body = net::parse_json_body(req.body);
        } catch (const net::JsonTooDeep& e) {
            log::error("JSON解析错误: " + logging::shorten_for_log(e.what()));
            return error_response(400, ErrorCode::invalid_json, "无效的JSON格式");
        }
        if (!body.is_object()) throw std::runtime_error("请求体必须是JSON对象，收到的是" + std::string(body.type_name()));
        const auto it = body.find("url");
        if (it == body.end() || !delivery::counts_as_given(*it)) return error_response(400, ErrorCode::missing_field, "缺少必要参数: 'url'");
        const std::string url = it->is_string() ? it->get<std::string>() : it->dump();
        log::info("接收到更新请求，URL: " + logging::shorten_for_log(url));
        // Only a local program may ask for an older version (to roll back a
        // bad release); a web page never can.
        // Which version may be older is the administrator's to say, in the
        // settings file: any program of the user can send a request.
        if (const auto d = body.find("allowDowngrade"); d != body.end() && !d->is_null())
            log::warning("⚠️ 更新请求中的 allowDowngrade 已忽略：只有设置文件的 allow_downgrade 能允许安装旧版本");
        const update::StatusRecord record = update::update_program(url, cleanup_resources);
        return json_response(record.ok() ? 200 : 400, record.to_json());
    } catch (const std::exception& e) {
        log::error_with_trace(std::string("处理更新请求时出错: ") + e.what(), logging::stack_text(e, "update_self"));
        return error_response(500, ErrorCode::internal_error, std::string("服务器内部错误: ") + e.what());
    }
}

}  // namespace

Outbox::Hooks send_outbox_hooks() {
    Outbox::Hooks h;
    h.client_ready = client_ready;
    h.run = run_send;
    h.needs_downloads = needs_downloads;
    h.prepare = [](OutboxEntry& e) { make_async_step(e); };
    h.closed = desktop_closed;
    h.desktop_wait = desktop_wait_limit();
    if (const auto ms = platform::test_time_setting("QUILLPOST_OUTBOX_POLL_MS")) h.poll = *ms;
    return h;
}

void register_routes(net::HttpServer& server) {
    const auto index = [](const HttpRequest&) {
        return render_template("index.html", {{"start_time", format_local_time(start_time())},
                                              {"version", CURRENT_VERSION},
                                              {"pace", platform::pace_name(platform::pace())},
                                              {"allowed_origins", origin_listing_html()}});
    };
    server.route("GET", "/", index);
    server.route("GET", "/index.html", index);
    server.route("GET", "/test.html", [](const HttpRequest&) {
        return render_template("test.html", {{"start_time", format_local_time(start_time())}});
    });
    server.route("POST", "/press", with_origin_consent(press_key));
    server.route("GET", "/callQyWx", with_origin_consent(call_qywx));
    // Answered on the server's event loop: no hand-off to a handler thread.
    server.route(
        "GET", "/health",
        [](const HttpRequest&) {
            // A liveness check: 200 while the service serves, whatever the client's state.
            return readiness_answer([](const ClientReadiness& r) {
                return json_response(200, ojson{{"status", "healthy"},
                                                {"message", "服务运行正常"},
                                                {"start_time", format_local_time(start_time())},
                                                {"uptime", uptime_text()},
                                                {"client", to_json(r)}});
            });
        },
        net::RunOn::event_loop);
    // Whether a send could go now: 200 when it could, 503 when it could not.
    server.route(
        "GET", "/ready",
        [](const HttpRequest&) {
            return readiness_answer(
                [](const ClientReadiness& r) { return json_response(r.can_send ? 200 : 503, to_json(r)); });
        },
        net::RunOn::event_loop);
    server.route(
        "GET", "/api/info",
        [](const HttpRequest&) {
            return json_response(200, ojson{{"name", "鹊邮"}, {"version", CURRENT_VERSION}, {"status", "running"},
                                            {"pace", platform::pace_name(platform::pace())},
                                            {"start_time", format_local_time(start_time())}, {"uptime", uptime_text()}});
        },
        net::RunOn::event_loop);
    server.route("POST", "/update", with_origin_consent(update_self));
    server.route("GET", "/openapi.json", [](const HttpRequest&) { return openapi_document(); });
    // For the machine's own monitoring: local programs and the service's own
    // pages; a web page's origin is refused as for the journal.
    server.route(
        "GET", "/metrics", with_own_origin_only([](const HttpRequest&) {
            return readiness_answer([](const ClientReadiness& client) {
                note_client_readiness(client);
                HttpResponse r;
                r.content_type = "text/plain; version=0.0.4; charset=utf-8";
                r.body = metrics_text();
                return r;
            });
        }),
        net::RunOn::event_loop);
    // Every answer allows any origin to read it; the journal holds previews of
    // what was sent, so only the service's own pages and local programs get it.
    server.route("GET", "/api/sends", with_own_origin_only([](const HttpRequest&) {
                     return json_response(200, send_journal().to_json());
                 }));
    server.prefix_route("GET", "/api/sends/", send_record);
    server.prefix_route("GET", "/static/", serve_static);

    if (auto* sim = dynamic_cast<platform::sim::SimDesktop*>(&platform::desktop())) {
        const auto sim_route = [sim](const HttpRequest& req) {
            nlohmann::json body;
            if (!req.body.empty()) {
                try {
                    body = net::parse_json_body(req.body);
                } catch (const std::exception&) {
                    return error_response(400, ErrorCode::invalid_json, "无效的JSON格式");
                }
            }
            auto answer = sim->api(req.method, req.path.substr(5), body);
            return json_response(answer.status, answer.body);
        };
        server.prefix_route("GET", "/sim/", with_own_origin_only(sim_route));
        server.prefix_route("POST", "/sim/", with_own_origin_only(sim_route));
    }
}

}  // namespace qp::service
