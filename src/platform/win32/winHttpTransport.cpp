// One WinHTTP session per exchange, one connection and request per hop.
// Redirects are followed here, not by WinHTTP, so that each hop's target is
// checked before it is connected to (never from https to http, at most 30).
#include "platform/httpTransport.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>

#include "platform/utf.h"
#include "platform/text.h"

namespace qp::platform {
namespace {

std::wstring wide(std::string_view s) {
    const std::u16string u = utf8_to_utf16(s);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view w) { return utf16_to_utf8(std::u16string(w.begin(), w.end())); }

std::string error_text(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<LPWSTR>(&buf), 0,
                                   nullptr);
    std::string text;
    if (n && buf) text = std::string(trim_ascii(narrow(std::wstring_view(buf, n))));
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    const std::string num = "WinHTTP 错误 " + std::to_string(code);
    return text.empty() ? num : num + " (" + text + ")";
}

struct Handle {
    HINTERNET h = nullptr;
    explicit Handle(HINTERNET x) : h(x) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
};

[[noreturn]] void fail_deadline(const std::string& url) {
    throw TransportError(TransportFault::deadline, "超过总时限: " + url);
}

// `url` is the shortened text for messages. A time-out once the overall
// deadline has passed is the deadline's failure, not the phase's.
[[noreturn]] void fail_connect(const std::string& what, const std::string& url,
                               std::chrono::steady_clock::time_point deadline) {
    const DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_TIMEOUT && time_left(deadline).count() == 0)
        fail_deadline(url);
    if (code == ERROR_WINHTTP_TIMEOUT)
        throw TransportError(TransportFault::connect, "连接超时: " + error_text(code) + ": " + url);
    throw TransportError(TransportFault::connect, what + ": " + error_text(code) + ": " + url);
}

[[noreturn]] void fail_read(const std::string& what, const std::string& url,
                            std::chrono::steady_clock::time_point deadline) {
    const DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_TIMEOUT && time_left(deadline).count() == 0)
        fail_deadline(url);
    if (code == ERROR_WINHTTP_TIMEOUT)
        throw TransportError(TransportFault::read, "读取超时: " + error_text(code) + ": " + url);
    throw TransportError(TransportFault::read, what + ": " + error_text(code) + ": " + url);
}

// WinHTTP's limits are per phase (resolve, connect, send, each receive); the
// overall deadline is kept by never granting a phase more than what is left
// of it, and by checking it between reads.
int phase_ms(std::chrono::milliseconds phase, std::chrono::steady_clock::time_point deadline) {
    const auto left = time_left(deadline);
    const long long ms = std::min(phase, left).count();
    return static_cast<int>(std::clamp<long long>(ms, 1, 0x7FFFFFFF));
}

std::wstring query_header_text(HINTERNET req, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return {};
    buf.resize(size / sizeof(wchar_t));
    return buf;
}

void set_receive_timeout(HINTERNET request, std::chrono::milliseconds read_timeout,
                         std::chrono::steady_clock::time_point deadline) {
    DWORD ms = static_cast<DWORD>(phase_ms(read_timeout, deadline));
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof(ms));
}

// The parts of one hop's URL that WinHTTP is given.
struct Target {
    INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query, never the fragment
};

Target crack(const std::string& url_utf8, const std::string& url_text) {
    const std::wstring url = wide(url_utf8);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
        throw TransportError(TransportFault::unusable, "无效的URL: " + error_text(GetLastError()) + ": " + url_text);
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        throw TransportError(TransportFault::unusable, "不支持的URL（只支持 http:// 和 https://）: " + url_text);
    Target t;
    t.scheme = parts.nScheme;
    t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    t.port = parts.nPort;
    t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (t.path.empty()) t.path = L"/";
    if (parts.lpszExtraInfo) {
        // The fragment stays on this side of the wire.
        std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (auto hash = extra.find(L'#'); hash != std::wstring::npos) extra.resize(hash);
        t.path += extra;
    }
    return t;
}

