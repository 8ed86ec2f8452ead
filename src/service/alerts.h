// Alerts for an operator who is not watching: when the client has not been
// ready for a while, when sends keep failing, and when either recovers. Each
// goes, as one text message, to the webhook of the settings (a group robot's
// address) and to the tray as a balloon.
//
// The decisions (AlertPolicy) are plain: they are given the time and what was
// seen, and say what to tell. AlertPolicy never posts; alerts() wires it to
// the readiness probe, the send journal, the webhook and the tray.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp::service {

// How long one condition waits before it may be told again.
inline constexpr std::chrono::hours ALERT_REPEAT{1};
// How often the client's readiness is looked at for alerts.
inline constexpr std::chrono::seconds ALERT_CHECK_EVERY{15};
inline constexpr std::chrono::seconds ALERT_POST_LIMIT{10};

enum class AlertCondition { client_not_ready, sends_failing };

struct Alert {
    AlertCondition condition;
    bool recovered = false;  // false: the problem began; true: it is over
    std::string text;        // one line, Chinese
};

struct AlertRules {
    std::chrono::milliseconds not_ready_for{std::chrono::minutes(30)};
    unsigned failures_in_a_row = 5;
    std::chrono::milliseconds repeat = ALERT_REPEAT;
};

class AlertPolicy {
public:
    using Time = std::chrono::steady_clock::time_point;
    explicit AlertPolicy(AlertRules rules);

    // The client was seen at `now`: ready for a send or not (`state` names
    // why, as /ready does).
    std::vector<Alert> client_seen(bool can_send, std::string_view state, Time now);
    // A send ended at `now`: it went (sent or partial) or it failed
    // (`code` says why; empty when the answer had none).
    std::vector<Alert> send_ended(bool went, std::string_view code, Time now);

private:
    struct Condition {
        bool told = false;          // the problem was told and its end not yet
        std::optional<Time> last;   // when the problem was last told
        bool may_tell(Time now, std::chrono::milliseconds repeat) const { return !last || now - *last >= repeat; }
    };
    AlertRules rules_;
    std::optional<Time> not_ready_since_;
    Condition not_ready_, failing_;
    unsigned failures_ = 0;
};

// Whether a failed send with this code counts toward "sends failing": a
// request the caller got wrong (bad JSON, a wrong or missing field, nothing
// to send, a picture that is no picture, ...) says nothing about the client
// and does not. The codes are those of net/errorCode.h.
bool counts_as_send_failure(std::string_view code);

// The webhook body: a group robot's text message.
std::string webhook_body(const std::string& text);
// One POST of `body` through the platform's HTTP client within
// ALERT_POST_LIMIT; throws on failure, a status of 300 or more included.
void post_webhook(const std::string& url, const std::string& body);

// Where alerts go and what drives them.
struct AlertWiring {
    AlertRules rules;
    std::string webhook;  // http(s) URL; empty: balloons only
    std::string machine;  // host name, named in every message
    // Posts one JSON body; throws on failure (the answer's status included).
    std::function<void(const std::string& url, const std::string& body)> post;
    std::function<void(const Alert&)> balloon;
    std::function<AlertPolicy::Time()> now = [] { return std::chrono::steady_clock::now(); };
};

// Tells what the policy decides: each alert to the webhook (on a thread of
// its own, one at a time, never retried; a failure is one WARNING line) and
// to the tray.
class Alerts {
public:
    explicit Alerts(AlertWiring wiring);
    ~Alerts();
    Alerts(const Alerts&) = delete;
    Alerts& operator=(const Alerts&) = delete;

    void client_seen(bool can_send, std::string_view state);
    void send_ended(bool went, std::string_view code);
    // Waits until every alert told so far has been posted or has failed
    // (tests); false when `limit` passed first.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The running service's alerts, once configured (nullptr before).
Alerts* alerts();
// Builds them from the settings: the webhook through the platform's HTTP
// client, balloons on the tray icon, and the check of the client's readiness
// every ALERT_CHECK_EVERY added to `add_check` (the job scheduler).
void configure_alerts(const std::function<void(std::function<void()> check, std::chrono::milliseconds every)>& add_check);

}  // namespace qp::service
