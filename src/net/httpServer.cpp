#include "net/httpServer.h"
#include "net/requestThreads.h"
#include "net/streamedJson.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "logging/logConfig.h"
#include "logging/shortenForLog.h"
#include "platform/host.h"
#include "platform/text.h"

namespace qp::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpResponse json_response(int status, const nlohmann::ordered_json& body) {
    HttpResponse r;
    r.status = status;
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

HttpResponse error_response(int status, ErrorCode code, const std::string& message) {
    return json_response(status, {{"error", message}, {"code", code_name(code)}});
}

HttpResponse streamed_json_response(int status, nlohmann::ordered_json body) {
    HttpResponse r;
    r.status = status;
    r.json_body = std::make_shared<const nlohmann::ordered_json>(std::move(body));
    r.json_size = JsonPieces::text_size(*r.json_body);
    return r;
}

DeferredAnswer::DeferredAnswer(std::optional<std::chrono::milliseconds> timeout, std::function<HttpResponse()> on_timeout)
    : timeout(timeout), on_timeout(std::move(on_timeout)) {}

void DeferredAnswer::complete(HttpResponse r) {
    std::function<void(HttpResponse)> f;
    {
        std::lock_guard lk(m_);
        if (value_) return;
        value_ = std::make_shared<HttpResponse>(std::move(r));
        f = std::move(f_);
    }
    if (f) f(*value_);
}

void DeferredAnswer::on_complete(std::function<void(HttpResponse)> f) {
    std::shared_ptr<HttpResponse> now;
    {
        std::lock_guard lk(m_);
        if (!value_) {
            f_ = std::move(f);
            return;
        }
        now = value_;
    }
    f(*now);
}

HttpResponse deferred_response(std::shared_ptr<DeferredAnswer> d) {
    HttpResponse r;
    r.deferred = std::move(d);
    return r;
}

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(75);
// How long a request whose body is in waits for a handler slot when all are
// taken (a burst of short handlers frees them within milliseconds).
constexpr auto kSlotWait = std::chrono::seconds(5);
// After a refusal whose body was left unread, the rest is read and dropped
// for this long before the close: closing a socket with unread data resets
// the connection, and the caller may lose the answer it was sent.
constexpr auto kDrainFor = std::chrono::seconds(2);

struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
    RunOn where = RunOn::handler_thread;
};

// Runs job on a request thread; the awaiting coroutine resumes on its
// executor with the result. Not itself a coroutine: GCC 12 mishandles lambda
// captures moved into coroutine parameters.
using Job = std::function<HttpResponse()>;
auto on_request_thread(RequestThreads& threads, asio::any_io_executor ex, Job job) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, HttpResponse)>(
        [&threads, ex](auto handler, Job job) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            try {
                threads.run([ex, job = std::move(job), h]() mutable {
                    HttpResponse r;
                    std::exception_ptr ep;
                    try {
                        r = job();
                    } catch (...) {
                        ep = std::current_exception();
                    }
                    asio::post(ex, [h = std::move(h), ep, r = std::move(r)]() mutable { (*h)(ep, std::move(r)); });
                });
            } catch (...) {
                // No thread for the job: the awaiting coroutine resumes with the failure.
                asio::post(ex, [h, ep = std::current_exception()]() mutable { (*h)(ep, HttpResponse{}); });
            }
        },
        asio::use_awaitable, std::move(job));
}

// Waits on the event loop for an answer given later; nothing else is held.
asio::awaitable<HttpResponse> wait_for_deferred(std::shared_ptr<DeferredAnswer> d) {
    auto ex = co_await asio::this_coro::executor;
    struct Waiting {
        asio::steady_timer timer;
        std::optional<HttpResponse> answer;
        explicit Waiting(const asio::any_io_executor& e) : timer(e) {}
    };
    auto w = std::make_shared<Waiting>(ex);
    w->timer.expires_after(d->timeout ? std::chrono::steady_clock::duration(*d->timeout)
                                      : std::chrono::steady_clock::duration(std::chrono::hours(24 * 366)));
    d->on_complete([w, ex](HttpResponse r) {
        asio::post(ex, [w, r = std::move(r)]() mutable {
            if (w->answer) return;
            w->answer = std::move(r);
            w->timer.cancel();
        });
    });
    beast::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (w->answer) co_return std::move(*w->answer);
    if (d->on_timeout) co_return d->on_timeout();
    co_return error_response(504, ErrorCode::timeout, "等待超时");
}

