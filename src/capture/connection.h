// The driver's middle layer: numbered commands with a pending reply each,
// events handed to listeners, and a time limit on every command. One class
// serves both protocols; they differ only in how replies and events look and
// in where a page's session id goes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/asyncKit.h"
#include "capture/transport.h"

namespace qp::capture {

using json = nlohmann::json;

// A failure the browser reported, or a lost browser.
struct DriverError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A time limit of ours ran out.
struct TimeoutError : DriverError {
    using DriverError::DriverError;
};
// The page's own document answered with an HTTP error (4xx, 5xx): the
// navigation fails as soon as the answer is in, without waiting for the load.
struct PageHttpError : DriverError {
    PageHttpError(int s, const std::string& url)
        : DriverError("页面返回 HTTP " + std::to_string(s) + ": " + url), status(s) {}
    int status;
};

enum class Dialect {
    Cdp,   // DevTools protocol: {id, method, params, sessionId}
    Bidi,  // WebDriver BiDi: {id, method, params}; replies carry "type"
};

// Moves a text member out of a reply (a screenshot's base64 is megabytes:
// it is not copied); empty when absent or not text.
inline std::string take_text(json& reply, const char* name) {
    const auto it = reply.find(name);
    if (it == reply.end() || !it->is_string()) return {};
    return std::move(it->get_ref<std::string&>());
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Listener = std::function<void(const std::string& method, const json& params, const std::string& session)>;

    Connection(std::unique_ptr<Transport> transport, Dialect dialect);
    ~Connection();

    void start();
    // Sends one command and waits for its reply, at most `limit`. Throws
    // DriverError with the browser's message, or TimeoutError.
    awaitable<json> call(std::string method, json params, Millis limit, std::string session = {});
    // Sends a command whose reply nobody waits for.
    void post(std::string method, json params, std::string session = {});

    int add_listener(Listener l);
    void remove_listener(int id);

    bool closed() const { return closed_; }
    const std::string& close_reason() const { return close_reason_; }
    void close(const std::string& why = "连接已关闭");

private:
    struct Pending;
    void on_message(std::string text);
    void on_close(const std::string& why);

    std::unique_ptr<Transport> transport_;
    Dialect dialect_;
    std::int64_t next_id_ = 1;
    std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
    std::map<int, Listener> listeners_;
    int next_listener_ = 1;
    bool closed_ = false;
    std::string close_reason_;
};

}  // namespace qp::capture
