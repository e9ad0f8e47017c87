#include "agent/AppLink.h"

#include "architecture/Scheduler.h"

namespace agent {

using architecture::Scheduler;

std::shared_ptr<AppLink> AppLink::make(std::shared_ptr<Port> port, Fail fail, Log log,
                                       std::chrono::steady_clock::duration waitLimit) {
  return std::shared_ptr<AppLink>(new AppLink(std::move(port), std::move(fail), std::move(log), waitLimit));
}

AppLink::AppLink(std::shared_ptr<Port> port, Fail fail, Log log, std::chrono::steady_clock::duration waitLimit)
    : port_(std::move(port)), fail_(std::move(fail)), log_(std::move(log)), waitLimit_(waitLimit) {}

void AppLink::ownerChanged(const std::string& owner) {
  if (owner == owner_) return;
  if (ownerPid_) {
    // The app that took these URLs has ended (or let its name go): it will not answer them.
    if (!handed_.empty()) {
      prune(handed_);
      log_("The app left its bus name; " + std::to_string(handed_.size()) +
           " waiting requests are answered with an error.");
      failAll(handed_, appEndedText);
    }
    ownerPid_.reset();
  }
  owner_ = owner;
  if (owner.empty()) return;
  port_->check(owner, [weak = weak_from_this(), owner](std::expected<int, std::string> checked) {
    auto self = weak.lock();
    if (!self || self->owner_ != owner) return;  // the name has moved on since
    if (!checked) {
      self->log_("The owner of the app's bus name failed the check: " + checked.error());
      return;
    }
    self->ownerPid_ = *checked;
    // Whoever took the name, the start in flight is over: a second instance hands over and ends.
    self->launched_.reset();
    self->flush();
  });
}

void AppLink::post(const std::string& url, shared::FlowType flow) {
  Item item{url, flow, std::chrono::steady_clock::now()};
  if (ownerPid_) {
    hand(std::move(item));
    return;
  }
  prune(waiting_);
  waiting_.push_back(std::move(item));
}

void AppLink::ended(const std::string& url) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(ended_, [&](const auto& entry) { return now - entry.second >= waitLimit_; });
  ended_[url] = now;
  std::erase_if(waiting_, [&](const Item& item) { return item.url == url; });
  std::erase_if(handed_, [&](const Item& item) { return item.url == url; });
  // Only the checked owner hears of it: it is the one that may hold the request. Sent whether or
  // not it took the URL yet: a hand-over in flight reaches it first, on the same connection.
  if (ownerPid_) port_->notifyEnded(owner_, url);
}

bool AppLink::hasEnded(const Item& item) const {
  const auto found = ended_.find(item.url);
  return found != ended_.end() && found->second >= item.since;
}

std::expected<void, std::string> AppLink::open(const std::optional<std::string>& url, shared::FlowType flow) {
  // A start whose process has ended, though its end has not been reported yet, is over.
  if (launched_ && !port_->alive(*launched_)) launchEnded(launches_);
  if (ownerPid_ || launched_ || !owner_.empty()) {
    // The app runs, or is starting: this URL waits for that start.
    if (url) post(*url, flow);
    return {};
  }
  const std::size_t launch = launches_ + 1;
  auto pid = port_->launch([weak = weak_from_this(), launch] {
    if (auto self = weak.lock()) self->launchEnded(launch);
  });
  if (!pid) {
    std::deque<Item> all = std::move(waiting_);
    waiting_.clear();
    if (url) fail_(*url, std::string(appOpenFailedText));
    failAll(all, appOpenFailedText);
    return std::unexpected(pid.error());
  }
  launched_ = *pid;
  launches_ = launch;
  if (url) post(*url, flow);
  return {};
}

void AppLink::launchEnded(std::size_t launch) {
  // The app took its name before it ended (its owner change answers), or this is an older start.
  if (!launched_ || launch != launches_) return;
  launched_.reset();
  if (ownerPid_ || waiting_.empty()) return;
  prune(waiting_);
  log_("The app ended before it took its bus name; " + std::to_string(waiting_.size()) +
       " waiting requests are answered with an error.");
  failAll(waiting_, appEndedText);
}

void AppLink::hand(Item item) {
  if (hasEnded(item)) return;
  const std::string owner = owner_;
  const std::string url = item.url;
  const shared::FlowType flow = item.flow;
  port_->call(owner, url, flow, [weak = weak_from_this(), owner, item = std::move(item)](Handed handed, std::string detail) {
    if (auto self = weak.lock()) self->onHanded(owner, item, handed, detail);
  });
}

void AppLink::onHanded(const std::string& owner, Item item, Handed handed, const std::string& detail) {
  switch (handed) {
    case Handed::unconfirmed:
      // The app may be busy starting; if it has ended instead, its name's owner change answers.
      log_("The app did not confirm a request in time (" + detail + "); it waits for the app's answer.");
      [[fallthrough]];
    case Handed::taken:
      if (hasEnded(item)) return;  // told already; nothing left to answer
      if (owner == owner_ && ownerPid_) {
        prune(handed_);
        handed_.push_back(std::move(item));
      } else {
        // Taken by an owner that has left since: it will not answer.
        log_("The app that took a request has left its bus name since; the request is answered with an error.");
        fail_(item.url, std::string(appEndedText));
      }
      return;
    case Handed::notReady:
      if (std::chrono::steady_clock::now() - item.since >= waitLimit_) return;  // the time-out has answered it
      Scheduler::main().perform(
          Scheduler::When::after(std::chrono::duration<double>(notReadyPause).count()),
          [weak = weak_from_this(), item = std::move(item)]() mutable {
            auto self = weak.lock();
            if (!self || self->hasEnded(item)) return;
            if (self->ownerPid_) {
              self->hand(std::move(item));
            } else {
              self->waiting_.push_back(std::move(item));
            }
          });
      return;
    case Handed::ownerGone:
      log_("The app was gone when a request reached it (" + detail + "); the request is answered with an error.");
      fail_(item.url, std::string(appEndedText));
      return;
    case Handed::refused:
      log_("Could not hand the URL to the app: " + detail);
      fail_(item.url, std::string(appRefusedText));
      return;
  }
}

void AppLink::flush() {
  std::deque<Item> items = std::move(waiting_);
  waiting_.clear();
  prune(items);
  for (auto& item : items) hand(std::move(item));
}

void AppLink::prune(std::deque<Item>& items) {
  const auto now = std::chrono::steady_clock::now();
  while (!items.empty() && now - items.front().since >= waitLimit_) items.pop_front();
}

void AppLink::failAll(std::deque<Item>& items, std::string_view error) {
  std::deque<Item> all = std::move(items);
  items.clear();
  for (const auto& item : all) fail_(item.url, std::string(error));
}

}  // namespace agent