// A redirect's Location made absolute against the URL it came from.
std::string resolve_location(const std::string& base, const std::string& location) {
    const auto scheme_end = base.find("://");
    const std::string scheme = base.substr(0, scheme_end);
    const auto authority_end = base.find_first_of("/?#", scheme_end + 3);
    const std::string origin = base.substr(0, authority_end);
    const auto colon = location.find(':');
    const auto first_mark = location.find_first_of("/?#");
    if (colon != std::string::npos && (first_mark == std::string::npos || colon < first_mark)) return location;
    if (location.rfind("//", 0) == 0) return scheme + ":" + location;
    if (location.rfind('/', 0) == 0) return origin + location;
    std::string path = authority_end == std::string::npos ? std::string("/") : base.substr(authority_end);
    path = path.substr(0, path.find_first_of("?#"));
    if (location.rfind('?', 0) == 0) return origin + path + location;
    path = path.substr(0, path.rfind('/') + 1);
    if (path.empty()) path = "/";
    return origin + path + location;
}

void winsock_once() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

[[noreturn]] void fail_guarded() { throw TransportError(TransportFault::guarded_host, "guarded host"); }

// Refuses a hop to a guarded port on a guarded host: a name or address
// written out, or a name that resolves to a guarded address (any of its
// addresses, as WinHTTP may pick any).
void refuse_guarded_host(const Target& t, const TransportRules& rules) {
    if (!rules.guards_port(t.port)) return;
    const std::string host = narrow(t.host);
    if (rules.guarded_name(host)) fail_guarded();
    winsock_once();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* found = nullptr;
    if (GetAddrInfoW(t.host.c_str(), nullptr, &hints, &found) != 0) return;  // WinHTTP reports it
    bool local = false;
    for (const ADDRINFOW* a = found; a && !local; a = a->ai_next) {
        wchar_t text[INET6_ADDRSTRLEN] = {0};
        DWORD len = INET6_ADDRSTRLEN;
        if (WSAAddressToStringW(a->ai_addr, static_cast<DWORD>(a->ai_addrlen), nullptr, text, &len) != 0) continue;
        // The text may carry a port (":0") or brackets; only the address counts.
        std::string ip = narrow(text);
        if (a->ai_family == AF_INET) ip = ip.substr(0, ip.find(':'));
        else if (!ip.empty() && ip.front() == '[') ip = ip.substr(1, ip.find(']') - 1);
        local = rules.guarded_address(ip);
    }
    FreeAddrInfoW(found);
    if (local) fail_guarded();
}

// The address WinHTTP connects to, as it reports it: a name that answered
// differently to the check above than to WinHTTP is caught here. The
// request may have gone out by then; its answer is never used.
struct HopWatch {
    const TransportRules* rules = nullptr;
    INTERNET_PORT port = 0;
    bool reached_guarded = false;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD info_len) {
    if (status != WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER || !context || !info) return;
    auto* watch = reinterpret_cast<HopWatch*>(context);
    const auto* text = static_cast<const wchar_t*>(info);
    std::size_t n = 0;
    while (n < info_len / sizeof(wchar_t) && text[n]) ++n;
    if (watch->rules->guards_port(watch->port) && watch->rules->guarded_address(narrow(std::wstring_view(text, n))))
        watch->reached_guarded = true;
}

bool is_redirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

