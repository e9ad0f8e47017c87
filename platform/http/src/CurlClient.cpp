// libcurl is loaded by the programs that send (initialize(), on their main thread), not by every
// process that links this client: most runs of the agent and of the command-line tools never send
// a request, and loading it with its TLS, LDAP, SSH and other libraries costs several
// milliseconds. Without the library a request fails with a clear error.
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <type_traits>

#include "platform/http/Http.h"

namespace platform::http {

namespace {

// The sizes are compared first because this form of std::equal reads as many characters from `b`
// as `a` has. The casts matter too: std::tolower is undefined for a negative char.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The scheme of an absolute URL in lower case, or "" when the text has none.
std::string schemeOf(std::string_view url) {
  const auto colon = url.find("://");
  // A text such as "not a url" has no "://" and "://host" has nothing before it; both give "",
  // which send() refuses.
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

// The library's functions this client calls, found once.
struct Curl {
  // Every pointer starts null, so a symbol that dlsym does not find stays visible to loaded()
  // instead of being called.
  CURLcode (*globalInit)(long flags) = nullptr;
  CURL* (*init)() = nullptr;
  void (*cleanup)(CURL*) = nullptr;
  CURLcode (*setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*perform)(CURL*) = nullptr;
  CURLcode (*getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*strerror)(CURLcode) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFreeAll)(curl_slist*) = nullptr;

  bool loaded() const {
    return globalInit && init && cleanup && setopt && perform && getinfo && strerror && slistAppend && slistFreeAll;
  }
};

// The loaded library with its global state set up, or nothing when it cannot be loaded.
const Curl* loadedCurl() {
  // The static's initializer runs once even when several threads arrive together; the others wait
  // for it. A null result is kept as well, so a failed load is not tried again in this process.
  static const Curl* const loaded = []() -> const Curl* {
    // RTLD_NOW resolves the library's functions here, so an unresolved one fails the load rather
    // than a later transfer. RTLD_LOCAL keeps its symbols out of the lookup of other libraries.
    // The handle stays open after success because the pointers in `api` lead into the library.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static Curl api;
    const auto find = [library](auto& function, const char* name) {
      // decltype(function) is a reference to the pointer member; the reference is stripped to get
      // the function pointer type that dlsym's void* is cast to.
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
    };
    find(api.globalInit, "curl_global_init");
    find(api.init, "curl_easy_init");
    find(api.cleanup, "curl_easy_cleanup");
    find(api.setopt, "curl_easy_setopt");
    find(api.perform, "curl_easy_perform");
    find(api.getinfo, "curl_easy_getinfo");
    find(api.strerror, "curl_easy_strerror");
    find(api.slistAppend, "curl_slist_append");
    find(api.slistFreeAll, "curl_slist_free_all");
    // loaded() must come first: it proves that globalInit is not null before it is called.
    if (!api.loaded() || api.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &api;
  }();
  return loaded;
}

// Set once the program quits: transfers in flight stop, and no new one starts.
std::atomic<bool> sendingStopped{false};

// The state of one send(), handed to the callbacks as their user pointer. The flags record why a
// callback ended the transfer, since libcurl's code alone does not tell: an overflow and a
// refusing sink both surface as CURLE_WRITE_ERROR.
struct Transfer {
  std::size_t maxBytes = 0;
  // Never exceeds maxBytes, which onBody relies on when it subtracts the two.
  std::size_t received = 0;
  bool overflow = false;
  bool stopped = false;
  bool quitting = false;  // ended by stopSending()
  // Borrowed from the Request, like `progress`; the caller's request outlives the transfer because
  // send() blocks until it ends.
  const std::function<bool(std::string_view)>* sink = nullptr;
  Response response;
  const std::function<void(std::uint64_t, std::uint64_t)>* progress = nullptr;
};

// Called by libcurl often while data flows and about once a second otherwise (connecting, waiting
// for an answer): a non-zero answer ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  // Relaxed order is enough, as the flag guards no other data. A load that just misses the store
  // is made good by the next call.
  if (sendingStopped.load(std::memory_order_relaxed)) {
    transfer->quitting = true;
    return 1;
  }
  // libcurl's counts are signed, so they are raised to at least 0 before the cast; a negative one
  // would turn into a huge unsigned number.
  if (transfer->progress != nullptr) {
    (*transfer->progress)(static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0)),
                          static_cast<std::uint64_t>(std::max<curl_off_t>(total, 0)));
  }
  return 0;
}

// Receives one piece of the body; libcurl may call it many times for one answer. Returning
// anything but the piece's size makes libcurl fail the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Compares with the room left instead of adding, so the sum cannot wrap. With a cap of 4096 and
  // 4000 received, a piece of 96 bytes passes and one of 97 overflows. The overflowing piece is
  // neither stored nor given to the sink.
  if (n > transfer->maxBytes - transfer->received) {
    transfer->overflow = true;
    return 0;  // libcurl stops the transfer with CURLE_WRITE_ERROR
  }
  transfer->received += n;
  if (transfer->sink != nullptr) {
    if (!(*transfer->sink)(std::string_view(data, n))) {
      transfer->stopped = true;
      return 0;
    }
    return n;
  }
  transfer->response.body.append(data, n);
  return n;
}

// libcurl passes one whole header line at a time, status lines and the closing blank line
// included. Each path returns the full size, since a smaller number would end the transfer.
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

