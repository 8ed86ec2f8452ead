#include "capture/connection.h"

#include <optional>
#include <vector>

#include "net/jsonBody.h"

namespace qp::capture {

// One waiting call. The timer is both the time limit and the wake-up signal: whoever fills result
// or error also cancels it, and if the wait ends with neither filled, the limit has run out.
struct Connection::Pending {
    explicit Pending(const asio::any_io_executor& ex) : timer(ex) {}
    Timer timer;
    std::optional<json> result;
    std::optional<std::string> error;
};

namespace {

// The nesting a browser message may have: far beyond any reply to the
// driver's own calls, and still a bound.
constexpr std::size_t kMaxMessageDepth = 1024;

// The message as a document; discarded (null) when it is no JSON. Long
// literals (a screenshot's base64) are read without the JSON reader's copies
// of them (net/httpServer.h).
json read_message(const std::string& text) {
    try {
        return net::parse_json_body(text, kMaxMessageDepth);
    } catch (const std::exception&) {
        return json();
    }
}

}  // namespace

Connection::Connection(std::unique_ptr<Transport> transport, Dialect dialect)
    : transport_(std::move(transport)), dialect_(dialect) {}

Connection::~Connection() {
    if (transport_) transport_->close();
}

void Connection::start() {
    // Needs a shared_ptr owner already in place, so this cannot move into the constructor. The
    // callbacks hold a weak pointer because the connection owns the transport: a strong one kept
    // there would stop the connection from ever being destroyed.
    std::weak_ptr<Connection> weak = shared_from_this();
    transport_->start(
        [weak](std::string text) {
            if (auto self = weak.lock()) self->on_message(std::move(text));
        },
        [weak](std::string why) {
            if (auto self = weak.lock()) self->on_close(why);
        });
}

awaitable<json> Connection::call(std::string method, json params, Millis limit, std::string session) {
    if (closed_) throw DriverError(method + ": " + close_reason_);
    auto self = shared_from_this();  // keeps the connection alive while waiting
    const std::int64_t id = next_id_++;
    auto p = std::make_shared<Pending>(co_await asio::this_coro::executor);
    p->timer.expires_after(limit);
    // Filed before the send, so that a reply finds its entry however soon it arrives.
    pending_[id] = p;
    json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    // Text that is not valid UTF-8 goes out with replacement characters; the default handler would
    // throw here and leave the entry in pending_.
    transport_->send(msg.dump(-1, ' ', false, json::error_handler_t::replace));
    boost::system::error_code ec;
    // The wait ends by expiry or by cancel, and ec is not looked at: result and error tell which
    // it was. A reply that got in just as the limit ran out still counts, as result is tested
    // first.
    co_await p->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    pending_.erase(id);
    if (p->result) co_return std::move(*p->result);
    if (p->error) throw DriverError(method + ": " + *p->error);
    throw TimeoutError(method + ": Timeout " + std::to_string(limit.count()) + "ms exceeded.");
}

void Connection::post(std::string method, json params, std::string session) {
    if (closed_) return;
    // Takes an id from the same counter but files no Pending, so on_message finds no entry for the
    // reply and drops it.
    json msg = {{"id", next_id_++}, {"method", std::move(method)},
                {"params", params.is_null() ? json::object() : std::move(params)}};
    if (!session.empty()) msg["sessionId"] = std::move(session);
    transport_->send(msg.dump(-1, ' ', false, json::error_handler_t::replace));
}

int Connection::add_listener(Listener l) {
    const int id = next_listener_++;
    listeners_[id] = std::move(l);
    return id;
}

void Connection::remove_listener(int id) { listeners_.erase(id); }

void Connection::on_message(std::string text) {
    json msg = read_message(text);
    std::string().swap(text);  // a screenshot's text is not held while the reply is handled
    if (!msg.is_object()) return;  // not ours to understand; ignore
    const auto id_it = msg.find("id");
    const bool is_event = dialect_ == Dialect::Bidi ? msg.value("type", "") == "event"
                                                    : (id_it == msg.end() && msg.contains("method"));
    if (is_event) {
        const std::string method = msg.value("method", "");
        const json params = msg.contains("params") ? msg["params"] : json::object();
        const std::string session = msg.value("sessionId", "");
        // A listener may remove itself (or others) while being called.
        std::vector<int> ids;
        for (auto& [lid, _] : listeners_) ids.push_back(lid);
        for (int lid : ids) {
            auto it = listeners_.find(lid);
            if (it != listeners_.end()) {
                auto l = it->second;
                l(method, params, session);
            }
        }
        return;
    }
    if (id_it == msg.end() || !id_it->is_number_integer()) return;
    const auto p = pending_.find(id_it->get<std::int64_t>());
    if (p == pending_.end()) return;  // its caller stopped waiting
    auto& pend = *p->second;
    if (dialect_ == Dialect::Bidi) {
        if (msg.value("type", "") == "error") {
            std::string m = msg.value("error", "error");
            const std::string detail = msg.value("message", "");
            if (!detail.empty()) m += ": " + detail;
            pend.error = m;
        } else {
            pend.result = msg.contains("result") ? std::move(msg["result"]) : json::object();
        }
    } else if (msg.contains("error")) {
        const json& e = msg["error"];
        pend.error = e.is_object() ? e.value("message", e.dump()) : e.dump();
    } else {
        pend.result = msg.contains("result") ? std::move(msg["result"]) : json::object();
    }
    pend.timer.cancel();
}

void Connection::on_close(const std::string& why) {
    if (closed_) return;
    // Set before anyone is woken or told, so that a new call() made in response fails at once and
    // a second report of the end does nothing.
    closed_ = true;
    close_reason_ = why;
    for (auto& [id, p] : pending_) {
        p->error = why;
        p->timer.cancel();
    }
    // Iterates over a copy, since listeners may remove themselves here; unlike in on_message, one
    // removed during the round is still called.
    auto ls = listeners_;
    for (auto& [lid, l] : ls) l("", json::object(), "");  // "" = the connection ended
}

void Connection::close(const std::string& why) {
    if (closed_) return;
    transport_->close();
    on_close(why);
}

}  // namespace qp::capture