// Watches a connection while its request's handler runs: the caller closing
// it (end of stream or a reset) sets `gone`. Data arriving instead (a
// pipelined request) ends the watch and is left unread for the next parse.
// Everything here runs on the event loop.
struct CallerWatch : std::enable_shared_from_this<CallerWatch> {
    tcp::socket& socket;
    std::shared_ptr<std::atomic<bool>> gone;
    bool active = true;

    CallerWatch(tcp::socket& s, std::shared_ptr<std::atomic<bool>> g) : socket(s), gone(std::move(g)) {}

    void start() {
        socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (!self->active || ec) return;  // stopped: the socket may already belong to the next request
            self->check();
        });
    }

    void check() {
        boost::system::error_code ec;
        if (socket.available(ec) > 0 && !ec) return;
        char c;
        socket.non_blocking(true, ec);
        const std::size_t n = socket.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
        boost::system::error_code ignored;
        socket.non_blocking(false, ignored);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return start();
        if (ec || n == 0) gone->store(true);
    }

    // Ends the watch; a wait still pending completes as cancelled.
    void stop() {
        active = false;
        boost::system::error_code ignored;
        socket.cancel(ignored);
    }
};

// Errors that mean the caller went away or went quiet: nothing to answer.
bool caller_left(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == beast::error::timeout || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
           ec == asio::error::operation_aborted;
}

// The answer to a request that could not be read as one: too large headers,
// too large a body, or anything else the parser refused.
HttpResponse refusal_for_read_error(const boost::system::error_code& ec) {
    if (ec == http::error::header_limit) return error_response(431, ErrorCode::headers_too_large, "请求头过大");
    if (ec == http::error::body_limit) return error_response(413, ErrorCode::body_too_large, "请求体过大，上限为64MB");
    return error_response(400, ErrorCode::bad_request, "无法解析的HTTP请求");
}

// How long accepting pauses when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Programs the service starts (a browser, the update's hand-over) must not
// inherit its sockets.
template <class Socket>
void keep_from_children(Socket& s) {
    platform::keep_socket_from_children(static_cast<std::uintptr_t>(s.native_handle()));
}

// The bytes of request bodies the server holds at once, shared by every
// connection. Only the event loop reserves; releases may come from anywhere.
class BodyBudget {
public:
    void set_limit(std::uint64_t limit) { limit_ = limit; }
    bool try_reserve(std::uint64_t n) {
        std::uint64_t now = used_.load();
        do {
            if (n > limit_ || now > limit_ - n) return false;
        } while (!used_.compare_exchange_weak(now, now + n));
        return true;
    }
    void release(std::uint64_t n) { used_ -= n; }
    std::uint64_t used() const { return used_.load(); }

private:
    std::uint64_t limit_ = 256ull << 20;
    std::atomic<std::uint64_t> used_{0};
};

// One request's share of the budget, given back when it is dropped.
class BodyShare {
public:
    BodyShare() = default;
    explicit BodyShare(BodyBudget& b) : budget_(&b) {}
    BodyShare(BodyShare&& o) noexcept : budget_(o.budget_), held_(std::exchange(o.held_, 0)) {}
    BodyShare& operator=(BodyShare&& o) noexcept {
        if (this != &o) {
            give_back();
            budget_ = o.budget_;
            held_ = std::exchange(o.held_, 0);
        }
        return *this;
    }
    ~BodyShare() { give_back(); }
    // Holds at least n bytes; false (nothing more taken) when the budget has no room.
    bool cover(std::uint64_t n) {
        if (n <= held_) return true;
        if (!budget_ || !budget_->try_reserve(n - held_)) return false;
        held_ = n;
        return true;
    }
    void give_back() {
        if (budget_ && held_) budget_->release(held_);
        held_ = 0;
    }

private:
    BodyBudget* budget_ = nullptr;
    std::uint64_t held_ = 0;
};

// A WARNING that a flood of callers could repeat without end: written at most
// once a minute, with the count of those left out since.
class OncePerMinute {
public:
    void warn(const std::string& text) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lk(mu_);
        if (last_ && now - *last_ < std::chrono::minutes(1)) {
            ++left_out_;
            return;
        }
        last_ = now;
        std::string line = text;
        if (left_out_) line += "（上一分钟另有 " + std::to_string(left_out_) + " 次）";
        left_out_ = 0;
        logging::http_server_logger().warn(line);
    }

