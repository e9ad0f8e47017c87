/*
 * Decides when two requests count as the same and keeps them in a set that remembers insertion
 * order. The set joins two maps through a running number: byKey_ leads from a key to the number,
 * order_ from the number to the member. Insertion and removal must change both maps together,
 * since lookups start from either one.
 */
#include "app/root/Request.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "app/root/URLText.h"
#include "app/services/Redacted.h"

namespace app::root {

namespace {

// The loop variable is unsigned on purpose: as a signed char, a byte of 0x80 or more would be
// negative and pass the test.
bool isAscii(std::string_view text) {
  for (unsigned char byte : text) {
    if (byte >= 0x80) return false;
  }
  return true;
}

// U8_NEXT moves i past one sequence and gives a negative c for an ill-formed one. The cast to 32
// bits holds only because nfc tests the size before calling this.
bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

// Composes text so that equivalent spellings get the same bytes: "e" followed by U+0301, three
// bytes, becomes U+00E9, two bytes. When ICU reports a failure the input comes back unchanged.
std::string nfc(std::string_view text) {
  // ASCII is its own composition; invalid UTF-8 is kept byte for byte rather than repaired, so
  // that repair never makes two different texts equal.
  if (isAscii(text) || text.size() > static_cast<std::size_t>(INT32_MAX) || !isValidUtf8(text)) {
    return std::string(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) return std::string(text);
  const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  // ICU calls do nothing when handed a failed status, so an error from the check above must be
  // cleared before normalizing.
  status = U_ZERO_ERROR;
  const icu::UnicodeString composed = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  composed.toUTF8String(out);
  return out;
}

// Requests with the same URL bytes are equal whatever their flow type or result handler.
bool operator==(const Request& a, const Request& b) {
  if (a.url == b.url) return true;
  // Different bytes can still be canonically equivalent, but only when one of them is not ASCII.
  if (isAscii(a.url) && isAscii(b.url)) return false;
  return a.key() == b.key();
}

void Request::describe(architecture::TextWriter& out) const {
  auto record = out.record("Request");
  if (out.forLog()) {
    // Text that is no URL (pasted text) shows only its length.
    if (url.find("://") == std::string::npos) {
      record.field("url", services::redactedLength(url));
    } else {
      record.field("url", urlForLog(url));
    }
  } else {
    record.field("url", url);
  }
  record.field("flowType", flowType);
  // A function has no printable value, so only its presence is shown.
  if (resultHandler) {
    out.raw(", resultHandler: (Function)");
  } else {
    out.raw(", resultHandler: nil");
  }
}

// A request whose key is already present is dropped and the earlier member stays, with its own
// handler and its place in the order.
bool RequestSet::insert(Request request) {
  auto key = request.key();
  if (byKey_.contains(key)) return false;
  const auto number = next_++;
  // The key is copied here because the next line moves it into the member.
  byKey_.emplace(key, number);
  order_.emplace(number, Member{std::move(key), std::move(request)});
  return true;
}

// Expects a valid iterator into byKey_. The request is moved out before its entry is erased, and
// both maps lose their entry.
std::optional<Request> RequestSet::take(std::unordered_map<std::string, std::uint64_t>::iterator found) {
  auto member = order_.find(found->second);
  Request request = std::move(member->second.request);
  order_.erase(member);
  byKey_.erase(found);
  return request;
}

// The match is by key, so the result is the stored request with its own handler, not the argument.
std::optional<Request> RequestSet::remove(const Request& request) {
  auto found = byKey_.find(request.key());
  if (found == byKey_.end()) return std::nullopt;
  return take(found);
}

std::optional<Request> RequestSet::popFirst() {
  if (order_.empty()) return std::nullopt;
  // The member keeps its key so that the way back from order_ to byKey_ needs no recomputation.
  return take(byKey_.find(order_.begin()->second.key));
}

// The pointer leads into the set and dangles once that member is removed.
const Request* RequestSet::first() const { return order_.empty() ? nullptr : &order_.begin()->second.request; }

bool RequestSet::contains(const Request& request) const { return byKey_.contains(request.key()); }

std::vector<Request> RequestSet::members() const {
  std::vector<Request> members;
  members.reserve(order_.size());
  for (const auto& [number, member] : order_) members.push_back(member.request);
  return members;
}

// Order counts: the same members inserted in another order compare unequal. The running numbers
// are not compared, so earlier removals make no difference. Equal sizes let both iterators advance
// on a single end test.
bool operator==(const RequestSet& a, const RequestSet& b) {
  if (a.size() != b.size()) return false;
  auto left = a.order_.begin();
  auto right = b.order_.begin();
  for (; left != a.order_.end(); ++left, ++right) {
    if (left->second.key != right->second.key) return false;
  }
  return true;
}

void RequestSet::describe(architecture::TextWriter& out) const {
  out.raw("[");
  bool firstMember = true;
  for (const auto& [number, member] : order_) {
    out.raw(firstMember ? "" : ", ").value(member.request);
    firstMember = false;
  }
  out.raw("]");
}

}  // namespace app::root
