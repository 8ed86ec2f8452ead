#include "service/alerts.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging/logConfig.h"
#include "net/errorCode.h"
#include "net/httpClient.h"
#include "platform/host.h"
#include "platform/settings.h"
#include "service/settings.h"
#include "service/desktopPresence.h"
#include "service/readiness.h"

namespace qp::service {
namespace {

// The words the status page uses for a state the client is in.
std::string state_words(std::string_view state) {
    if (state == "not_running") return "企业微信未运行";
    if (state == "hidden") return "企业微信主窗口未显示";
    if (state == "hung") return "企业微信窗口无响应";
    if (state == "locked") return "工作站已锁定";
    if (state == "secure_desktop") return "安全桌面正在使用";
    if (state == "busy") return "桌面被占用过久";
    return std::string(state);
}

std::string duration_words(std::chrono::steady_clock::duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (s < 60) return std::to_string(s) + " 秒";
    if (s < 3600 * 2) return std::to_string(s / 60) + " 分钟";
    return std::to_string(s / 3600) + " 小时 " + std::to_string(s % 3600 / 60) + " 分钟";
}

// An address as the log may show it: the query (a robot's key) left out.
std::string shown_url(const std::string& url) {
    const auto q = url.find_first_of("?#");
    return q == std::string::npos ? url : url.substr(0, q) + "?…";
}

}  // namespace

AlertPolicy::AlertPolicy(AlertRules rules) : rules_(rules) {}

std::vector<Alert> AlertPolicy::client_seen(bool can_send, std::string_view state, Time now) {
    std::vector<Alert> out;
    if (can_send) {
        if (not_ready_.told)
            out.push_back({AlertCondition::client_not_ready, true,
                           "企业微信已恢复，可以发送（此前约 " + duration_words(now - *not_ready_since_) +
                               "无法发送）"});
        not_ready_.told = false;
        not_ready_since_.reset();
        return out;
    }
    if (!not_ready_since_) not_ready_since_ = now;
    if (!not_ready_.told && now - *not_ready_since_ >= rules_.not_ready_for && not_ready_.may_tell(now, rules_.repeat)) {
        not_ready_.told = true;
        not_ready_.last = now;
        out.push_back({AlertCondition::client_not_ready, false,
                       "企业微信已连续 " + duration_words(now - *not_ready_since_) + "无法发送（" +
                           state_words(state) + "），消息将等待或失败"});
    }
    return out;
}

std::vector<Alert> AlertPolicy::send_ended(bool went, std::string_view code, Time now) {
    std::vector<Alert> out;
    if (went) {
        if (failing_.told) out.push_back({AlertCondition::sends_failing, true, "发送已恢复正常"});
        failing_.told = false;
        failures_ = 0;
        return out;
    }
    if (!counts_as_send_failure(code)) return out;
    ++failures_;
    if (!failing_.told && failures_ >= rules_.failures_in_a_row && failing_.may_tell(now, rules_.repeat)) {
        failing_.told = true;
        failing_.last = now;
        out.push_back({AlertCondition::sends_failing, false,
                       "已连续 " + std::to_string(failures_) + " 次发送失败" +
                           (code.empty() ? std::string() : "（最近一次: " + std::string(code) + "）")});
    }
    return out;
}

bool counts_as_send_failure(std::string_view code) {
    using net::ErrorCode;
    static const ErrorCode caller_mistakes[] = {
        ErrorCode::not_json,        ErrorCode::invalid_json,   ErrorCode::missing_field,   ErrorCode::invalid_field,
        ErrorCode::unknown_action,  ErrorCode::nothing_to_send, ErrorCode::too_many_items, ErrorCode::body_too_large,
        ErrorCode::picture_invalid, ErrorCode::idempotency_conflict, ErrorCode::download_refused, ErrorCode::not_found,
    };
    for (const auto c : caller_mistakes)
        if (code == net::code_name(c)) return false;
    return true;
}

std::string webhook_body(const std::string& text) {
    return nlohmann::json{{"msgtype", "text"}, {"text", {{"content", text}}}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void post_webhook(const std::string& url, const std::string& body) {
    static const std::shared_ptr<net::HttpClient> client = net::make_http_client();
    const net::ClientResponse r = client->send(net::json_post(url, body, ALERT_POST_LIMIT, "application/json; charset=utf-8"));
    if (r.status >= 300) throw std::runtime_error("HTTP " + std::to_string(r.status));
}

struct Alerts::Impl {
    AlertWiring wiring;
    std::mutex policy_m;
    AlertPolicy policy;
    std::mutex m;
    std::condition_variable changed;
    std::deque<std::string> queue;  // texts to post, oldest first
    bool posting = false, stopping = false;
    std::thread poster;

    explicit Impl(AlertWiring w) : wiring(std::move(w)), policy(wiring.rules) {
        if (!wiring.webhook.empty()) poster = std::thread([this] { post_loop(); });
    }
    ~Impl() {
        {
            std::lock_guard lk(m);
            stopping = true;
        }
        changed.notify_all();
        if (poster.joinable()) poster.join();
    }

    void tell(const std::vector<Alert>& alerts) {
        for (const auto& a : alerts) {
            const std::string text = "【鹊邮】" + wiring.machine + "：" + a.text;
            if (a.recovered) log::info("📣 告警解除: " + text);
            else log::warning("📣 告警: " + text);
            if (wiring.balloon) {
                try {
                    wiring.balloon(a);
                } catch (...) {
                    // The tray may be gone; the log and the webhook still have it.
                }
            }
            if (wiring.webhook.empty()) continue;
            std::lock_guard lk(m);
            // A webhook that hangs must not pile alerts up: at most a few wait.
            if (queue.size() >= 8) queue.pop_front();
            queue.push_back(text);
            changed.notify_all();
        }
    }

    void post_loop() {
        std::unique_lock lk(m);
        for (;;) {
            changed.wait(lk, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            const std::string text = std::move(queue.front());
            queue.pop_front();
            posting = true;
            lk.unlock();
            try {
                wiring.post(wiring.webhook, webhook_body(text));
                log::info("📣 告警已发送到 " + shown_url(wiring.webhook));
            } catch (const std::exception& e) {
                // Told once; the next alert is the next attempt.
                log::warning("⚠️ 告警发送失败（" + shown_url(wiring.webhook) + "）: " + e.what());
            }
            lk.lock();
            posting = false;
            changed.notify_all();
        }
    }
};

Alerts::Alerts(AlertWiring wiring) : impl_(std::make_unique<Impl>(std::move(wiring))) {}
Alerts::~Alerts() = default;

void Alerts::client_seen(bool can_send, std::string_view state) {
    std::vector<Alert> told;
    {
        std::lock_guard lk(impl_->policy_m);
        told = impl_->policy.client_seen(can_send, state, impl_->wiring.now());
    }
    impl_->tell(told);
}

void Alerts::send_ended(bool went, std::string_view code) {
    std::vector<Alert> told;
    {
        std::lock_guard lk(impl_->policy_m);
        told = impl_->policy.send_ended(went, code, impl_->wiring.now());
    }
    impl_->tell(told);
}

bool Alerts::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lk(impl_->m);
    return impl_->changed.wait_for(lk, limit, [&] { return impl_->queue.empty() && !impl_->posting; });
}

namespace {
std::atomic<Alerts*> g_alerts{nullptr};
}  // namespace

Alerts* alerts() { return g_alerts.load(); }

void configure_alerts(const std::function<void(std::function<void()> check, std::chrono::milliseconds every)>& add_check) {
    const Settings& s = settings();
    AlertWiring w;
    w.rules.not_ready_for = s.alert_after_minutes;
    w.rules.failures_in_a_row = static_cast<unsigned>(s.alert_failures);
    // Tests on Linux may shorten the wait before the client counts as down.
    if (const auto ms = platform::test_time_setting("QUILLPOST_ALERT_AFTER_MS")) w.rules.not_ready_for = *ms;
    w.webhook = s.alert_webhook;
    try {
        w.machine = platform::host_name();
    } catch (...) {
        w.machine.assign(1, '?');  // no host name: the messages still say which service
    }
    w.post = post_webhook;
    w.balloon = [](const Alert& a) {
        if (!show_tray_balloon("鹊邮", a.text, !a.recovered)) log::info("托盘气泡提示未能显示（没有托盘图标）");
    };
    static Alerts the_alerts(std::move(w));
    g_alerts = &the_alerts;
    if (s.alert_webhook.empty()) log::info("告警只在托盘显示（未设置 alert_webhook）");
    else log::info("告警发送到 " + shown_url(s.alert_webhook));
    std::chrono::milliseconds every = ALERT_CHECK_EVERY;
    if (const auto ms = platform::test_time_setting("QUILLPOST_ALERT_CHECK_MS")) every = *ms;
    add_check([] {
        if (Alerts* a = alerts()) {
            const ClientReadiness r = client_readiness();
            a->client_seen(r.can_send, client_state_name(r.state));
        }
    }, every);
}

}  // namespace qp::service
