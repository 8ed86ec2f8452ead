// Windows build: the platform's WinHTTP client.
#include "net/httpClient.h"
#include "platform/win32/winHttpClient.h"

namespace qp::net {
std::unique_ptr<HttpClient> make_http_client() { return platform::make_winhttp_client(); }
}  // namespace qp::net