// Turns a libcurl failure into an Error. `detail` is the text libcurl wrote for this very transfer
// and is preferred; when it is empty, the general text for the code is used. send() deals with
// failures caused by its callbacks before it calls this, because the code would put them under
// `other`.
Error errorFor(const Curl& api, CURLcode code, const char* detail) {
  Error error;
  error.message = detail && *detail ? detail : api.strerror(code);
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

Error quitting() { return Error{Error::Kind::aborted, "The program is quitting"}; }

// Holds no state of its own: each send() makes its own handle and Transfer, so concurrent calls
// share just the function table and the quit flag.
class CurlClient final : public Client {
 public:
  std::expected<Response, Error> send(const Request& request) override {
    const std::string scheme = schemeOf(request.url);
    if (scheme != "http" && scheme != "https") {
      return std::unexpected(Error{Error::Kind::invalidRequest, "Unsupported URL: " + request.url});
    }

    // Tested before loadedCurl(), so a send after the stop does not load the library. A stop that
    // comes later than this test is noticed by onProgress during the transfer.
    if (sendingStopped.load()) return std::unexpected(quitting());
    const Curl* api = loadedCurl();
    if (api == nullptr) return std::unexpected(Error{Error::Kind::other, "The HTTP library (libcurl.so.4) could not be loaded"});
    // Owns the handle, so every return below cleans it up.
    std::unique_ptr<CURL, void (*)(CURL*)> handle(api->init(), api->cleanup);
    if (!handle) return std::unexpected(Error{Error::Kind::other, "Could not start an HTTP transfer"});
    CURL* curl = handle.get();

    curl_slist* list = nullptr;
    for (const auto& header : request.headers) {
      // libcurl takes "Name;" as a header with an empty value, whereas "Name:" would remove the
      // header. So {"X-A", ""} becomes "X-A;" and {"X-A", "1"} becomes "X-A: 1".
      const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      // libcurl copies the text, so `line` may end with each round. The result is the head of the
      // list and has to be kept for the next append.
      list = api->slistAppend(list, line.c_str());
    }
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, api->slistFreeAll);

    Transfer transfer;
    transfer.maxBytes = request.maxResponseBytes;
    if (request.bodySink) transfer.sink = &request.bodySink;
    char detail[CURL_ERROR_SIZE] = {};

    api->setopt(curl, CURLOPT_URL, request.url.c_str());
    // Only the request's own scheme, for the request and for every redirect it follows.
    api->setopt(curl, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    // The initial request and its redirects have separate protocol lists in libcurl, so both are
    // set. An https request therefore cannot be led to http.
    api->setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
    api->setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    api->setopt(curl, CURLOPT_MAXREDIRS, request.maxRedirects);
    // Keeps libcurl from using signals for its time-outs; signals belong to the whole process and
    // would disturb other threads.
    api->setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // setopt is variadic and reads a long for these options, so the counts are cast to exactly
    // that type; nothing converts them otherwise.
    api->setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    api->setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.lowSpeedBytesPerSecond > 0 && request.lowSpeedTime.count() > 0) {
      api->setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.lowSpeedBytesPerSecond));
      api->setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.lowSpeedTime.count()));
    }
    api->setopt(curl, CURLOPT_ERRORBUFFER, detail);
    api->setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    api->setopt(curl, CURLOPT_WRITEDATA, &transfer);
    api->setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    api->setopt(curl, CURLOPT_HEADERDATA, &transfer);
    api->setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    api->setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (!request.trustedCertificatesFile.empty()) {
      api->setopt(curl, CURLOPT_CAINFO, request.trustedCertificatesFile.c_str());
      // Clears the directory of authorities too; otherwise a default one would still be consulted
      // beside the given file.
      api->setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    // Always asked: it is where a transfer learns that the program quits.
    if (request.progress) transfer.progress = &request.progress;
    api->setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
    api->setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // libcurl leaves progress calls off by default; without this line onProgress would never run
    // and stopSending() could not reach the transfer.
    api->setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (request.method == Method::post) {
      api->setopt(curl, CURLOPT_POST, 1L);
      // The explicit size lets the body contain zero bytes, as libcurl would otherwise measure it
      // with strlen. The body itself is not copied, so `request.body` has to stay unchanged until
      // perform returns.
      api->setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      api->setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    } else {
      api->setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    // Blocks the calling thread until the transfer ends; the callbacks run on this thread, so
    // `transfer` needs no lock.
    const CURLcode code = api->perform(curl);
    // The flags are read before `code`: these endings arrive as CURLE_ABORTED_BY_CALLBACK or
    // CURLE_WRITE_ERROR, and errorFor would report them as `other`.
    if (transfer.quitting) return std::unexpected(quitting());
    if (transfer.overflow) {
      return std::unexpected(Error{Error::Kind::tooLarge, "The answer is larger than " +
                                                              std::to_string(request.maxResponseBytes) + " bytes"});
    }
    if (transfer.stopped) return std::unexpected(Error{Error::Kind::aborted, "The receiver stopped the transfer"});
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
      // The request's scheme was checked above, so this can only be a redirect elsewhere.
      return std::unexpected(Error{Error::Kind::redirect, "Refused a redirect to another scheme"});
    }
    if (code != CURLE_OK) return std::unexpected(errorFor(*api, code, detail));

    long status = 0;
    // libcurl writes a long through the pointer, so `status` must have that type. After redirects
    // it is the last answer's status.
    api->getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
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

// Created on the first call and shared from then on; sharing is possible because CurlClient keeps
// no state between sends.
std::shared_ptr<Client> liveClient() {
  static const std::shared_ptr<Client> client = std::make_shared<CurlClient>();
  return client;
}

bool initialize() { return loadedCurl() != nullptr; }

void stopSending() { sendingStopped.store(true); }

std::string_view toString(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::invalidRequest: return "invalid request";
    case Error::Kind::connection: return "connection";
    case Error::Kind::timeout: return "timeout";
    case Error::Kind::tooLarge: return "too large";
    case Error::Kind::redirect: return "redirect";
    case Error::Kind::aborted: return "aborted";
    case Error::Kind::other: return "other";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "other";
}

}  // namespace platform::http