private:
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::size_t left_out_ = 0;
};

}  // namespace

struct HttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<Route> routes;
    unsigned short port = 0;
    std::atomic<bool> stopping{false};
    RequestThreads threads;
    std::atomic<std::size_t> handlers_busy{0};  // taken on the event loop, given back anywhere
    ServerLimits limits;
    BodyBudget budget;
    OncePerMinute over_budget;
    // Answers owed before the process may end (HttpRequest::owe_answer_before_exit).
    std::mutex owed_mu;
    std::condition_variable owed_cv;
    std::size_t owed_count = 0;

    // The route for a request, or the refusal of its path or method.
    const Route* find_route(const HttpRequest& req, HttpResponse& refusal) const;
    // The methods served at `path` ("GET, HEAD, OPTIONS"), sorted; for a path
    // no route serves, those of every route (so a page may still read the 404).
    std::string methods_at(const std::string& path) const;
    // A refusal the request line and headers decide on their own.
    std::optional<HttpResponse> refusal_by_headers(const http::request_parser<http::string_body>& parser,
                                                   const HttpRequest& req) const;
    asio::awaitable<void> session(tcp::socket socket);
    asio::awaitable<void> accept_loop();
    bool host_allowed(const std::string& host) const {
        const std::string h = platform::ascii_lower(host);
        const std::string p = ":" + std::to_string(port);
        return h == "127.0.0.1" + p || h == "localhost" + p;
    }
};

// No route speaks WebSocket: a page's socket would be a caller that sends
// no Origin check of its own and stays open; it gets 400 and the
// connection is closed.
static bool asks_for_websocket(const HttpRequest& req) {
    const auto up = req.headers.find("upgrade");
    return up != req.headers.end() && platform::ascii_lower(up->second).find("websocket") != std::string::npos;
}

const Route* HttpServer::Impl::find_route(const HttpRequest& req, HttpResponse& refusal) const {
    bool path_known = false;
    for (const auto& r : routes) {
        const bool match = r.prefix ? req.path.rfind(r.path, 0) == 0 : req.path == r.path;
        if (!match) continue;
        path_known = true;
        if (r.method == req.method || (req.method == "HEAD" && r.method == "GET")) return &r;
    }
    refusal = path_known ? error_response(405, ErrorCode::method_not_allowed, "不支持的请求方法: " + req.method)
                         : error_response(404, ErrorCode::not_found, "请求的路径不存在: " + req.path);
    if (path_known) refusal.headers.push_back({"Allow", methods_at(req.path)});
    return nullptr;
}

std::string HttpServer::Impl::methods_at(const std::string& path) const {
    std::set<std::string> here, everywhere;
    for (const auto& r : routes) {
        const bool match = r.prefix ? path.rfind(r.path, 0) == 0 : path == r.path;
        for (auto* set : {&everywhere, match ? &here : nullptr}) {
            if (!set) continue;
            set->insert(r.method);
            if (r.method == "GET") set->insert("HEAD");
            set->insert("OPTIONS");
        }
    }
    const std::set<std::string>& chosen = here.empty() ? everywhere : here;
    std::string out;
    for (const auto& m : chosen) out += (out.empty() ? "" : ", ") + m;
    return out;
}

std::optional<HttpResponse> HttpServer::Impl::refusal_by_headers(
    const http::request_parser<http::string_body>& parser, const HttpRequest& req) const {
    const auto host = req.headers.find("host");
    if (host == req.headers.end() || !host_allowed(host->second)) {
        logging::http_server_logger().warn(
            "拒绝了主机头不是本机的请求: Host=" +
            (host == req.headers.end() ? std::string() : logging::shorten_for_log(host->second)));
        return error_response(403, ErrorCode::host_denied, "禁止访问: 只接受发往本机地址的请求");
    }
    if (asks_for_websocket(req)) {
        logging::http_server_logger().warn("拒绝了 WebSocket 升级请求: " + logging::shorten_for_log(req.path));
        return error_response(400, ErrorCode::bad_request, "不支持 WebSocket 连接");
    }
    if (const auto len = parser.content_length(); len && *len > kMaxBodyBytes) {
        logging::http_server_logger().warn("请求体过大(" + std::to_string(*len) + "字节)，已拒绝");
        return error_response(413, ErrorCode::body_too_large, "请求体过大，上限为64MB");
    }
    return std::nullopt;
}

