// The HTTP client on Linux: one libcurl easy handle per exchange.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "logging/shortenForLog.h"
#include "net/httpClient.h"
#include "net/selfAddress.h"
#include "platform/text.h"

namespace qp::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
    CURL* curl = nullptr;
    const ClientRequest* req = nullptr;
    const BodySink* sink = nullptr;
    const HeadSink* head = nullptr;
    ClientResponse resp;
    bool head_told = false;
    bool skip_body = false;
    bool stopped_by_caller = false;
    bool read_timed_out = false;
    bool deadline_hit = false;
    bool connected = false;
    bool reached_self = false;
    SteadyClock::time_point last_activity = SteadyClock::now();
    curl_off_t last_up = 0;

    void touch() { last_activity = SteadyClock::now(); }

    // Called once, before the first body byte or at the end for an empty body.
    void tell_head() {
        if (head_told) return;
        head_told = true;
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        resp.status = static_cast<int>(code);
        if (head && *head && !(*head)(resp.status, resp.headers)) skip_body = true;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    x->touch();
    const std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        x->resp.headers.clear();  // a new answer (after a redirect or a 100 Continue)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        const std::string name = platform::ascii_lower(platform::trim_ascii(line.substr(0, colon)));
        const std::string value(platform::trim_ascii(line.substr(colon + 1)));
        auto [it, fresh] = x->resp.headers.emplace(name, value);
        if (!fresh) it->second += ", " + value;
    }
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    x->touch();
    x->tell_head();
    const std::size_t len = size * n;
    if (x->skip_body) {
        x->stopped_by_caller = true;
        return 0;  // ends the transfer
    }
    if (x->sink && *x->sink) {
        if (!(*x->sink)(std::string_view(data, len))) {
            x->stopped_by_caller = true;
            return 0;
        }
    } else {
        x->resp.body.append(data, len);
    }
    return len;
}

// libcurl calls this often during a transfer and about once a second while
// idle; it enforces the read timeout as the longest silence after connecting.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* x = static_cast<Exchange*>(user);
    if (SteadyClock::now() >= x->req->deadline) {
        x->deadline_hit = true;
        return 1;  // abort
    }
    if (!x->connected) {
        curl_off_t connect_us = 0;
        curl_easy_getinfo(x->curl, CURLINFO_CONNECT_TIME_T, &connect_us);
        if (connect_us > 0) {
            x->connected = true;
            x->touch();
        }
        return 0;
    }
    if (ulnow != x->last_up) {
        x->last_up = ulnow;
        x->touch();
    }
    if (SteadyClock::now() - x->last_activity > x->req->read_timeout) {
        x->read_timed_out = true;
        return 1;  // abort
    }
    return 0;
}

// Every connection curl makes, to the first address and after each redirect,
// is opened here once the name is resolved: one that would land on the
// service's own port on this machine is never made.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* x = static_cast<Exchange*>(user);
    char text[INET6_ADDRSTRLEN] = {0};
    std::uint16_t port = 0;
    if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    if (purpose == CURLSOCKTYPE_IPCXN && reaches_own_service(text, port)) {
        x->reached_self = true;
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string seconds_text(std::chrono::milliseconds ms) {
    const long long v = ms.count();
    return v % 1000 == 0 ? std::to_string(v / 1000) : std::to_string(v / 1000.0);
}

class CurlHttpClient final : public HttpClient {
public:
    ClientResponse send(const ClientRequest& req, const BodySink& sink, const HeadSink& head) override {
        global_init_once();
        const std::string url_text = logging::shorten_for_log(req.url);
        const std::string scheme = platform::ascii_lower(req.url.substr(0, req.url.find(':')));
        if (req.url.find("://") == std::string::npos || (scheme != "http" && scheme != "https"))
            throw HttpClientError("不支持的URL（只支持 http:// 和 https://）: " + url_text);
        const auto left = time_left(req.deadline);
        if (left.count() == 0) throw HttpDeadlineError("超过总时限: " + url_text);

        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
        if (!curl) throw HttpClientError("curl_easy_init failed");
        Exchange x;
        x.curl = curl.get();
        x.req = &req;
        x.sink = &sink;
        x.head = &head;

        char errbuf[CURL_ERROR_SIZE] = {0};
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 30L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(req.connect_timeout, left).count()));
        // The overall limit; the progress callback checks it too.
        if (left != std::chrono::milliseconds::max())
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &x);

        if (req.method == "GET") {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else if (req.method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
        if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }

        curl_slist* headers = nullptr;
        for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
        headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

        const CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK && !(x.stopped_by_caller && rc == CURLE_WRITE_ERROR)) {
            if (x.reached_self) throw HttpSelfAddressError();
            curl_off_t connect_us = 0;
            curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_us);
            x.connected = x.connected || connect_us > 0;
            // Once connected, curl's only own time limit is the total one we
            // set from the deadline (the read timeout is ours, above);
            // before, the connect limit is the deadline when that is nearer.
            const bool deadline_set = left != std::chrono::milliseconds::max();
            const bool deadline_timed_out = rc == CURLE_OPERATION_TIMEDOUT && deadline_set && !x.read_timed_out &&
                                            (x.connected || left <= req.connect_timeout);
            if (x.deadline_hit || deadline_timed_out)
                throw HttpDeadlineError("超过总时限: " + url_text);
            if (x.read_timed_out)
                throw HttpReadError("读取超时（" + seconds_text(req.read_timeout) + " 秒无数据）: " + url_text);
            const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            switch (rc) {
                case CURLE_COULDNT_RESOLVE_HOST:
                case CURLE_COULDNT_RESOLVE_PROXY:
                case CURLE_COULDNT_CONNECT:
                    throw HttpConnectError("连接失败: " + detail + ": " + url_text);
                case CURLE_OPERATION_TIMEDOUT:
                    if (!x.connected)
                        throw HttpConnectError("连接超时（" + seconds_text(req.connect_timeout) + " 秒）: " + url_text);
                    throw HttpReadError("读取超时: " + detail + ": " + url_text);
                case CURLE_UNSUPPORTED_PROTOCOL:
                case CURLE_URL_MALFORMAT:
                    throw HttpClientError("无效的URL: " + detail + ": " + url_text);
                default:
                    if (!x.connected) throw HttpConnectError("连接失败: " + detail + ": " + url_text);
                    throw HttpReadError("读取失败: " + detail + ": " + url_text);
            }
        }
        x.tell_head();
        return std::move(x.resp);
    }
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() { return std::make_unique<CurlHttpClient>(); }

}  // namespace qp::net
