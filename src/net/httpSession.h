// A session over the platform's HTTP client: default headers, time limits, a
// retry policy with backoff, JSON posts, query parameters and the status
// check. Each user builds its own session; nothing is shared between them.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/httpClient.h"

namespace qp::net {

// A final status of 400 or more, turned into a failure by raise_for_status.
struct HttpStatusError : HttpClientError {
    HttpStatusError(int status, const std::string& what) : HttpClientError(what), status(status) {}
    int status;
};

// The retries are used up and the last answer still had a retried status.
struct HttpRetryError : HttpClientError {
    using HttpClientError::HttpClientError;
};

struct RetryPolicy {
    int total = 0;                   // retries in total, besides the first try
    double backoff_factor = 0.0;     // seconds
    std::set<int> status_forcelist;  // answers that are tried again
    std::set<std::string> allowed_methods{"GET"};

    // The pause before retry number n (counted from 1): none before the first
    // retry, then backoff_factor * 2^(n-1) seconds, at most 120 s.
    std::chrono::milliseconds backoff(int n) const;
};

using Params = std::vector<std::pair<std::string, std::string>>;

struct Timeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds read{30'000};
    // Overall, across every try and pause: max() for none.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

class HttpSession {
public:
    explicit HttpSession(std::unique_ptr<HttpClient> transport = make_http_client());

    // The policy applies to http:// and https:// alike (the only schemes the
    // client speaks).
    void mount_retries(RetryPolicy policy) { policy_ = std::move(policy); }
    const RetryPolicy& retries() const { return policy_; }

    // Sent with every request; a request's own header of the same name wins.
    void set_header(const std::string& name, const std::string& value);

    // One request under the retry policy. A retried status never reaches the
    // sinks; a connection or read failure is retried only while nothing of the
    // body has reached the sink yet. `head` hears the status and headers of
    // the answer that is handed on, before its body. No try starts and no
    // pause outlasts the request's deadline. Throws HttpClientError and its
    // kinds.
    ClientResponse send(ClientRequest req, const BodySink& sink = {}, const HeadSink& head = {});

    ClientResponse get(const std::string& url, const Params& params = {}, Timeouts t = {},
                       const BodySink& sink = {}, const HeadSink& head = {});
    ClientResponse post_json(const std::string& url, const nlohmann::json& body, Timeouts t = {});

    // How many retries the last send used (tests and log lines).
    int last_retries() const { return last_retries_; }

private:
    std::unique_ptr<HttpClient> transport_;
    RetryPolicy policy_;
    std::vector<std::pair<std::string, std::string>> headers_;
    int last_retries_ = 0;
};

// Throws HttpStatusError when the status is 400 or more.
void raise_for_status(const ClientResponse& r, const std::string& url);

// url plus "?" (or "&") and the parameters, form-encoded.
std::string with_query(const std::string& url, const Params& params);

}  // namespace qp::net