namespace {

HttpResponse preflight_answer(const HttpRequest& req, const std::string& methods) {
    HttpResponse resp;
    resp.status = 200;
    resp.content_type = "text/html; charset=utf-8";
    resp.headers.push_back({"Access-Control-Allow-Methods", methods});
    if (auto it = req.headers.find("access-control-request-headers"); it != req.headers.end())
        resp.headers.push_back({"Access-Control-Allow-Headers", it->second});
    resp.headers.push_back({"Access-Control-Max-Age", "600"});
    return resp;
}

// A Beast body that serializes a JSON document while it is written: the
// Content-Length is counted first, then the text goes out in pieces.
struct StreamedJsonBody {
    struct value_type {
        std::shared_ptr<const nlohmann::ordered_json> doc;
        std::uint64_t size = 0;  // counted when the answer was made
    };

    static std::uint64_t size(const value_type& v) { return v.size; }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& v) : doc_(v.doc), pieces_(*doc_) {}
        void init(beast::error_code& ec) { ec = {}; }
        // Beast consumes each piece whole before it asks for the next one.
        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            const std::string_view piece = pieces_.next();
            if (piece.empty()) return boost::none;
            return std::make_pair(asio::const_buffer(piece.data(), piece.size()), true);
        }

    private:
        std::shared_ptr<const nlohmann::ordered_json> doc_;
        JsonPieces pieces_;
    };
};

template <class Body>
asio::awaitable<void> write_message(beast::tcp_stream& stream, http::response<Body>& out, const HttpResponse& resp,
                                    bool keep_alive) {
    out.set(http::field::server, "Quillpost");
    out.set(http::field::content_type,
            resp.content_type == "application/json" ? "application/json; charset=utf-8" : resp.content_type);
    out.set("Access-Control-Allow-Origin", "*");
    // A page may read the headers that name its send and tell it when to retry.
    out.set("Access-Control-Expose-Headers", "X-Quillpost-Send-Id, Location, Retry-After, Idempotent-Replayed");
    out.set(http::field::vary, "Origin");
    // No page of the service may be shown inside another page's frame: a
    // click there would be the user's click on our buttons.
    if (resp.content_type.rfind("text/html", 0) == 0) {
        out.set("X-Frame-Options", "DENY");
        out.set("Content-Security-Policy", "frame-ancestors 'none'");
    }
    for (const auto& [k, v] : resp.headers) out.set(k, v);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    stream.expires_after(kIdleTimeout);
    co_await http::async_write(stream, out, asio::use_awaitable);
}

asio::awaitable<void> write_answer(beast::tcp_stream& stream, HttpResponse resp, unsigned version,
                                   bool keep_alive, bool head) {
    const auto status = static_cast<http::status>(resp.status);
    if (resp.json_body && !head) {
        http::response<StreamedJsonBody> out{status, version};
        out.body() = {std::move(resp.json_body), resp.json_size};
        co_await write_message(stream, out, resp, keep_alive);
        co_return;
    }
    http::response<http::string_body> out{status, version};
    out.body() = head ? std::string() : std::move(resp.body);
    co_await write_message(stream, out, resp, keep_alive);
}

// Reads and drops what the caller still sends, for a short while, after
// our side of the connection has been shut down.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kDrainFor);
    char sink[16384];
    while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

// Why reading a body ended early, when the server ended it.
enum class BodyCut { none, deadline, too_slow, over_budget, out_of_memory };

