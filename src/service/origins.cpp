#include "service/origins.h"

#include <algorithm>
#include <cctype>

#include "net/portNumber.h"
#include "platform/text.h"

namespace qp::service {
using platform::ascii_lower;
using platform::trim_ascii;

namespace {

constexpr std::size_t kMaxOriginChars = 255;

}  // namespace

std::string normalise_origin(std::string_view text) {
    std::string o = ascii_lower(trim_ascii(text));
    if (o == "null") return o;
    while (!o.empty() && o.back() == '/') o.pop_back();
    if (o.empty() || o.size() > kMaxOriginChars) return {};
    const std::size_t sep = o.find("://");
    if (sep == std::string::npos || sep == 0) return {};
    // scheme: a letter, then letters, digits, "+", "-", "."
    if (!std::isalpha(static_cast<unsigned char>(o[0]))) return {};
    for (std::size_t i = 0; i < sep; ++i) {
        const unsigned char c = o[i];
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return {};
    }
    std::string_view rest(o);
    rest.remove_prefix(sep + 3);
    std::string_view host = rest, port;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close == 1) return {};
        for (const unsigned char c : rest.substr(1, close - 1))
            if (!(std::isxdigit(c) || c == ':' || c == '.')) return {};
        host = rest.substr(0, close + 1);
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return {};
            port = after.substr(1);
            if (port.empty()) return {};
        }
    } else {
        const std::size_t colon = rest.find(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (port.empty()) return {};
        }
        if (host.empty()) return {};
        for (const unsigned char c : host)
            if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return {};
    }
    if (port.empty()) return o;
    const auto number = net::parse_port(port);
    if (!number) return {};
    // A scheme's default port is the same origin as no port: browsers never
    // send it, a settings line may.
    const std::string scheme = o.substr(0, sep);
    const bool default_port = ((scheme == "http" || scheme == "ws") && *number == 80) ||
                              ((scheme == "https" || scheme == "wss") && *number == 443);
    const std::string prefix(std::string_view(o).substr(0, port.data() - o.data() - 1));
    return default_port ? prefix : prefix + ":" + std::to_string(*number);
}

std::vector<std::string> parse_origin_list(std::string_view text, bool& any, std::vector<std::string>& rejected) {
    std::vector<std::string> out;
    any = false;
    std::string token;
    const auto flush = [&] {
        if (token.empty()) return;
        if (token == "*") {
            any = true;
        } else if (const std::string o = normalise_origin(token); !o.empty()) {
            if (std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
        } else {
            rejected.push_back(token);
        }
        token.clear();
    };
    for (const char c : text) {
        if (c == ',' || c == ' ' || c == '\t' || c == ';') flush();
        else token += c;
    }
    flush();
    return out;
}

}  // namespace qp::service
