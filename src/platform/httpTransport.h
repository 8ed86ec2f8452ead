// One outgoing HTTP exchange through the host's own HTTP stack (WinHTTP in
// the Windows build). Only the mechanics live here: connecting, following
// redirects, reading the answer. What may be reached and how failures are
// named is the caller's (net/httpClient.h adapts this to its client).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qp::platform {

struct TransportRequest {
    std::string method = "GET";
    std::string url;  // http:// or https://
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{10'000};
    // Longest silence allowed while waiting for the answer or its body.
    std::chrono::milliseconds read_timeout{30'000};
    // The whole exchange, connection and body included, ends by then;
    // max() for none.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct TransportResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;  // empty when the body was streamed to a sink
};

// Receives the body piece by piece; return false to stop reading.
using TransportBodySink = std::function<bool(std::string_view chunk)>;

// Told the final status and headers (names lower-cased) before the first body
// byte, redirects already followed; return false to skip the body.
using TransportHeadSink = std::function<bool(int status, const std::map<std::string, std::string>& headers)>;

// What is left of a deadline, never below zero.
inline std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    if (deadline == steady_clock::time_point::max()) return milliseconds::max();
    const auto now = steady_clock::now();
    return now >= deadline ? milliseconds(0) : duration_cast<milliseconds>(deadline - now);
}

enum class TransportFault {
    unusable,      // a URL or header the transport cannot use, too many redirects
    connect,       // no connection within the connect timeout, or refused
    read,          // silence past the read timeout, or the connection broke
    deadline,      // the overall deadline passed
    guarded_host,  // a hop would have reached a host the rules guard
};

struct TransportError : std::runtime_error {
    TransportError(TransportFault f, const std::string& text) : std::runtime_error(text), fault(f) {}
    TransportFault fault;
};

// The caller's rules the transport applies to every hop.
class TransportRules {
public:
    virtual ~TransportRules() = default;
    // How error texts name a URL.
    virtual std::string url_text(const std::string& url) const = 0;
    // Whether hops to this port are guarded; only those are checked below.
    virtual bool guards_port(std::uint16_t port) const = 0;
    // A host name (as written in the URL) that must not be reached.
    virtual bool guarded_name(std::string_view host) const = 0;
    // An address (its text) that must not be reached, checked for every
    // address a name resolves to and for the one actually connected to.
    virtual bool guarded_address(std::string_view ip) const = 0;
};

// The Windows build's transport (WinHTTP; platform/win32/winHttpTransport.cpp).
// Throws TransportError; any HTTP status is returned as it is; exceptions of
// the sinks pass through.
TransportResponse winhttp_send(const TransportRequest& req, const TransportBodySink& sink,
                               const TransportHeadSink& head, const TransportRules& rules);

}  // namespace qp::platform
