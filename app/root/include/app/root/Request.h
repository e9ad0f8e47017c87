#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/credentials/url/ResultHandler.h"
#include "app/credentials/url/URLResult.h"
#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"
#include "shared/FlowType.h"
#include "shared/RuntimeError.h"

namespace app::root {

// The Unicode canonical composition (NFC) of a UTF-8 text: canonically equivalent texts give the
// same bytes. Case, slashes and queries are left as written. ASCII is returned as it is, and so is
// a text that is not valid UTF-8 (byte for byte, so two different invalid texts stay different).
std::string nfc(std::string_view text);

// One URL request: the URL as received, how it reached the system, and who waits for its
// outcome. A request is known by its URL alone: two requests are equal when their URLs are
// canonically equivalent (NFC), whatever their flow types and handlers; the hash agrees.
struct Request {
  using Result = credentials::url::URLOutcome;
  using ResultHandler = credentials::url::ResultHandler;

  std::string url;
  shared::FlowType flowType = shared::FlowType::unknown;
  // Shared by every copy of the request: whichever copy answers, the same party is answered,
  // and only once.
  std::optional<ResultHandler> resultHandler;

  Request() = default;
  Request(std::string url, shared::FlowType flowType, std::optional<ResultHandler> resultHandler = std::nullopt)
      : url(std::move(url)), flowType(flowType), resultHandler(std::move(resultHandler)) {}

  // The key equality and hashing go by: the URL's NFC form.
  std::string key() const { return nfc(url); }

  friend bool operator==(const Request& a, const Request& b);

  // Request(url: ..., flowType: ..., resultHandler: ...). In a log line the URL shows neither
  // query nor fragment (a sign-in carries its secrets there).
  void describe(architecture::TextWriter& out) const;
};

// Requests waiting for the URL handler, unique by URL and taken in the order they arrived.
// Inserting a request whose URL is already waiting keeps the one that is there (with its own
// flow type and handler) and drops the new one.
class RequestSet {
 public:
  // True when the request was added; false when its URL was already waiting.
  bool insert(Request request);
  // Removes and yields the member with the request's URL, whatever its flow type and handler.
  std::optional<Request> remove(const Request& request);
  // Removes and yields the oldest member.
  std::optional<Request> popFirst();
  // The oldest member, if any.
  const Request* first() const;
  bool contains(const Request& request) const;
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  // The members, oldest first.
  std::vector<Request> members() const;

  // Equal when the same URLs wait in the same order.
  friend bool operator==(const RequestSet& a, const RequestSet& b);
  void describe(architecture::TextWriter& out) const;

 private:
  std::optional<Request> take(std::unordered_map<std::string, std::uint64_t>::iterator found);

  struct Member {
    std::string key;
    Request request;
  };
  std::map<std::uint64_t, Member> order_;                   // arrival number → request
  std::unordered_map<std::string, std::uint64_t> byKey_;  // NFC URL → arrival number
  std::uint64_t next_ = 0;
};

}  // namespace app::root

template <>
struct std::hash<app::root::Request> {
  std::size_t operator()(const app::root::Request& request) const { return std::hash<std::string>{}(request.key()); }
};

ARCHITECTURE_DISPLAY_NAME("Request", app::root::Request);
ARCHITECTURE_DISPLAY_NAME("Set<Request>", app::root::RequestSet);
