// Outgoing HTTP: one small interface, libcurl on Linux and WinHTTP on Windows,
// with the retry policy and limits written once in portable code on top.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qp::net {

struct HttpClientError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ClientRequest {
    std::string method = "GET";
    std::string url;  // http:// or https://
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds read_timeout{30'000};
};

struct ClientResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;  // empty when the body was streamed to a callback
};

// Receives the body piece by piece; return false to stop reading.
using BodySink = std::function<bool(std::string_view chunk)>;

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // One exchange, no retries. Throws HttpClientError on connection or
    // timeout failures; any HTTP status is returned as it is.
    virtual ClientResponse send(const ClientRequest& req, const BodySink& sink = {}) = 0;
};

// The platform's client: libcurl on Linux, WinHTTP on Windows.
std::unique_ptr<HttpClient> make_http_client();

}  // namespace qp::net
