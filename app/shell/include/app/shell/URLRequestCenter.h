#pragma once

#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/credentials/url/HandleURLRequestNotification.h"
#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"

namespace app::shell {

// An object that may observe URL requests; it names itself in effect labels.
class URLRequestObserver {
 public:
  virtual ~URLRequestObserver() = default;
  virtual std::string observerName() const = 0;
  // Nobody waits for the answer to the request for `url` any more: the agent answered its page
  // itself. An observer that takes requests drops that one or stops showing it as done.
  virtual void handleURLRequestEnded(const std::string& /*url*/) {}
};

// A method of an observer, called with each request: its name (for labels) and the call.
struct Selector {
  std::string name;
  std::function<void(URLRequestObserver& observer, const credentials::url::HandleURLRequestNotification&)> call;

  friend bool operator==(const Selector& a, const Selector& b) { return a.name == b.name; }
};

// Where "handleURLRequest" requests arrive in the app and who receives them: observers register
// for the requests addressed to one object (the app's bundle identifier); a request addressed to
// another object reaches none of them. Registrations are never removed; each one adds a
// delivery. Used on the GUI thread.
class URLRequestCenter {
 public:
  static URLRequestCenter& shared();

  void addObserver(std::weak_ptr<URLRequestObserver> observer, Selector selector, std::string object);

  // Hands the request to every observer registered for `object`, in registration order. False
  // when nobody has registered for it yet (the request is not delivered).
  bool post(const std::string& object, const credentials::url::HandleURLRequestNotification& request);
  // Tells every observer registered for `object` that the request for `url` has ended. False
  // when nobody has registered for it yet (then nobody holds the request either).
  bool postEnded(const std::string& object, const std::string& url);

  // Forgets every registration (tests only).
  void reset();

 private:
  struct Entry {
    std::weak_ptr<URLRequestObserver> observer;
    Selector selector;
    std::string object;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace app::shell

ARCHITECTURE_DISPLAY_NAME("Selector", app::shell::Selector);

template <>
struct architecture::ValueText<app::shell::Selector> {
  static void write(TextWriter& out, const app::shell::Selector& selector) { out.raw(selector.name); }
};

template <>
struct architecture::ValueText<std::weak_ptr<app::shell::URLRequestObserver>> {
  static void write(TextWriter& out, const std::weak_ptr<app::shell::URLRequestObserver>& observer) {
    const auto locked = observer.lock();
    out.raw(locked ? locked->observerName() : "nil");
  }
};
