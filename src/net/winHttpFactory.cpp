// Windows build: the platform's WinHTTP transport as this library's client.
// The rules it applies are this library's: error texts name the URL
// shortened for the log, and no hop may reach the service itself.
#include "logging/shortenForLog.h"
#include "net/httpClient.h"
#include "net/selfAddress.h"
#include "platform/httpTransport.h"

namespace qp::net {
namespace {

class ServiceRules final : public platform::TransportRules {
public:
    std::string url_text(const std::string& url) const override { return logging::shorten_for_log(url); }
    bool guards_port(std::uint16_t port) const override { return own_port() != 0 && port == own_port(); }
    bool guarded_name(std::string_view host) const override { return is_local_host_name(host); }
    bool guarded_address(std::string_view ip) const override { return is_local_host_address(ip); }
};

[[noreturn]] void throw_client_error(const platform::TransportError& e) {
    using platform::TransportFault;
    switch (e.fault) {
        case TransportFault::connect: throw HttpConnectError(e.what());
        case TransportFault::read: throw HttpReadError(e.what());
        case TransportFault::deadline: throw HttpDeadlineError(e.what());
        case TransportFault::guarded_host: throw HttpSelfAddressError();
        case TransportFault::unusable: break;
    }
    throw HttpClientError(e.what());
}

class WinHttpClient final : public HttpClient {
public:
    ClientResponse send(const ClientRequest& req, const BodySink& sink, const HeadSink& head) override {
        try {
            return platform::winhttp_send(req, sink, head, rules_);
        } catch (const platform::TransportError& e) {
            throw_client_error(e);
        }
    }

private:
    ServiceRules rules_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() { return std::make_unique<WinHttpClient>(); }

}  // namespace qp::net