// Reads the rest of the request's body straight from the socket, a piece at a
// time. One timer watches it for the whole read: it ends the read at
// `deadline`, and once the body has been arriving for `limits.slow_body_grace`
// whenever it has come in slower on average than the floor. A body sent in
// chunks takes its share of the budget as it arrives (one with a declared
// length took all of it before). The event loop has one thread, so the
// timer's handler never runs beside the reading.
asio::awaitable<BodyCut> read_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                   http::request_parser<http::string_body>& parser, BodyShare& share,
                                   const ServerLimits& limits, std::chrono::steady_clock::time_point deadline,
                                   beast::error_code& ec) {
    struct Watch {
        bool done = false;
        std::uint64_t received = 0;
        BodyCut cut = BodyCut::none;
    };
    auto watch = std::make_shared<Watch>();
    const auto began = std::chrono::steady_clock::now();
    asio::steady_timer timer(socket.get_executor());
    std::function<void()> arm;
    arm = [&, watch] {
        timer.expires_after(std::chrono::seconds(1));
        timer.async_wait([&, watch](const beast::error_code& e) {
            if (e || watch->done) return;
            const auto now = std::chrono::steady_clock::now();
            const auto elapsed = std::chrono::duration<double>(now - began).count();
            if (now >= deadline) watch->cut = BodyCut::deadline;
            else if (now - began >= limits.slow_body_grace &&
                     watch->received < limits.min_body_bytes_per_second * elapsed)
                watch->cut = BodyCut::too_slow;
            if (watch->cut == BodyCut::none) return arm();
            beast::error_code ignored;
            socket.cancel(ignored);  // the read ends with operation_aborted
        });
    };
    arm();
    const bool declared = parser.content_length().has_value();
    try {
        while (!parser.is_done()) {
            co_await http::async_read_some(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            watch->received = parser.get().body().size();
            if (!declared && !share.cover(watch->received + buffer.size())) {
                watch->cut = BodyCut::over_budget;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        watch->cut = BodyCut::out_of_memory;
    }
    watch->done = true;
    timer.cancel();
    if (watch->cut != BodyCut::none && !ec) ec = asio::error::operation_aborted;
    co_return watch->cut;
}

// Handler slots: taken once a request's body has been read and its handler
// is about to start, given back when the handler has ended or, earlier, when
// the handler says it is only waiting (HttpRequest::leave_handler_slot).
// Only the event loop takes slots; any thread may give one back.
struct SlotToken {
    std::atomic<std::size_t>* busy;
    std::atomic<bool> held{true};
    explicit SlotToken(std::atomic<std::size_t>& b) : busy(&b) { ++*busy; }
    void release() {
        if (held.exchange(false)) --*busy;
    }
};

// One request's promise to answer before the process ends: counted from
// the handler's word until the answer is written or the session ends.
class OwedAnswer {
public:
    OwedAnswer(std::mutex& mu, std::condition_variable& cv, std::size_t& count) : mu_(mu), cv_(cv), count_(count) {}
    ~OwedAnswer() { settle(); }
    OwedAnswer(const OwedAnswer&) = delete;
    OwedAnswer& operator=(const OwedAnswer&) = delete;
    void mark() {
        std::lock_guard lk(mu_);
        if (state_ == State::none) {
            state_ = State::owed;
            ++count_;
        }
    }
    void settle() {
        {
            std::lock_guard lk(mu_);
            if (state_ != State::owed) {
                state_ = State::settled;
                return;
            }
            state_ = State::settled;
            --count_;
        }
        cv_.notify_all();
    }

private:
    enum class State { none, owed, settled };
    std::mutex& mu_;
    std::condition_variable& cv_;
    std::size_t& count_;
    State state_ = State::none;
};

struct HandlerSlot {
    std::shared_ptr<SlotToken> token;
    HandlerSlot() = default;
    explicit HandlerSlot(std::atomic<std::size_t>& b) : token(std::make_shared<SlotToken>(b)) {}
    HandlerSlot(HandlerSlot&&) noexcept = default;
    HandlerSlot& operator=(HandlerSlot&& o) noexcept {
        release();
        token = std::move(o.token);
        return *this;
    }
    ~HandlerSlot() { release(); }
    void release() {
        if (token) token->release();
        token.reset();
    }
};

}  // namespace

asio::awaitable<void> HttpServer::Impl::session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    bool linger = false;  // a refused body was left unread: drain it before the close
    std::shared_ptr<OwedAnswer> owed;  // the request at work, when it may owe an answer
    try {
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(kMaxHeaderBytes);
            parser.body_limit(boost::none);  // the declared length is checked once the headers are in
            stream.expires_after(kIdleTimeout);
            const auto read_deadline = std::chrono::steady_clock::now() + kIdleTimeout;
            beast::error_code ec;
            co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (caller_left(ec)) break;
                logging::http_server_logger().warn("无法解析的请求: " + ec.message());
                co_await write_answer(stream, refusal_for_read_error(ec), 11, false, false);
                linger = true;
                break;
            }
            auto& in = parser.get();
            const unsigned version = in.version();
            const bool head = in.method() == http::verb::head;

            HttpRequest req;
            req.method = std::string(in.method_string());
            const std::string_view target(in.target());
            const auto q = target.find('?');
            req.path = std::string(target.substr(0, q));
            if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
            for (const auto& f : in) req.headers[platform::ascii_lower(std::string(f.name_string()))] = std::string(f.value());
            if (auto it = req.headers.find("content-type"); it != req.headers.end()) req.content_type = it->second;

            // What the headers decide is answered here, before any body is read.
            std::optional<HttpResponse> final_answer = refusal_by_headers(parser, req);
            const Route* route = nullptr;
            if (!final_answer) {
                HttpResponse refusal;
                if (req.method == "OPTIONS") {
                    final_answer = preflight_answer(req, methods_at(req.path));
                } else if (!(route = find_route(req, refusal))) {
                    final_answer = std::move(refusal);
                }
            }
            if (final_answer) {
                // An unread body would be taken for the next request: close after the answer.
                const bool body_left = !parser.is_done();
                const bool upgrade = asks_for_websocket(req);
                co_await write_answer(stream, std::move(*final_answer), version,
                                      in.keep_alive() && !body_left && !upgrade, head);
                if (upgrade && !body_left) break;
                if (body_left) {
                    linger = true;
                    break;
                }
                if (!in.keep_alive()) break;
                continue;
            }

            // The body's share of the budget: all of a declared length now,
            // a chunked body's as it arrives.
            BodyShare share(budget);
            if (!parser.is_done()) {
                if (const auto len = parser.content_length(); len && !share.cover(*len)) {
                    over_budget.warn("请求体共用的内存已满（上限 " + std::to_string(limits.max_buffered_bytes) +
                                     " 字节），已拒绝: " + req.method + " " + req.path);
                    co_await write_answer(stream, error_response(503, ErrorCode::service_busy, "服务繁忙，请稍后重试"), version, false, head);
                    linger = true;
                    break;
                }
                if (version >= 11 && beast::iequals(in[http::field::expect], "100-continue")) {
                    http::response<http::empty_body> cont{http::status::continue_, version};
                    co_await http::async_write(stream, cont, asio::use_awaitable);
                }
                parser.body_limit(kMaxBodyBytes);
                stream.expires_never();
                const BodyCut cut = co_await read_body(stream.socket(), buffer, parser, share, limits, read_deadline, ec);
                if (cut != BodyCut::none && cut != BodyCut::deadline) {
                    HttpResponse refusal = error_response(503, ErrorCode::service_busy, "服务繁忙，请稍后重试");
                    if (cut == BodyCut::too_slow) {
                        logging::http_server_logger().warn("请求体到达过慢（" + std::to_string(limits.min_body_bytes_per_second) +
                                                           " 字节/秒以下），已断开: " + req.method + " " + req.path);
                        refusal = error_response(408, ErrorCode::body_too_slow, "请求体发送过慢，已断开");
                    } else if (cut == BodyCut::over_budget) {
                        over_budget.warn("请求体共用的内存已满（上限 " + std::to_string(limits.max_buffered_bytes) +
                                         " 字节），已拒绝: " + req.method + " " + req.path);
                    } else {
                        logging::http_server_logger().error("内存不足，无法读取请求体: " + req.method + " " + req.path);
                    }
                    share.give_back();
                    parser.release();  // what was read goes now, not after the drain
                    co_await write_answer(stream, std::move(refusal), version, false, head);
                    linger = true;
                    break;
                }
                if (ec) {
                    if (caller_left(ec)) break;
                    logging::http_server_logger().warn("读取请求体失败: " + ec.message());
                    co_await write_answer(stream, refusal_for_read_error(ec), version, false, false);
                    linger = true;
                    break;
                }
            }
            req.body = std::move(parser.get().body());
            stream.expires_never();

            // Slots are counted only now: a caller that sends its body slowly
            // holds a connection, never a handler.
            HandlerSlot slot;
            if (route->where == RunOn::handler_thread) {
                // A burst waits a moment for a slot, on the event loop, before it is refused.
                if (handlers_busy.load() >= kMaxHandlers) {
                    asio::steady_timer t(stream.get_executor());
                    for (const auto until = std::chrono::steady_clock::now() + kSlotWait;
                         handlers_busy.load() >= kMaxHandlers && std::chrono::steady_clock::now() < until;) {
                        t.expires_after(std::chrono::milliseconds(2));
                        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    }
                }
                if (handlers_busy.load() >= kMaxHandlers) {
                    logging::http_server_logger().warn("同时处理的请求已达上限(" + std::to_string(kMaxHandlers) +
                                                       ")，已拒绝: " + req.method + " " + req.path);
                    co_await write_answer(stream, error_response(503, ErrorCode::service_busy, "服务繁忙，请稍后重试"), version,
                                          in.keep_alive(), head);
                    if (!in.keep_alive()) break;
                    continue;
                }
                slot = HandlerSlot(handlers_busy);
            }

            HttpResponse resp;
            if (route->where == RunOn::event_loop) {
                try {
                    resp = route->handler(req);
                } catch (const std::exception& e) {
                    logging::http_server_logger().error(std::string("处理请求时发生异常: ") + e.what());
                    resp = error_response(500, ErrorCode::internal_error, "服务器内部错误");
                }
                // An answer that needs a moment (a look at the desktop on
                // another thread) is waited for here, holding nothing.
                while (resp.deferred) resp = co_await wait_for_deferred(std::move(resp.deferred));
            } else {
                req.gone_ = std::make_shared<std::atomic<bool>>(false);
                req.leave_slot_ = [token = slot.token] { token->release(); };
                owed = std::make_shared<OwedAnswer>(owed_mu, owed_cv, owed_count);
                req.owe_answer_ = [owed] { owed->mark(); };
                auto watch = std::make_shared<CallerWatch>(stream.socket(), req.gone_);
                auto shared_req = std::make_shared<HttpRequest>(std::move(req));
                Job job = [shared_req, handler = &route->handler]() -> HttpResponse {
                    try {
                        return (*handler)(*shared_req);
                    } catch (const std::exception& e) {
                        logging::http_server_logger().error(std::string("处理请求时发生异常: ") + e.what());
                        return error_response(500, ErrorCode::internal_error, "服务器内部错误");
                    }
                };
                watch->start();
                auto ex = co_await asio::this_coro::executor;
                try {
                    resp = co_await on_request_thread(threads, ex, std::move(job));
                } catch (const std::exception& e) {
                    // No thread (or no memory) to run it on: this request
                    // fails, the server serves on.
                    logging::http_server_logger().error(std::string("无法启动请求处理线程: ") + e.what() + ": " +
                                                        shared_req->method + " " + shared_req->path);
                    resp = error_response(503, ErrorCode::service_busy, "服务繁忙，请稍后重试");
                }
                slot.release();
                // An answer given later: the thread and the slot are free meanwhile.
                while (resp.deferred) {
                    auto d = std::move(resp.deferred);
                    try {
                        resp = co_await wait_for_deferred(std::move(d));
                    } catch (...) {
                        watch->stop();
                        throw;
                    }
                }
                watch->stop();
                // A caller that has gone makes this write fail, which ends the session.
            }
            co_await write_answer(stream, std::move(resp), version, in.keep_alive(), head);
            if (owed) owed->settle();
            owed.reset();
            if (!in.keep_alive()) break;
        }
        if (linger) co_await drain(stream);
    } catch (const boost::system::system_error& e) {
        if (!caller_left(e.code())) logging::http_server_logger().warn("连接出错: " + e.code().message());
    } catch (const std::exception& e) {
        logging::http_server_logger().warn(std::string("连接出错: ") + e.what());
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

static bool out_of_resources(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
    std::optional<std::chrono::steady_clock::time_point> last_warning;
    asio::steady_timer pause(io);
    while (!stopping) {
        beast::error_code ec;
        tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (stopping || ec == asio::error::operation_aborted) break;
            if (out_of_resources(ec)) {
                // The waiting connection stays queued, so accepting again at
                // once would fail again at once: wait for descriptors to free.
                const auto now = std::chrono::steady_clock::now();
                if (!last_warning || now - *last_warning >= std::chrono::minutes(1)) {
                    last_warning = now;
                    logging::http_server_logger().warn("无法接受新连接（" + ec.message() +
                                                       "），暂停接受 100 毫秒后重试");
                }
                pause.expires_after(kAcceptPause);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            continue;
        }
        keep_from_children(s);
        try {
            asio::co_spawn(io, session(std::move(s)), asio::detached);
        } catch (const std::exception& e) {
            // Out of memory for the connection's state: that caller is
            // turned away (the socket closes), the others are served.
            logging::http_server_logger().error(std::string("无法为新连接分配资源: ") + e.what());
        }
    }
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() = default;

void HttpServer::set_limits(const ServerLimits& limits) {
    impl_->limits = limits;
    impl_->budget.set_limit(limits.max_buffered_bytes);
}

void HttpServer::set_thread_starter(ThreadStarter starter) { impl_->threads.set_starter(std::move(starter)); }

std::uint64_t HttpServer::buffered_bytes() const { return impl_->budget.used(); }

void HttpServer::route(const std::string& method, const std::string& path, Handler h, RunOn where) {
    impl_->routes.push_back({method, path, false, std::move(h), where});
}

void HttpServer::prefix_route(const std::string& method, const std::string& prefix, Handler h) {
    impl_->routes.push_back({method, prefix, true, std::move(h), RunOn::handler_thread});
}

std::string listen_error_text(ListenError::Kind kind, unsigned short port, int code) {
    const std::string p = std::to_string(port);
    switch (kind) {
        case ListenError::Kind::in_use: return "端口 " + p + " 已被占用";
        case ListenError::Kind::access_denied: return "没有权限使用端口 " + p + "（可能被系统保留）";
        case ListenError::Kind::unavailable: return "地址 127.0.0.1 不可用，无法监听端口 " + p;
        default: break;
    }
    return "无法监听 127.0.0.1:" + p + "（错误码 " + std::to_string(code) + "）";
}

void HttpServer::listen(unsigned short port) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    beast::error_code ec;
    // The system's own message is in the local code page on Windows and
    // names the library's source line; the caller gets plain words instead.
    const auto fail = [&] {
        auto kind = ListenError::Kind::other;
        if (ec == asio::error::address_in_use) kind = ListenError::Kind::in_use;
        else if (ec == asio::error::access_denied || ec == asio::error::no_permission)
            kind = ListenError::Kind::access_denied;
        else if (ec == std::errc::address_not_available) kind = ListenError::Kind::unavailable;
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        throw ListenError(kind, ec.value(), listen_error_text(kind, port, ec.value()));
    };
    impl_->acceptor.open(ep.protocol(), ec);
    if (ec) fail();
    if (platform::listener_may_reuse_address())
        impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    impl_->acceptor.bind(ep, ec);
    if (ec) fail();
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail();
    keep_from_children(impl_->acceptor);
    impl_->port = impl_->acceptor.local_endpoint().port();
}

unsigned short HttpServer::port() const { return impl_->port; }

void HttpServer::run(std::function<void(int)> on_signal, std::function<int()> pending) {
    asio::signal_set signals(impl_->io, SIGINT, SIGTERM);
    auto handled = std::make_shared<bool>(false);
    const auto handle = [this, on_signal, handled](int signo) {
        if (*handled) return;
        *handled = true;
        if (on_signal) on_signal(signo);
    };
    signals.async_wait([handle](const boost::system::error_code& ec, int signo) {
        if (!ec) handle(signo);
    });
    // Asked only now that the set above catches every later signal, so none
    // falls between the two.
    if (pending) asio::post(impl_->io, [handle, pending] {
        if (const int signo = pending()) handle(signo);
    });
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // A failure that escapes one connection's work fails that work only.
    for (;;) {
        try {
            impl_->io.run();
            return;
        } catch (const std::exception& e) {
            logging::http_server_logger().error(std::string("处理连接时发生异常，服务继续: ") + e.what());
        }
    }
}

bool HttpServer::wait_for_owed_answers(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(impl_->owed_mu);
    return impl_->owed_cv.wait_until(lk, deadline, [this] { return impl_->owed_count == 0; });
}

void HttpServer::stop() {
    impl_->stopping = true;
    asio::post(impl_->io, [this] {
        beast::error_code ec;
        impl_->acceptor.close(ec);
        impl_->io.stop();
    });
}

}  // namespace qp::net
