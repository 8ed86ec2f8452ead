// A loopback connection written and read by hand, for tests that must see
// exactly what arrives when; every read has a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qp::test {

struct RawAnswer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
    nlohmann::json json_body() const { return nlohmann::json::parse(body, nullptr, false); }
};

// A connection written and read by hand; every read has a deadline.
class RawConn {
public:
    explicit RawConn(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect failed");
    }
    ~RawConn() { close(); }
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // False once the peer no longer takes data.
    bool send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next complete answer (a 100 Continue counts as one), or nothing if
    // the connection ended first.
    std::optional<RawAnswer> read_answer(std::chrono::milliseconds within = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        std::size_t head_end;
        while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline)) return std::nullopt;
        RawAnswer a;
        a.head = buf_.substr(0, head_end + 2);
        a.status = std::stoi(a.head.substr(9, 3));
        std::size_t length = 0;
        std::string lower = a.head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
            length = std::stoul(lower.substr(p + 17));
        while (buf_.size() < head_end + 4 + length)
            if (!fill(deadline)) return std::nullopt;
        a.body = buf_.substr(head_end + 4, length);
        buf_.erase(0, head_end + 4 + length);
        return a;
    }

    // True when the server has closed the connection (end of stream or reset).
    bool closed_by_peer(std::chrono::seconds within = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const std::size_t before = buf_.size();
            if (!fill(deadline)) return !timed_out_;
            buf_.resize(before);  // anything more is dropped
        }
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        timed_out_ = false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            timed_out_ = true;
            return false;
        }
        char tmp[65536];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
    bool timed_out_ = false;
};

}  // namespace qp::test
