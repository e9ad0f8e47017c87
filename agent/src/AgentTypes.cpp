/*
 * Turns port and origin text into values, passes one reply between threads, reads the app's
 * notification and renders agent values as text. A Responder keeps its reply and hook under one
 * mutex, accepts only the first answer and runs the hook with that mutex released. For a log, the
 * AgentAction writer works from a redacted copy, in which URL text loses its query and fragment
 * and notification payloads are replaced; other output gets the action as it is.
 */
#include "agent/AgentTypes.h"

#include <charconv>

namespace agent {

// Pieces that fail the test are dropped silently, while order and duplicates stay: "80,x,65536,80"
// gives 80 and 80, and empty text gives no ports.
std::vector<std::uint16_t> parsePorts(std::string_view text) {
  std::vector<std::uint16_t> ports;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Whole pieces only: no sign, no blank, nothing after the digits.
    if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size() && value <= 65535) {
      ports.push_back(static_cast<std::uint16_t>(value));
    }
    // Must come before the next line: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ports;
}

// The whole text is read as one URL, not as a list, so the result holds one origin or none; with
// none, gateRequest refuses each request.
std::vector<URL> parseAllowedOrigins(std::string_view text) {
  if (auto url = URL::parse(text)) return {std::move(*url)};
  return {};
}

// ---- Responder ----

bool Responder::answer(Reply reply) {
  Hook hook;
  {
    std::lock_guard lock(mutex_);
    if (reply_) return false;
    reply_ = std::move(reply);
    // Taken out under the lock but called after its release, so a hook may call back into this
    // Responder without deadlock.
    hook = std::move(hook_);
    hook_ = nullptr;
  }
  answered_.notify_all();
  if (hook) hook(*reply_);  // reply_ never changes once set
  return true;
}

// Holds one hook: a second call before the answer replaces the first. After the answer the hook
// runs at once, on the caller's thread.
void Responder::onAnswer(Hook hook) {
  std::unique_lock lock(mutex_);
  if (!reply_) {
    hook_ = std::move(hook);
    return;
  }
  const Reply reply = *reply_;
  lock.unlock();
  hook(reply);
}

bool Responder::isAnswered() const {
  std::lock_guard lock(mutex_);
  return reply_.has_value();
}

// Gives an empty optional when the deadline passes unanswered; a reply already there is returned
// without waiting.
std::optional<Reply> Responder::wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  answered_.wait_until(lock, deadline, [&] { return reply_.has_value(); });
  return reply_;
}

// ---- The app's answer ----

HandleURLResponseNotification HandleURLResponseNotification::parse(const std::optional<UserInfo>& userInfo) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!userInfo) return std::nullopt;
    const auto found = userInfo->find(key);
    if (found == userInfo->end()) return std::nullopt;
    if (const auto* value = std::get_if<std::string>(&found->second)) return *value;
    return std::nullopt;
  };
  auto url = text("urlKey");
  auto redirect = text("redirectURLKey");
  auto error = text("errorMessageKey");
  // Exactly one of the two texts must be present: both or neither ends in the unknown-notification
  // failure below. A value that is not a string counts as absent.
  if (redirect && !error) return success(std::move(url), std::move(*redirect));
  if (error && !redirect) return failure(std::move(url), std::move(*error));
  return failure(std::move(url), std::string(unknownNotificationText));
}

const std::optional<std::string>& HandleURLResponseNotification::url() const {
  // Both cases hold the URL first and the text second. The written return type matters: without it
  // the lambda would return a copy and the method a dangling reference.
  return std::visit([](const auto& c) -> const std::optional<std::string>& { return std::get<0>(c.value); }, *this);
}

const std::string& HandleURLResponseNotification::payload() const {
  return std::visit([](const auto& c) -> const std::string& { return std::get<1>(c.value); }, *this);
}

// ---- Log rendering ----

namespace {

std::string strippedText(const std::string& text) {
  if (auto url = URL::parse(text)) return url->withoutQueryAndFragment();
  return text.substr(0, text.find_first_of("?#"));
}

shared::CommandLineArgument redacted(const shared::CommandLineArgument& argument) {
  if (const auto* payload = argument.urlPayload()) {
    return shared::CommandLineArgument::url(strippedText(std::get<0>(*payload)), std::get<1>(*payload));
  }
  return argument;
}

}  // namespace

AgentAction AgentAction::redactedForLog() const {
  if (const auto* c = std::get_if<AC<"openApp", shared::CommandLineArgument>>(this)) {
    return openApp(redacted(c->value));
  }
  // Chosen by position in the variant, so adding or moving a case means updating these numbers.
  if (const auto* c = std::get_if<6>(this)) {
    return openAppHelper(redacted(std::get<0>(c->value)), std::get<1>(c->value), std::get<2>(c->value));
  }
  if (const auto* c = std::get_if<8>(this)) {
    return onDidGetAppURL(redacted(std::get<0>(c->value)), std::get<1>(c->value));
  }
  if (const auto* c = std::get_if<11>(this)) {
    std::optional<std::string> url = c->value.url();
    if (url) url = strippedText(*url);
    return handleURLResponseFromNotification(c->value.isSuccess()
                                                 ? HandleURLResponseNotification::success(url, std::string(redactedText))
                                                 : HandleURLResponseNotification::failure(url, std::string(redactedText)));
  }
  if (const auto* c = std::get_if<13>(this)) {
    if (c->value.directObject) {
      if (const auto* text = std::get_if<std::string>(&*c->value.directObject)) {
        return handleEvent(EventDescriptor{std::variant<std::string, std::int64_t>(strippedText(*text))});
      }
    }
  }
  // Every other URL prints itself without query and fragment in a log line.
  return *this;
}

}  // namespace agent

void architecture::ValueText<agent::EventDescriptor>::write(TextWriter& out, const agent::EventDescriptor& event) {
  out.raw("EventDescriptor(directObject: ");
  if (!event.directObject) {
    out.raw("nil");
  } else if (const auto* text = std::get_if<std::string>(&*event.directObject)) {
    out.value(*text);
  } else {
    out.value(std::get<std::int64_t>(*event.directObject));
  }
  out.raw(")");
}

void architecture::ValueText<agent::RunningApplication>::write(TextWriter& out, const agent::RunningApplication& app) {
  auto record = out.record("NSRunningApplication");
  record.field("bundleIdentifier", app.bundleIdentifier)
      .field("processIdentifier", app.processIdentifier)
      .field("isTerminated", app.isTerminated);
}

void architecture::ValueText<agent::AgentAction>::write(TextWriter& out, const agent::AgentAction& action) {
  if (out.forLog()) {
    detail::writeEnumeration(out, action.redactedForLog());
  } else {
    detail::writeEnumeration(out, action);
  }
}
