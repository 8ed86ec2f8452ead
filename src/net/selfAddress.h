// The service's own listening address, and the test that keeps outgoing
// requests (downloads, update files) from ever reaching it: a caller could
// otherwise have the service fetch its own routes on its behalf.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/httpClient.h"
#include "platform/processSlot.h"

namespace qp::net {

inline constexpr const char* SELF_ADDRESS_REFUSED = "不能下载本服务自身的地址";

// An outgoing connection would have reached the service itself; refused
// before connecting and never retried.
struct HttpSelfAddressError : HttpClientError {
    HttpSelfAddressError() : HttpClientError(SELF_ADDRESS_REFUSED) {}
};

// The port the service listens on (0: none, nothing is refused). Set once,
// when the listening socket is bound.
std::uint16_t own_port();
platform::ProcessSlot<std::uint16_t>& own_port_slot();

// An address that connects to this machine: 127.0.0.0/8, ::1, the
// IPv4-mapped forms of those, and the unspecified 0.0.0.0 and :: (a connect to
// them lands on the local host). `ip` is an address's text, brackets allowed.
bool is_local_host_address(std::string_view ip);

// A host name that always names this machine: "localhost", any name under
// ".localhost", or a local address written out.
bool is_local_host_name(std::string_view host);

// Whether connecting to `ip`:`port` would reach the service itself.
bool reaches_own_service(std::string_view ip, std::uint16_t port);

}  // namespace qp::net