TransportResponse winhttp_send(const TransportRequest& req, const TransportBodySink& sink,
                               const TransportHeadSink& head, const TransportRules& rules) {
    const std::string url_text = rules.url_text(req.url);
    const auto deadline = req.deadline;
    if (time_left(deadline).count() == 0) fail_deadline(url_text);
    Target target = crack(req.url, url_text);

    Handle session(WinHttpOpen(L"Quillpost", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h) fail_connect("WinHttpOpen 失败", url_text, deadline);
    WinHttpSetStatusCallback(session.h, on_status, WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER, 0);

    std::string current = req.url;
    std::string method = req.method;
    std::string body = req.body;
    constexpr int MAX_REDIRECTS = 30;
    for (int hop = 0;; ++hop) {
        refuse_guarded_host(target, rules);
        const int connect_ms = phase_ms(req.connect_timeout, deadline);
        const int read_ms = phase_ms(req.read_timeout, deadline);
        WinHttpSetTimeouts(session.h, connect_ms, connect_ms, read_ms, read_ms);
        Handle connection(WinHttpConnect(session.h, target.host.c_str(), target.port, 0));
        if (!connection.h) fail_connect("连接失败", url_text, deadline);
        const std::wstring wmethod = wide(method);
        Handle request(WinHttpOpenRequest(connection.h, wmethod.c_str(), target.path.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          target.scheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
        if (!request.h) fail_connect("WinHttpOpenRequest 失败", url_text, deadline);
        DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
        WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof(no_redirects));
        HopWatch watch{&rules, target.port, false};
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&watch);
        WinHttpSetOption(request.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));

        std::wstring headers;
        for (const auto& [k, v] : req.headers) headers += wide(k) + L": " + wide(v) + L"\r\n";
        if (!headers.empty() &&
            !WinHttpAddRequestHeaders(request.h, headers.c_str(), static_cast<DWORD>(-1),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
            throw TransportError(TransportFault::unusable, "请求头无效: " + error_text(GetLastError()));

        const DWORD body_len = static_cast<DWORD>(body.size());
        const BOOL sent = WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                             body_len ? body.data() : WINHTTP_NO_REQUEST_DATA, body_len,
                                             body_len, 0);
        if (watch.reached_guarded) fail_guarded();
        if (!sent) fail_connect("连接失败", url_text, deadline);
        set_receive_timeout(request.h, req.read_timeout, deadline);
        if (!WinHttpReceiveResponse(request.h, nullptr)) fail_read("读取响应失败", url_text, deadline);

        TransportResponse resp;
        DWORD status = 0, size = sizeof(status);
        if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            fail_read("读取状态码失败", url_text, deadline);
        resp.status = static_cast<int>(status);
        const std::string raw = narrow(query_header_text(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF));
        std::size_t at = raw.find("\r\n");  // skip the status line
        while (at != std::string::npos && at + 2 < raw.size()) {
            const std::size_t next = raw.find("\r\n", at + 2);
            const std::string line =
                raw.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            if (const auto colon = line.find(':'); colon != std::string::npos) {
                const std::string name = ascii_lower(trim_ascii(line.substr(0, colon)));
                const std::string value(trim_ascii(line.substr(colon + 1)));
                auto [it, fresh] = resp.headers.emplace(name, value);
                if (!fresh) it->second += ", " + value;
            }
            at = next;
        }

        const auto location = resp.headers.find("location");
        if (is_redirect(status) && location != resp.headers.end() && !location->second.empty() &&
            hop < MAX_REDIRECTS) {
            const std::string next_url = resolve_location(current, location->second);
            const std::string next_scheme = ascii_lower(next_url.substr(0, next_url.find(':')));
            const bool downgrade = target.scheme == INTERNET_SCHEME_HTTPS && next_scheme == "http";
            if (!downgrade && (next_scheme == "http" || next_scheme == "https")) {
                target = crack(next_url, rules.url_text(next_url));
                current = next_url;
                if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                    method = "GET";
                    body.clear();
                }
                continue;
            }
        }
        if (hop >= MAX_REDIRECTS && is_redirect(status))
            throw TransportError(TransportFault::unusable, "重定向次数过多: " + url_text);
        if (head && !head(resp.status, resp.headers)) return resp;

        std::string buf(64 * 1024, '\0');
        for (;;) {
            if (time_left(deadline).count() == 0) fail_deadline(url_text);
            set_receive_timeout(request.h, req.read_timeout, deadline);
            DWORD got = 0;
            if (!WinHttpReadData(request.h, buf.data(), static_cast<DWORD>(buf.size()), &got))
                fail_read("读取数据失败", url_text, deadline);
            if (got == 0) break;
            if (sink) {
                if (!sink(std::string_view(buf.data(), got))) break;
            } else {
                resp.body.append(buf.data(), got);
            }
        }
        return resp;
    }
}

}  // namespace qp::platform
