#include "LiveHttp.h"

namespace platform::nexal::detail {

const HttpGet& liveHttpGet() {
  // Until the shared HTTP client is linked in, a GET fails plainly (the caller treats any failure
  // as "not retired").
  static const HttpGet get = [](const std::string&, std::chrono::milliseconds) -> std::expected<HttpResponse, std::string> {
    return std::unexpected(std::string("no HTTP client is available"));
  };
  return get;
}

}  // namespace platform::nexal::detail
