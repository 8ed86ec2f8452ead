// The local HTTP server: routes by method and path, JSON answers, cross-origin
// support on every route (preflight included), and a Host check that keeps web
// pages from reaching the API through DNS rebinding.
//
// Connections are read on the serving thread's event loop; every request's
// handler runs on a thread of its own, so a send that takes seconds never keeps
// /health from answering.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qp::net {

struct HttpRequest {
    std::string method;        // "GET", "POST", ...
    std::string path;          // without the query
    std::string query;         // after '?', raw
    std::string content_type;  // as sent
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

HttpResponse json_response(int status, const nlohmann::ordered_json& body);
HttpResponse error_response(int status, const std::string& message);  // {"error": message}

using Handler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void route(const std::string& method, const std::string& path, Handler h);
    // Every path that starts with `prefix` (e.g. "/sim/").
    void prefix_route(const std::string& method, const std::string& prefix, Handler h);

    // Binds 127.0.0.1:port (0 = any free port). Throws std::runtime_error.
    void listen(unsigned short port);
    unsigned short port() const;

    // Serves on the calling thread until stop(). SIGINT and SIGTERM are caught
    // here and handed to on_signal on this same thread, never in a signal
    // context; serving stops after on_signal returns.
    void run(std::function<void(int)> on_signal);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qp::net
