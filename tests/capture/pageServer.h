// A tiny HTTP server on 127.0.0.1 that serves the test's own pages by path,
// counts what it was asked for, and can hold a path's answer forever.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qp::test {

class PageServer {
public:
    PageServer();  // listens on a free port at once
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Serves `html` at `path` with `status` (unknown paths: 404, no body).
    void page(const std::string& path, std::string html, int status = 200);
    void hang(const std::string& path);  // read the request, never answer
    std::string url(const std::string& path) const;
    unsigned short port() const { return port_; }
    int hits(const std::string& path) const;

private:
    void serve();
    void answer(int fd);

    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::map<std::string, std::string> pages_;
    std::map<std::string, int> statuses_;
    std::map<std::string, bool> hanging_;
    std::map<std::string, int> hits_;
    std::vector<int> held_;  // connections left unanswered on purpose
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// Width and height from a PNG's header; {0, 0} when it is no PNG.
struct PngSize {
    int width = 0, height = 0;
};
PngSize png_size(const std::string& png_bytes);
std::string base64_decode(const std::string& text);

}  // namespace qp::test
