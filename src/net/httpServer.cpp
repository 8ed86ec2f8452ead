#include "net/httpServer.h"
#include "net/requestThreads.h"

#include <atomic>
#include <csignal>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "logging/logConfig.h"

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

HttpResponse error_response(int status, const std::string& message) {
    return json_response(status, {{"error", message}});
}

namespace {

constexpr std::size_t kBodyLimit = 256u * 1024 * 1024;  // base64 pictures can be large
constexpr auto kIdleTimeout = std::chrono::seconds(75);

struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
};

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Runs job on a request thread; the awaiting coroutine resumes on its
// executor with the result. Not itself a coroutine: GCC 12 mishandles lambda
// captures moved into coroutine parameters.
using Job = std::function<HttpResponse()>;
auto on_request_thread(RequestThreads& threads, asio::any_io_executor ex, Job job) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, HttpResponse)>(
        [&threads, ex](auto handler, Job job) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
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
        },
        asio::use_awaitable, std::move(job));
}

}  // namespace

struct HttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::vector<Route> routes;
    unsigned short port = 0;
    std::atomic<bool> stopping{false};
    RequestThreads threads;

    HttpResponse dispatch(const HttpRequest& req);
    asio::awaitable<void> session(tcp::socket socket);
    asio::awaitable<void> accept_loop();
    bool host_allowed(const std::string& host) const {
        const std::string h = lower(host);
        const std::string p = ":" + std::to_string(port);
        return h == "127.0.0.1" + p || h == "localhost" + p;
    }
};

HttpResponse HttpServer::Impl::dispatch(const HttpRequest& req) {
    bool path_known = false;
    for (const auto& r : routes) {
        const bool match = r.prefix ? req.path.rfind(r.path, 0) == 0 : req.path == r.path;
        if (!match) continue;
        path_known = true;
        if (r.method == req.method || (req.method == "HEAD" && r.method == "GET")) return r.handler(req);
    }
    if (path_known) return error_response(405, "不支持的请求方法: " + req.method);
    return error_response(404, "请求的路径不存在: " + req.path);
}

asio::awaitable<void> HttpServer::Impl::session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    try {
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kBodyLimit);
            stream.expires_after(kIdleTimeout);
            co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
            auto& in = parser.get();
            stream.expires_never();

            HttpRequest req;
            req.method = std::string(in.method_string());
            const std::string target(in.target());
            const auto q = target.find('?');
            req.path = target.substr(0, q);
            if (q != std::string::npos) req.query = target.substr(q + 1);
            req.body = std::move(in.body());
            for (const auto& f : in) req.headers[lower(std::string(f.name_string()))] = std::string(f.value());
            req.content_type = req.headers.count("content-type") ? req.headers["content-type"] : "";

            HttpResponse resp;
            const bool preflight = req.method == "OPTIONS";
            if (!host_allowed(req.headers["host"])) {
                logging::http_server_logger().warn("拒绝了主机头不是本机的请求: Host=" + req.headers["host"]);
                resp = error_response(403, "禁止访问: 只接受发往本机地址的请求");
            } else if (preflight) {
                resp.status = 200;
                resp.content_type = "text/html; charset=utf-8";
                resp.headers.push_back({"Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"});
                if (auto it = req.headers.find("access-control-request-headers"); it != req.headers.end())
                    resp.headers.push_back({"Access-Control-Allow-Headers", it->second});
                resp.headers.push_back({"Access-Control-Max-Age", "600"});
            } else {
                auto shared_req = std::make_shared<HttpRequest>(std::move(req));
                Job job = [this, shared_req]() -> HttpResponse {
                    try {
                        return dispatch(*shared_req);
                    } catch (const std::exception& e) {
                        logging::http_server_logger().error(std::string("处理请求时发生异常: ") + e.what());
                        return error_response(500, "服务器内部错误");
                    }
                };
                auto ex = co_await asio::this_coro::executor;
                resp = co_await on_request_thread(threads, ex, std::move(job));
            }

            http::response<http::string_body> out{static_cast<http::status>(resp.status), in.version()};
            out.set(http::field::server, "Quillpost");
            out.set(http::field::content_type, resp.content_type == "application/json"
                                                     ? "application/json; charset=utf-8"
                                                     : resp.content_type);
            out.set("Access-Control-Allow-Origin", "*");
            out.set(http::field::vary, "Origin");
            for (const auto& [k, v] : resp.headers) out.set(k, v);
            out.keep_alive(in.keep_alive());
            out.body() = in.method() == http::verb::head ? std::string() : std::move(resp.body);
            out.prepare_payload();
            stream.expires_after(kIdleTimeout);
            co_await http::async_write(stream, out, asio::use_awaitable);
            if (!out.keep_alive()) break;
        }
    } catch (const boost::system::system_error& e) {
        const auto& ec = e.code();
        if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
            ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
            if (ec == http::error::body_limit) {
                logging::http_server_logger().warn("请求体过大，连接已关闭");
            } else {
                logging::http_server_logger().warn("连接出错: " + e.code().message());
            }
        }
    } catch (const std::exception& e) {
        logging::http_server_logger().warn(std::string("连接出错: ") + e.what());
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
    while (!stopping) {
        beast::error_code ec;
        tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (stopping || ec == asio::error::operation_aborted) break;
            continue;
        }
        asio::co_spawn(io, session(std::move(s)), asio::detached);
    }
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() = default;

void HttpServer::route(const std::string& method, const std::string& path, Handler h) {
    impl_->routes.push_back({method, path, false, std::move(h)});
}

void HttpServer::prefix_route(const std::string& method, const std::string& prefix, Handler h) {
    impl_->routes.push_back({method, prefix, true, std::move(h)});
}

void HttpServer::listen(unsigned short port) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(ep.protocol());
#ifndef _WIN32
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
#endif
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(asio::socket_base::max_listen_connections);
    impl_->port = impl_->acceptor.local_endpoint().port();
}

unsigned short HttpServer::port() const { return impl_->port; }

void HttpServer::run(std::function<void(int)> on_signal) {
    asio::signal_set signals(impl_->io, SIGINT, SIGTERM);
    signals.async_wait([this, on_signal](const boost::system::error_code& ec, int signo) {
        if (ec) return;
        if (on_signal) on_signal(signo);
        stop();
    });
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->io.run();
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
