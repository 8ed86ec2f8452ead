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
#include "platform/desktop.h"
#include "platform/desktopLock.h"
#include "platform/processEnding.h"
#include "platform/host.h"
#include "platform/sim/simDesktop.h"
#include "platform/settings.h"
#include "platform/utf.h"
#include "service/globalResources.h"
#include "service/originConsent.h"
#include "service/press.h"
#include "service/sendJournal.h"
#include "service/timeText.h"
#include "update/update.h"
#include "wecom/openQywx.h"

namespace qp::service {
namespace fs = std::filesystem;
using net::error_response;
using net::HttpRequest;
using net::HttpResponse;
using net::json_response;
using ojson = nlohmann::ordered_json;

namespace {

std::string media_type(const std::string& content_type) {
    std::string m = content_type.substr(0, content_type.find(';'));
    m.erase(std::remove_if(m.begin(), m.end(), [](unsigned char c) { return std::isspace(c); }), m.end());
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
    return m;
}

// application/json, and the structured forms such as application/ld+json.
bool is_json_request(const HttpRequest& req) {
    const std::string m = media_type(req.content_type);
    return m == "application/json" ||
           (m.rfind("application/", 0) == 0 && m.size() > 5 && m.compare(m.size() - 5, 5, "+json") == 0);
}

// Python-like strip of white space (ASCII and the Unicode blanks).
std::string strip(const std::string& s) {
    static const std::vector<std::string> blanks = {
        " ", "\t", "\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x1f", "\xc2\x85", "\xc2\xa0",
        "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
        "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
        "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    std::size_t b = 0, e = s.size();
    for (bool again = true; again;) {
        again = false;
        for (const auto& w : blanks)
            if (e - b >= w.size() && s.compare(b, w.size(), w) == 0) { b += w.size(); again = true; }
    }
    for (bool again = true; again;) {
        again = false;
        for (const auto& w : blanks)
            if (e - b >= w.size() && s.compare(e - w.size(), w.size(), w) == 0) { e -= w.size(); again = true; }
    }
    return s.substr(b, e - b);
}

// The request as logged: long texts (base64 pictures) shortened to their
// first characters and their length, so one request cannot flood the log.
// Walks the document with a stack of its own, so no input nests it deeper.
nlohmann::json shorten_for_log(const nlohmann::json& j) {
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
    std::vector<Frame> stack{{&j, j.begin(), &out}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.from->end()) {
            stack.pop_back();
            continue;
        }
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
            return error_response(503, update::UPDATING_MESSAGE);
        case platform::Ending::stop: break;
    }
    log::warning("服务正在退出，本次操作未执行");
    return error_response(503, STOPPING_MESSAGE);
}

// Waits for the desktop on behalf of a request. Nothing when the turn came
// (`lock` then holds the desktop, and the server owes the caller its answer
// before the process may end); otherwise the answer for the caller: the
// process is ending (a stop or an update's hand-over), its caller has gone
// (nothing may be typed for nobody, and a caller that retries would get the
// message twice), or the desktop stayed busy too long.
std::optional<HttpResponse> wait_for_desktop(const HttpRequest& req,
                                             std::unique_lock<platform::FairMutex>& lock) {
    if (auto refusal = refusal_while_ending()) return refusal;
    const auto ending = [] { return platform::ending() != platform::Ending::none; };
    auto& desktop = platform::desktop_lock();
    const auto wait = desktop.lock_within(desktop_wait_limit(), [&] { return req.caller_gone() || ending(); });
    if (wait == platform::FairMutex::Wait::granted) {
        lock = std::unique_lock(desktop, std::adopt_lock);
        if (auto refusal = refusal_while_ending()) {
            lock.unlock();
            return refusal;
        }
        if (!req.caller_gone()) {
            req.owe_answer_before_exit();
            return std::nullopt;
        }
        lock.unlock();
    }
    if (auto refusal = refusal_while_ending()) return refusal;
    if (wait == platform::FairMutex::Wait::timed_out) {
        log::warning("等待桌面超过" + std::to_string(desktop_wait_limit().count() / 1000) + "秒，操作未执行");
        return error_response(503, "桌面忙，请稍后重试");
    }
    log::info("调用方已断开，取消发送");
    return error_response(503, "调用方已断开，取消发送");
}

std::string uptime_text() {
    return format_duration(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_steady_time()));
}

HttpResponse render_template(const std::string& name, const std::map<std::string, std::string>& values) {
    const fs::path file = get_resource_path("templates/" + name);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        logging::http_server_logger().error("模板不存在: " + file.string());
        return error_response(500, "模板不存在: " + name);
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

HttpResponse serve_static(const HttpRequest& req) {
    const std::string rel = req.path.substr(std::string("/static/").size());
    const fs::path root = get_resource_path("static");
    const fs::path file = (root / platform::path_from_utf8(rel)).lexically_normal();
    const auto [r_end, f_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    std::ifstream in(file, std::ios::binary);
    if (r_end != root.end() || rel.empty() || !in) return error_response(404, "请求的路径不存在: " + req.path);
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

HttpResponse press_key(const HttpRequest& req) {
    try {
        log::info("进入请求");
        // A stop takes no new work: nothing is read, downloaded or typed.
        if (platform::ending() == platform::Ending::stop) return *refusal_while_ending();
        if (!is_json_request(req)) return error_response(400, "请求必须是JSON格式");
        nlohmann::json body;
        try {
            body = net::parse_json_body(req.body);
        } catch (const std::exception& e) {
            log::error(std::string("JSON解析错误: ") + e.what());
            return error_response(400, "无效的JSON格式");
        }
        log::info("press 入参：" + shorten_for_log(body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (!body.is_object()) throw std::runtime_error("请求体必须是JSON对象，收到的是" + std::string(body.type_name()));
        if (!body.contains("key") || body["key"].is_null()) return error_response(400, "缺少必要字段: 'key'");
        const auto& raw = body["key"];
        if (!raw.is_string() || strip(raw.get<std::string>()).empty())
            return error_response(400, "'key'必须是非空字符串");
        const std::string key = strip(raw.get<std::string>());
        const auto& table = dispatch_table();
        const auto action = std::find_if(table.begin(), table.end(), [&](const Action& a) { return a.key == key; });
        if (action == table.end()) return error_response(400, "不支持的操作: " + key);

        // A send is answered before the process may end, even when a stop
        // comes while it still downloads.
        if (action->drives_desktop) req.owe_answer_before_exit();
        // Desktop actions are journaled; their answers carry the record's id.
        const auto send = action->drives_desktop ? send_journal().begin(key, body, caller_of(req)) : nullptr;
        const auto answer = [&](HttpResponse r) { return send ? send->answer(std::move(r)) : r; };
        ActionResult outcome;
        try {
            if (action->drives_desktop) {
                // Downloads happen here, before the lock: a slow server holds
                // up only its own request.
                const DesktopStep step =
                    action->prepare ? action->prepare(body) : DesktopStep([&] { return action->fn(body); });
                std::unique_lock<platform::FairMutex> lock;
                if (auto refusal = wait_for_desktop(req, lock)) return answer(*refusal);
                outcome = send->run(step);
            } else {
                outcome = action->fn(body);
            }
        } catch (const delivery::RequestRefused& e) {
            return answer(error_response(400, e.what()));
        } catch (const std::exception& e) {
            log::error_with_trace("执行" + key + "操作时出错: " + e.what(), logging::stack_text(e, key));
            return answer(error_response(400, std::string("执行操作失败: ") + e.what()));
        }
        if (outcome.error) return answer(error_response(400, *outcome.error));
        ojson& result = outcome.result;
        if (result.is_object() && result.contains("status") && result["status"] == "error") {
            const auto m = result.find("message");
            ojson refusal{{"error", m != result.end() && m->is_string() ? m->get<std::string>() : "操作执行失败"}};
            if (const auto f = result.find("failed"); f != result.end()) refusal["failed"] = std::move(*f);
            return answer(net::json_response(400, refusal));
        }
        // The result (megabytes of screenshots) is moved into the answer, not
        // copied, and written out as it is serialized: its text is never built whole.
        ojson envelope{{"status", "success"}, {"key", key}, {"result", std::move(result)}};
        if (!outcome.failed.empty()) envelope["failed"] = std::move(outcome.failed);
        return answer(net::streamed_json_response(200, std::move(envelope)));
    } catch (const std::exception& e) {
        log::error_with_trace(std::string("处理请求时发生未知错误: ") + e.what(), logging::stack_text(e, "press_key"));
        return error_response(500, "服务器内部错误");
    }
}

HttpResponse call_qywx(const HttpRequest& req) {
    try {
        wecom::Activation activation;
        try {
            std::unique_lock<platform::FairMutex> lock;
            if (auto refusal = wait_for_desktop(req, lock)) return *refusal;
            activation = wecom::activate_wechat_work();
        } catch (const std::exception& e) {
            return error_response(400, std::string("执行操作失败: ") + e.what());
        }
        const bool ok = activation == wecom::Activation::ok;
        const std::string msg = ok ? "窗口操作成功"
                                : activation == wecom::Activation::not_running
                                    ? wecom::CLIENT_NOT_RUNNING_MESSAGE
                                    : "尝试通过窗口标题前置失败，可以尝试其他方法。";
        log::info(msg);
        return json_response(200, ojson{{"status", ok ? "success" : "fail"}, {"key", msg}});
    } catch (const std::exception& e) {
        log::error_with_trace(std::string("处理请求时发生未知错误: ") + e.what(), logging::stack_text(e, "call_qywx"));
        return error_response(500, "服务器内部错误");
    }
}


HttpResponse update_self(const HttpRequest& req) {
    try {
        if (platform::ending() == platform::Ending::stop) return error_response(503, STOPPING_MESSAGE);
        if (!is_json_request(req)) return error_response(400, "请求必须是JSON格式");
        nlohmann::json body;
        try {
            body = net::parse_json_body(req.body);
        } catch (const net::JsonTooDeep& e) {
            log::error(std::string("JSON解析错误: ") + e.what());
            return error_response(400, "无效的JSON格式");
        }
        if (!body.is_object()) throw std::runtime_error("请求体必须是JSON对象，收到的是" + std::string(body.type_name()));
        const auto it = body.find("url");
        if (it == body.end() || !delivery::counts_as_given(*it)) return error_response(400, "缺少必要参数: 'url'");
        const std::string url = it->is_string() ? it->get<std::string>() : it->dump();
        log::info("接收到更新请求，URL: " + logging::shorten_for_log(url));
        // Only a local program may ask for an older version (to roll back a
        // bad release); a web page never can.
        const auto downgrade = body.find("allowDowngrade");
        const bool allow_downgrade =
            downgrade != body.end() && downgrade->is_boolean() && downgrade->get<bool>() && is_local_program(req);
        const update::StatusRecord record = update::update_program(url, cleanup_resources, allow_downgrade);
        return json_response(record.ok() ? 200 : 400, record.to_json());
    } catch (const std::exception& e) {
        log::error_with_trace(std::string("处理更新请求时出错: ") + e.what(), logging::stack_text(e, "update_self"));
        return error_response(500, std::string("服务器内部错误: ") + e.what());
    }
}

}  // namespace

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
            return json_response(200, ojson{{"status", "healthy"}, {"message", "服务运行正常"},
                                            {"start_time", format_local_time(start_time())}, {"uptime", uptime_text()}});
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
    // Every answer allows any origin to read it; the journal holds previews of
    // what was sent, so only the service's own pages and local programs get it.
    server.route("GET", "/api/sends", with_own_origin_only([](const HttpRequest&) {
                     return json_response(200, send_journal().to_json());
                 }));
    server.prefix_route("GET", "/static/", serve_static);

    if (auto* sim = dynamic_cast<platform::sim::SimDesktop*>(&platform::desktop())) {
        const auto sim_route = [sim](const HttpRequest& req) {
            nlohmann::json body;
            if (!req.body.empty()) {
                try {
                    body = net::parse_json_body(req.body);
                } catch (const std::exception&) {
                    return error_response(400, "无效的JSON格式");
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
