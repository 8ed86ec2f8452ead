// The one HTTP server of the tests, real, on a free port of 127.0.0.1: answers
// by path (or with one handler for every path) with a status, headers and a
// body (whole or in chunks), serves a test's pages, can wait before it answers
// or never answer at all, and records every request it saw. Every connection
// carries one exchange.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qp::test {

struct SeenRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::chrono::steady_clock::time_point at;    // when it was read
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Content-Type", "text/plain"}
    std::string body;
    // When not empty: sent with chunked transfer encoding, one chunk each,
    // `chunk_gap` apart (body is then ignored).
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_gap{0};
    std::chrono::milliseconds delay{0};  // before the status line
    bool hang = false;                   // read the request, never answer

    // `count` chunks of `chunk`, `gap` apart: a body that arrives slowly.
    static Reply trickle(std::string content_type, std::size_t count, std::string chunk, std::chrono::milliseconds gap) {
        Reply r;
        r.headers.emplace_back("Content-Type", std::move(content_type));
        r.chunks.assign(count, std::move(chunk));
        r.chunk_gap = gap;
        return r;
    }
    // A status, a body and its type, held back `delay` before the status line.
    static Reply of(int status, std::string body, std::string content_type = "application/json",
                    std::chrono::milliseconds delay = {}) {
        Reply r = text(std::move(body), std::move(content_type), status);
        r.delay = delay;
        return r;
    }
    static Reply text(std::string body, std::string content_type = "text/plain; charset=utf-8", int status = 200) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
        return r;
    }
};

class LocalHttpServer {
public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    LocalHttpServer();  // listens on a free port at once
    // Every path without a handler of its own is answered by `every_path`.
    explicit LocalHttpServer(Handler every_path);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    // Answers requests for `path` (exact, without the query); unknown paths get 404.
    void on(const std::string& path, Handler h);
    // Answers the n-th request (from 0) for `path` with replies[min(n, size-1)].
    void on_sequence(const std::string& path, std::vector<Reply> replies);
    // Serves `html` at `path` with `status`, uncached; a path ending in ".js"
    // comes as JavaScript (worker scripts must).
    void page(const std::string& path, std::string html, int status = 200);
    // Reads the requests for `path` and never answers them.
    void hang(const std::string& path);

    unsigned short port() const { return port_; }
    std::string url(const std::string& path_and_query) const;
    std::string base_url() const { return url(""); }
    std::vector<SeenRequest> requests() const;
    // Waits until at least `n` requests arrived; false on timeout.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    int hits(const std::string& path) const;
    // Connections accepted so far (a refused client makes none).
    int connections() const;

private:
    struct Impl;
    void serve(std::shared_ptr<void> socket);
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
};

}  // namespace qp::test
