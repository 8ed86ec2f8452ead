// The local HTTP server: routes by method and path, JSON answers, cross-origin
// support on every route (preflight included), and a Host check that keeps web
// pages from reaching the API through DNS rebinding.
//
// Connections are read on the serving thread's event loop. Cheap routes
// (health, information) and every refusal the headers decide (foreign Host,
// unknown path or method, a body over the limit) are answered right there,
// and so is "too many handlers at work", decided once the body is read; every other request's handler runs on a thread of
// its own, so a send that takes seconds never keeps /health from answering.
//
// Limits: a body of at most kMaxBodyBytes (413 and the connection closed),
// headers of at most kMaxHeaderBytes (431), at most kMaxHandlers handlers at
// once (a request that finds them all taken waits up to 5 s for one, then
// gets 503), counted from the moment a request's body has been read.
// Malformed requests get 400. Every refusal is JSON. HTML answers forbid
// framing (X-Frame-Options, CSP frame-ancestors).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/errorCode.h"

namespace qp::net {

inline constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024;  // a 100-megapixel PNG fits
inline constexpr std::size_t kMaxHeaderBytes = 64u * 1024;
inline constexpr std::size_t kMaxHandlers = 32;

struct HttpRequest {
    std::string method;        // "GET", "POST", ...
    std::string path;          // without the query
    std::string query;         // after '?', raw
    std::string content_type;  // as sent
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased

    // True once the server saw the caller close its connection while the
    // handler was running (the answer can no longer reach anyone).
    bool caller_gone() const { return gone_ && gone_->load(); }
    std::shared_ptr<std::atomic<bool>> gone_;  // set by the server

    // A handler that is about to wait for something outside the service (a
    // person's answer) gives its handler slot back, so the wait never keeps
    // other callers out. Does nothing the second time, or on the event loop.
    void leave_handler_slot() const {
        if (leave_slot_) leave_slot_();
    }
    std::function<void()> leave_slot_;  // set by the server

    // A handler that has begun something the caller must hear the end of (a
    // send at the desktop) says so: a stop then waits until this request's
    // answer is written (HttpServer::wait_for_owed_answers).
    void owe_answer_before_exit() const {
        if (owe_answer_) owe_answer_();
    }
    std::function<void()> owe_answer_;  // set by the server
};

struct HttpResponse;

// An answer that is given later, from any thread. A handler that has to wait
// for something (its turn at the desktop, a send's end) returns a response
// whose `deferred` is set instead of blocking: the server then keeps the
// connection waiting for the answer without holding a handler thread or a
// handler slot, and the caller watch stays on, so req.caller_gone() keeps
// telling whether anyone still waits.
class DeferredAnswer {
public:
    // Without a timeout the server waits until complete(); with one, it
    // answers on_timeout() (called on the server's event loop) once it passes.
    explicit DeferredAnswer(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                            std::function<HttpResponse()> on_timeout = {});
    // The answer; the first call wins, later ones are dropped.
    void complete(HttpResponse r);
    // For the server: `f` gets the answer once it is there (at once when it is).
    void on_complete(std::function<void(HttpResponse)> f);

    const std::optional<std::chrono::milliseconds> timeout;
    const std::function<HttpResponse()> on_timeout;

private:
    std::mutex m_;
    std::shared_ptr<HttpResponse> value_;
    std::function<void(HttpResponse)> f_;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    // When set, the body is this document's JSON text instead, written to the
    // connection piece by piece as it is serialized (streamed_json_response).
    std::shared_ptr<const nlohmann::ordered_json> json_body;
    // The length of json_body's text, counted once on the handler's thread
    // (not again on the event loop).
    std::uint64_t json_size = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    // Set: the answer comes later (see DeferredAnswer); the rest is unused.
    std::shared_ptr<DeferredAnswer> deferred;
};

// An answer that comes later through `d`.
HttpResponse deferred_response(std::shared_ptr<DeferredAnswer> d);

HttpResponse json_response(int status, const nlohmann::ordered_json& body);
// {"error": message, "code": <code's name>}
HttpResponse error_response(int status, ErrorCode code, const std::string& message);
// The same bytes as json_response's, but the text is never built whole: the
// document is kept and written out in pieces, its long strings straight from
// its own memory. For answers of megabytes (screenshots).
HttpResponse streamed_json_response(int status, nlohmann::ordered_json body);

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// Where a route's handler runs: on a handler thread of its own (the default;
// anything that may block), or on the event loop itself (only for handlers
// that answer in microseconds and never block).
enum class RunOn { handler_thread, event_loop };

// The listening socket could not be set up.
struct ListenError : std::runtime_error {
    enum class Kind { in_use, access_denied, unavailable, other };
    ListenError(Kind k, int code, const std::string& text) : std::runtime_error(text), kind(k), code(code) {}
    Kind kind;
    int code;  // the system's error number
};

// The readable text for a failed bind of 127.0.0.1:port.
std::string listen_error_text(ListenError::Kind kind, unsigned short port, int code);

// What the server lets its callers take together. Every request body being
// read or handled counts against one budget, from its declared length (or,
// sent in chunks, from what has arrived); a request that would pass it is
// refused with 503 "服务繁忙，请稍后重试" at once and its connection closed.
// A body that, after its first `slow_body_grace`, has arrived slower than
// `min_body_bytes_per_second` on average is dropped (408).
struct ServerLimits {
    std::uint64_t max_buffered_bytes = 256ull << 20;
    std::uint64_t min_body_bytes_per_second = 64 * 1024;
    std::chrono::milliseconds slow_body_grace{10'000};
};

// Starts a handler thread running the job; throws when it cannot (tests
// replace it to make that happen). The default starts a real thread.
using ThreadStarter = std::function<void(std::function<void()>)>;

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Before listen(); a handler thread that cannot be started (or memory
    // that runs out while a request is read) fails that request with 503 and
    // one ERROR line, never the server.
    void set_limits(const ServerLimits& limits);
    void set_thread_starter(ThreadStarter starter);
    // Bytes of request bodies counted against the budget right now.
    std::uint64_t buffered_bytes() const;

    void route(const std::string& method, const std::string& path, Handler h,
               RunOn where = RunOn::handler_thread);
    // Every path that starts with `prefix` (e.g. "/sim/").
    void prefix_route(const std::string& method, const std::string& prefix, Handler h);

    // Binds 127.0.0.1:port (0 = any free port). Throws ListenError with a
    // text a user can read ("端口 5000 已被占用").
    void listen(unsigned short port);
    unsigned short port() const;

    // Serves on the calling thread until stop(). SIGINT and SIGTERM are caught
    // here and handed to on_signal on this same thread, never in a signal
    // context; the first one only (later ones are dropped). Serving goes on
    // after on_signal returns, so that the work in progress can be answered:
    // on_signal decides when to stop(). `pending` is asked once, after these
    // handlers are in place: a signal it reports (one that arrived before
    // serving began) is handed to on_signal the same way.
    void run(std::function<void(int)> on_signal, std::function<int()> pending = {});
    void stop();

    // Waits (on any thread but the serving one) until every request that
    // owes its caller an answer (HttpRequest::owe_answer_before_exit) has had
    // it written, or the caller has gone; false at the deadline.
    bool wait_for_owed_answers(std::chrono::steady_clock::time_point deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qp::net
