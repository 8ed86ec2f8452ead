/*
 * Sends HTTP requests through an owned transport, adding session-wide headers and repeating failed
 * tries under a retry policy and a deadline. The GET and JSON POST helpers only fill in a request;
 * both end in the one send loop, which decides after each try whether to return, throw or wait and
 * go again. An error status outside the retry list comes back as an ordinary response, so callers
 * who want an exception pass it to raise_for_status.
 */
#include "net/httpSession.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "logging/shortenForLog.h"
#include "platform/sleeper.h"

namespace qp::net {
namespace {

// The unsigned char parameters matter: std::tolower is undefined for negative values, which a
// plain char may hold.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". The bytes must be unsigned, or c >>
// 4 could index before the hex table.
std::string form_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

const char* reason_class(int status) { return status < 500 ? "Client Error" : "Server Error"; }

}  // namespace

// The first retry goes out at once; later ones double, up to 120 seconds. With a factor of 0.5, n
// = 3 gives 0.5 * 2^2 = 2 s, or 2000 ms.
std::chrono::milliseconds RetryPolicy::backoff(int n) const {
    if (n <= 1 || backoff_factor <= 0) return std::chrono::milliseconds(0);
    const double s = std::min(120.0, backoff_factor * std::pow(2.0, n - 1));
    return std::chrono::milliseconds(static_cast<long long>(s * 1000.0 + 0.5));
}

HttpSession::HttpSession(std::unique_ptr<HttpClient> transport) : transport_(std::move(transport)) {}

void HttpSession::set_header(const std::string& name, const std::string& value) {
    for (auto& h : headers_)
        if (same_name(h.first, name)) { h.second = value; return; }
    headers_.emplace_back(name, value);
}

ClientResponse HttpSession::send(ClientRequest req, const BodySink& sink, const HeadSink& caller_head) {
    for (const auto& h : headers_) {
        // A header set on the request wins over the session's one of the same name, whatever its
        // case, so neither is sent twice.
        const bool own = std::any_of(req.headers.begin(), req.headers.end(),
                                     [&](const auto& r) { return same_name(r.first, h.first); });
        if (!own) req.headers.push_back(h);
    }
    const bool may_retry = policy_.allowed_methods.count(req.method) > 0;
    // Counts retries, not tries: a total of 3 allows four sends.
    int left = may_retry ? policy_.total : 0;
    last_retries_ = 0;
    for (;;) {
        bool delivered = false;
        bool retry_status = false;
        if (time_left(req.deadline).count() == 0)
            throw HttpDeadlineError("超过总时限: " + logging::shorten_for_log(req.url));
        const HeadSink head = [&](int status, const std::map<std::string, std::string>& headers) {
            // While retries remain, a listed status is stopped here, before caller_head hears of
            // it. On the last try it goes through to the caller like any other.
            if (left > 0 && policy_.status_forcelist.count(status)) {
                retry_status = true;
                return false;
            }
            return caller_head ? caller_head(status, headers) : true;
        };
        BodySink counted;
        if (sink) counted = [&](std::string_view chunk) {
            delivered = true;
            return sink(chunk);
        };
        ClientResponse resp;
        try {
            resp = transport_->send(req, counted, head);
        } catch (const HttpConnectError&) {
            if (left == 0) throw;
            retry_status = true;
        } catch (const HttpReadError&) {
            // Once the sink has received bytes they can't be taken back, and a new try would
            // deliver the body's start again.
            if (left == 0 || delivered) throw;
            retry_status = true;
        }
        if (retry_status) {
            --left;
            ++last_retries_;
            // The wait is cut to the time left, so a passed deadline is reported at the top of the
            // loop without another send.
            platform::pause(std::min(policy_.backoff(last_retries_), time_left(req.deadline)));
            continue;
        }
        // Reached with a listed status only when the retries are used up. With a total of 0, or a
        // method outside the policy, the response is returned instead.
        if (may_retry && policy_.total > 0 && policy_.status_forcelist.count(resp.status))
            throw HttpRetryError("重试次数已用完（" + std::to_string(policy_.total) + " 次），最后状态 " +
                                 std::to_string(resp.status) + ": " + logging::shorten_for_log(req.url));
        return resp;
    }
}

ClientResponse HttpSession::get(const std::string& url, const Params& params, Timeouts t, const BodySink& sink,
                                const HeadSink& head) {
    ClientRequest req;
    req.method = "GET";
    req.url = with_query(url, params);
    req.connect_timeout = t.connect;
    req.read_timeout = t.read;
    req.deadline = t.deadline;
    return send(std::move(req), sink, head);
}

ClientResponse HttpSession::post_json(const std::string& url, const nlohmann::json& body, Timeouts t) {
    ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.emplace_back("Content-Type", "application/json");
    // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw.
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.connect_timeout = t.connect;
    req.read_timeout = t.read;
    req.deadline = t.deadline;
    return send(std::move(req));
}

void raise_for_status(const ClientResponse& r, const std::string& url) {
    if (r.status >= 400)
        throw HttpStatusError(r.status, std::to_string(r.status) + " " + reason_class(r.status) + " for url: " + logging::shorten_for_log(url));
}

// Parameters go before any fragment: "/p?a=1#x" with b = "c d" gives "/p?a=1&b=c+d#x".
std::string with_query(const std::string& url, const Params& params) {
    if (params.empty()) return url;
    std::string out = url;
    const auto hash = out.find('#');
    std::string fragment;
    if (hash != std::string::npos) {
        fragment = out.substr(hash);
        out.resize(hash);
    }
    char sep = out.find('?') == std::string::npos ? '?' : '&';
    // A URL already ending in '?' or '&' needs no separator before the first pair.
    if (!out.empty() && (out.back() == '?' || out.back() == '&')) sep = '\0';
    for (const auto& [k, v] : params) {
        if (sep) out += sep;
        out += form_encode(k) + "=" + form_encode(v);
        sep = '&';
    }
    return out + fragment;
}

}  // namespace qp::net
