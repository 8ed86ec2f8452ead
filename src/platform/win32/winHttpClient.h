// The HTTP client on Windows (WinHTTP). Only the factory is visible; the
// client itself follows the contract of net/httpClient.h.
#pragma once

#include <memory>

#include "net/httpClient.h"

namespace qp::platform {
std::unique_ptr<net::HttpClient> make_winhttp_client();
}
