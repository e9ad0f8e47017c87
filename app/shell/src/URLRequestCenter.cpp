/*
 * Passes URL requests to the observers registered under a matching object string. A mutex guards
 * the list, and both posting methods collect their targets under it, then call them after
 * releasing it. Observers are held weakly, so registering does not keep one alive.
 */
#include "app/shell/URLRequestCenter.h"

#include <algorithm>

namespace app::shell {

URLRequestCenter& URLRequestCenter::shared() {
  // Allocated once and never deleted, so it stays usable while other static objects are destroyed
  // at exit.
  static auto* center = new URLRequestCenter;
  return *center;
}

void URLRequestCenter::addObserver(std::weak_ptr<URLRequestObserver> observer, Selector selector, std::string object) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{std::move(observer), std::move(selector), std::move(object)});
}

bool URLRequestCenter::post(const std::string& object, const credentials::url::HandleURLRequestNotification& request) {
  std::vector<Entry> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.object == object) matching.push_back(entry);
    }
  }
  // The result tells whether a registration matched, not whether its observer still lived. An
  // observer registered twice for the object is called twice.
  if (matching.empty()) return false;
  // Delivered outside the lock: an observer may register more observers.
  for (const auto& entry : matching) {
    if (auto observer = entry.observer.lock()) entry.selector.call(*observer, request);
  }
  return true;
}

bool URLRequestCenter::postEnded(const std::string& object, const std::string& url) {
  std::vector<std::shared_ptr<URLRequestObserver>> observers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.object != object) continue;
      // The strong reference keeps the observer alive until its call below; expired ones are left
      // out and do not count towards the result.
      auto observer = entry.observer.lock();
      // An observer registered more than once hears of the end once.
      if (observer && std::find(observers.begin(), observers.end(), observer) == observers.end()) {
        observers.push_back(std::move(observer));
      }
    }
  }
  if (observers.empty()) return false;
  for (const auto& observer : observers) observer->handleURLRequestEnded(url);
  return true;
}

void URLRequestCenter::reset() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace app::shell
