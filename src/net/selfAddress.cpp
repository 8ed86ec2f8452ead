/*
 * Recognises a connection back to this service by comparing the port with a process-wide slot,
 * then testing whether the IP text is local. Host names have their own check, which falls back to
 * the address test. While the slot reads 0, no target counts as the service.
 */
#include "net/selfAddress.h"
#include "platform/text.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <boost/asio/ip/address.hpp>

namespace qp::net {
namespace {


}  // namespace

platform::ProcessSlot<std::uint16_t>& own_port_slot() {
    static platform::ProcessSlot<std::uint16_t> slot("the service's own port", 0);
    return slot;
}

std::uint16_t own_port() { return own_port_slot().get(); }

bool is_local_host_address(std::string_view ip) {
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    // A zone ("fe80::1%eth0") says which link, not which host.
    ip = ip.substr(0, ip.find('%'));
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(std::string(ip), ec);
    if (ec) return false;
    if (a.is_loopback() || a.is_unspecified()) return true;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
        return v4.is_loopback() || v4.is_unspecified();
    }
    return false;
}

bool is_local_host_name(std::string_view host) {
    std::string h = platform::ascii_lower(host);
    while (!h.empty() && h.back() == '.') h.pop_back();  // "localhost." is the same name
    if (h == "localhost") return true;
    static constexpr std::string_view suffix = ".localhost";
    // The strict size comparison demands a label before the suffix: "a.localhost" matches, a bare
    // ".localhost" does not.
    if (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
    return is_local_host_address(h);
}

bool reaches_own_service(std::string_view ip, std::uint16_t port) {
    const std::uint16_t own = own_port();
    return own != 0 && port == own && is_local_host_address(ip);
}

}  // namespace qp::net
