/*
 * Supplies one shared, lazily built HTTP GET function that passes a request to the live client and
 * reduces the outcome to a status and body, or to an error text.
 */
#include "LiveHttp.h"

#include "platform/http/Http.h"

namespace platform::nexal::detail {

const HttpGet& liveHttpGet() {
  // The process's one HTTP client; the whole exchange, connection included, within the limit.
  static const HttpGet get = [](const std::string& url,
                                std::chrono::milliseconds timeout) -> std::expected<HttpResponse, std::string> {
    auto request = http::Request::get(url, {{"Accept", "application/json"}});
    request.connectTimeout = timeout;
    request.timeout = timeout;
    request.maxResponseBytes = 64 * 1024;
    auto response = http::liveClient()->send(request);
    // The text names just the kind of failure; the address is not in it.
    if (!response) return std::unexpected(std::string(http::toString(response.error().kind)));
    return HttpResponse{response->status, std::move(response->body)};
  };
  return get;
}

}  // namespace platform::nexal::detail
