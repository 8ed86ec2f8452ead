// Outgoing HTTP: one small interface, libcurl on Linux and WinHTTP on Windows,
// with the retry policy and limits written once in portable code on top
// (httpSession.h).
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

#include "platform/httpTransport.h"

namespace qp::net {

struct HttpClientError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The connection could not be made within the connect timeout, or refused.
struct HttpConnectError : HttpClientError {
    using HttpClientError::HttpClientError;
};

// No byte arrived for longer than the read timeout, or the connection broke
// while the answer was read.
struct HttpReadError : HttpClientError {
    using HttpClientError::HttpClientError;
};

// The request's overall deadline passed (never retried).
struct HttpDeadlineError : HttpClientError {
    using HttpClientError::HttpClientError;
};

// A request, its answer and the body's sinks are the platform transport's
// (platform/httpTransport.h), so the Windows client hands them on as they are.
using ClientRequest = platform::TransportRequest;
using ClientResponse = platform::TransportResponse;
// Receives the body piece by piece; return false to stop reading.
using BodySink = platform::TransportBodySink;
// Told the final status and headers (names lower-cased) before the first body
// byte, redirects already followed; return false to skip the body: the
// exchange then ends without handing any of it on.
using HeadSink = platform::TransportHeadSink;
// What is left of a request's deadline, never below zero.
using platform::time_left;

// A POST of a JSON body whose whole exchange, connecting included, must be
// over within `limit`.
inline ClientRequest json_post(std::string url, std::string body, std::chrono::milliseconds limit,
                               std::string content_type = "application/json") {
    ClientRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.headers = {{"Content-Type", std::move(content_type)}};
    req.body = std::move(body);
    req.connect_timeout = limit;
    req.read_timeout = limit;
    req.deadline = std::chrono::steady_clock::now() + limit;
    return req;
}

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // One exchange, no retries. Redirects are followed (http and https only).
    // Throws HttpConnectError / HttpReadError / HttpDeadlineError (or
    // HttpClientError for a URL it cannot use); any HTTP status is returned
    // as it is. Error texts carry the URL shortened for the log.
    virtual ClientResponse send(const ClientRequest& req, const BodySink& sink = {},
                                const HeadSink& head = {}) = 0;
};

// The platform's client: libcurl on Linux, WinHTTP on Windows.
std::unique_ptr<HttpClient> make_http_client();

}  // namespace qp::net
