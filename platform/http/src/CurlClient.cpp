#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/http/Http.h"

namespace platform::http {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The scheme of an absolute URL in lower case, or "" when the text has none.
std::string schemeOf(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

struct Transfer {
  std::size_t maxBytes = 0;
  bool overflow = false;
  Response response;
  const std::function<void(std::uint64_t, std::uint64_t)>* progress = nullptr;
};

int onProgress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const Transfer*>(user);
  (*transfer->progress)(static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0)),
                        static_cast<std::uint64_t>(std::max<curl_off_t>(total, 0)));
  return 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->response.body.size() + n > transfer->maxBytes) {
    transfer->overflow = true;
    return 0;  // libcurl stops the transfer with CURLE_WRITE_ERROR
  }
  transfer->response.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim 100): keep only the final one's headers.
    transfer->response.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  transfer->response.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

Error errorFor(CURLcode code, const char* detail) {
  Error error;
  error.message = detail && *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      error.kind = Error::Kind::invalidRequest;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      error.kind = Error::Kind::connection;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      error.kind = Error::Kind::timeout;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      error.kind = Error::Kind::redirect;
      break;
    default:
      error.kind = Error::Kind::other;
      break;
  }
  return error;
}

class CurlClient final : public Client {
 public:
  CurlClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<Response, Error> send(const Request& request) override {
    const std::string scheme = schemeOf(request.url);
    if (scheme != "http" && scheme != "https") {
      return std::unexpected(Error{Error::Kind::invalidRequest, "Unsupported URL: " + request.url});
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return std::unexpected(Error{Error::Kind::other, "Could not start an HTTP transfer"});
    CURL* curl = handle.get();

    curl_slist* list = nullptr;
    for (const auto& header : request.headers) {
      const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      list = curl_slist_append(list, line.c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

    Transfer transfer;
    transfer.maxBytes = request.maxResponseBytes;
    char detail[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Only the request's own scheme, for the request and for every redirect it follows.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.maxRedirects);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (!request.trustedCertificatesFile.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, request.trustedCertificatesFile.c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    if (request.progress) {
      transfer.progress = &request.progress;
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (request.method == Method::post) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(curl);
    if (transfer.overflow) {
      return std::unexpected(Error{Error::Kind::tooLarge, "The answer is larger than " +
                                                              std::to_string(request.maxResponseBytes) + " bytes"});
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
      // The request's scheme was checked above, so this can only be a redirect elsewhere.
      return std::unexpected(Error{Error::Kind::redirect, "Refused a redirect to another scheme"});
    }
    if (code != CURLE_OK) return std::unexpected(errorFor(code, detail));

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    return std::move(transfer.response);
  }
};

}  // namespace

Request Request::get(std::string url, Headers headers) {
  Request request;
  request.method = Method::get;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return request;
}

Request Request::post(std::string url, std::string body, Headers headers) {
  Request request;
  request.method = Method::post;
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = std::move(headers);
  return request;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (equalsIgnoringCase(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::shared_ptr<Client> liveClient() {
  static const std::shared_ptr<Client> client = std::make_shared<CurlClient>();
  return client;
}

std::string_view toString(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::invalidRequest: return "invalid request";
    case Error::Kind::connection: return "connection";
    case Error::Kind::timeout: return "timeout";
    case Error::Kind::tooLarge: return "too large";
    case Error::Kind::redirect: return "redirect";
    case Error::Kind::other: return "other";
  }
  return "other";
}

}  // namespace platform::http
