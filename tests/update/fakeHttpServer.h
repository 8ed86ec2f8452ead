// A real HTTP server on a free loopback port for tests: answers with a
// handler, records every request, can hold answers back (slow server) and can
// be told to stop accepting (unreachable service).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qp::test {

struct SeenRequest {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
    std::chrono::steady_clock::time_point at;
};

struct FakeAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // held back this long before answering
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeAnswer(const SeenRequest&)>;
    explicit FakeHttpServer(Handler handler);
    ~FakeHttpServer();

    unsigned short port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<SeenRequest> requests() const;
    // Waits until at least `n` requests arrived; false on timeout.
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
};

}  // namespace qp::test
