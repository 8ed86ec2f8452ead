/*
 * Pairs each command sent over the transport with its reply and hands events to listeners. call()
 * files a Pending under a fresh id, sends the command and sleeps on a timer; on_message() finds
 * that entry by the reply's id, fills it and cancels the timer to wake the caller. on_close()
 * wakes the waiting callers the same way, with an error. start() has to run first, as it installs
 * the callbacks that bring messages in. The maps of pending calls and listeners have no lock, so
 * calls and transport callbacks must not run at the same time on different threads.
 */
#include "capture/connection.h"

#include <optional>
#include <vector>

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

// Long string literals (a screenshot's base64) are taken out of a message
// before it is parsed: the JSON reader keeps two copies of every literal it
// reads (the raw characters and the unescaped text) besides the value it
// makes, which for a screenshot of megabytes held several times its size at
// once. A literal of at least this length without escapes is copied out
// once and left in the message as "".
constexpr std::size_t kLongLiteral = 64 * 1024;

// The two vectors run in parallel and index is ascending, so MessageBuilder can walk both with a
// single cursor.
struct LongLiterals {
    std::vector<std::size_t> index;   // counted over every string literal, keys too, in text order
    std::vector<std::string> text;
};

// Compacts the message in place; write never passes read, so no unread character is lost. In
// {"data":"..."} with a value of 70000 characters, the key is literal 0 and the value literal 1:
// the message shrinks to {"data":""}, index holds 1 and text holds the 70000 characters.
LongLiterals take_long_literals(std::string& message) {
    LongLiterals out;
    std::size_t write = 0, literal = 0;
    const std::size_t n = message.size();
    for (std::size_t read = 0; read < n;) {
        const char c = message[read];
        if (c != '"') {
            message[write++] = c;
            ++read;
            continue;
        }
        std::size_t end = read + 1;
        bool escaped = false;
        while (end < n && message[end] != '"') {
            if (message[end] == '\\') {
                escaped = true;
                // Steps over the escaped character as well, so that \" does not end the literal. A
                // message that ends in a backslash takes end to n + 1, which the end >= n test
                // below also catches.
                ++end;
            }
            ++end;
        }
        if (end >= n) {  // no closing quote: left as it is for the reader to refuse
            while (read < n) message[write++] = message[read++];
            break;
        }
        const std::size_t length = end - read - 1;
        // A literal with escapes stays in whatever its length, because its raw characters are not
        // its value and only the JSON reader unescapes them.
        if (!escaped && length >= kLongLiteral) {
            out.index.push_back(literal);
            // The copy must come before the two quotes are written: while write still equals read,
            // the second quote lands on the literal's first character.
            out.text.emplace_back(message, read + 1, length);
            message[write++] = '"';
            message[write++] = '"';
        } else {
            for (std::size_t i = read; i <= end; ++i) message[write++] = message[i];
        }
        ++literal;
        read = end + 1;
    }
    message.resize(write);
    if (!out.text.empty()) message.shrink_to_fit();
    return out;
}

// The document of a message whose long literals were taken out: each
// literal's value is moved in at its place (values are moved, never copied).
class MessageBuilder {
public:
    MessageBuilder(json& root, LongLiterals& longs) : root_(root), longs_(longs) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
    bool string(std::string& v) { return put(json(literal(v))); }
    bool binary(json::binary_t& v) { return put(json(std::move(v))); }
    bool start_object(std::size_t) {
        open_.push_back(place(json::object()));
        return true;
    }
    bool key(std::string& k) {
        // A repeated key finds the same member again, so its last value stands. The pointer serves
        // only the next value; if that is an object, its own keys may overwrite member_, since the
        // outer member is already placed by then.
        member_ = &(*open_.back())[literal(k)];
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open_.push_back(place(json::array()));
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    std::string literal(std::string& read) {
        // Keys and string values both pass through here in text order, so seen_ counts exactly as
        // take_long_literals did. Leaving either kind out would put the long texts in the wrong
        // places.
        const std::size_t i = seen_++;
        if (next_ < longs_.index.size() && longs_.index[next_] == i) return std::move(longs_.text[next_++]);
        return std::move(read);
    }
    bool put(json v) {
        place(std::move(v));
        return true;
    }
    // Puts a value into the innermost open container and returns where it now lives, so that a new
    // object or array can be pushed on open_. For {"a":[1,2]} the object becomes the root, the
    // array goes to member_ "a", and 1 and 2 are appended to the array.
    json* place(json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        if (open_.back()->is_array()) {
            open_.back()->push_back(std::move(v));
            return &open_.back()->back();
        }
        *member_ = std::move(v);
        return member_;
    }

    json& root_;
    LongLiterals& longs_;
    // The path from the root to the innermost open container. The pointers stay valid because a
    // container gains no elements while a child of it is open, so no array reallocates under a
    // pointer still in use.
    std::vector<json*> open_;
    json* member_ = nullptr;
    std::size_t seen_ = 0, next_ = 0;
};

// The message as a document; discarded (null) when it is no JSON.
json read_message(std::string text) {
    LongLiterals longs = take_long_literals(text);
    json doc;
    MessageBuilder builder(doc, longs);
    // A failed parse can leave doc half built, so a fresh null is returned instead, which
    // on_message drops as not being an object.
    if (!json::sax_parse(text, &builder)) return json();
    return doc;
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
    json msg = read_message(std::move(text));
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
        // Works from a snapshot of ids: a listener added during the round misses this event, and
        // one removed during it is skipped.
        for (int lid : ids) {
            auto it = listeners_.find(lid);
            if (it != listeners_.end()) {
                // Called through a copy, because a listener that removes itself would otherwise
                // destroy the function that is running.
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
            // Joins code and detail, so error "no such node" with message "gone" reads "no such
            // node: gone".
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
