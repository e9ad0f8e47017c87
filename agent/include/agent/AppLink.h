#pragma once

// The agent's one link to the app: who owns the app's bus name now, the URLs waiting for an owner,
// the one start of the app in flight, and the URLs handed to the owner and not yet answered.
// Everything here runs on the main thread; the bus and the process table are reached through a
// `Port` whose answers come back on the main thread too. Nothing blocks and nothing sleeps:
// waiting is state, and a retry is a timer on the main queue.

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/FlowType.h"

namespace agent {

// What a waiting page is answered with when the app cannot answer it itself.
inline constexpr std::string_view appNotFoundText = "The app could not be found.";
inline constexpr std::string_view appOpenFailedText = "The app could not be opened.";
inline constexpr std::string_view appEndedText = "The app has ended.";
inline constexpr std::string_view appRefusedText = "The app did not take the request.";

class AppLink : public std::enable_shared_from_this<AppLink> {
 public:
  // How a hand-over to the owner went.
  enum class Handed {
    taken,      // the app took the URL; its answer comes later
    unconfirmed,  // no reply in time: a busy app may still have taken it, so it waits as if taken
    notReady,   // the app owns its name but is still starting: ask again shortly
    ownerGone,  // the owner's connection has ended: wait for the next owner
    refused,    // any other failure: the page is answered with an error
  };

  class Port {
   public:
    virtual ~Port() = default;
    // Hands the URL to the connection `owner`; `done` runs once, on the main thread.
    virtual void call(const std::string& owner, const std::string& url, shared::FlowType flow,
                      std::function<void(Handed, std::string detail)> done) = 0;
    // Checks a new owner of the app's name (our user, the installed app's program); `done` runs
    // once on the main thread with its process id or the reason it failed.
    virtual void check(const std::string& owner, std::function<void(std::expected<int, std::string>)> done) = 0;
    // Starts the installed app, hidden. `ended` runs once on the main thread when that process
    // ends. The process id (0 when the bus starts it, and its answer reports the end), or why it
    // could not start.
    virtual std::expected<int, std::string> launch(std::function<void()> ended) = 0;
    // Whether the process a launch gave still runs; asked before another start, since its end
    // may not have been reported yet.
    virtual bool alive(int launched) = 0;
    // Tells the connection `owner` that nobody waits for the answer to `url` any more; its reply
    // is not waited for here (the program's stop waits for it).
    virtual void notifyEnded(const std::string& owner, const std::string& url) = 0;
  };

  // Answers the page waiting for `url` with an error text (the page may have been answered
  // already, then nothing happens).
  using Fail = std::function<void(const std::string& url, const std::string& error)>;
  using Log = std::function<void(const std::string& line)>;

  // `waitLimit` is how long a page waits at most (the agent's time-out): URLs older than that are
  // no longer kept.
  static std::shared_ptr<AppLink> make(std::shared_ptr<Port> port, Fail fail, Log log,
                                       std::chrono::steady_clock::duration waitLimit);

  // The owner of the app's name changed (empty: it has none). The first call gives the owner at
  // start.
  void ownerChanged(const std::string& owner);

  // Hands a URL to the app now when it owns its name, else when it does.
  void post(const std::string& url, shared::FlowType flow);

  // Nobody waits for the answer to `url` any more (the agent answered its page itself): it is
  // not handed to the app from now on, and the checked owner, which may have taken it, is told.
  // A later `post` of the same URL is a new request and goes as usual.
  void ended(const std::string& url);

  // Starts the app unless it owns its name or a start is in flight, and hands it the URL once it
  // owns its name. A start stays in flight while its process runs: an app that neither takes its
  // name nor ends is not started again, and its pages get the time-out. The result of the start
  // (success when a start is in flight or not needed).
  std::expected<void, std::string> open(const std::optional<std::string>& url, shared::FlowType flow);

  // The process that owns the app's name, once checked.
  std::optional<int> ownerPid() const { return ownerPid_; }
  bool launching() const { return launched_.has_value(); }
  std::size_t waitingCount() const { return waiting_.size(); }
  std::size_t launches() const { return launches_; }

  // How long a starting app is left before it is asked again.
  static constexpr std::chrono::milliseconds notReadyPause{100};

 private:
  AppLink(std::shared_ptr<Port> port, Fail fail, Log log, std::chrono::steady_clock::duration waitLimit);

  struct Item {
    std::string url;
    shared::FlowType flow;
    std::chrono::steady_clock::time_point since;
  };

  void hand(Item item);
  void onHanded(const std::string& owner, Item item, Handed handed, const std::string& detail);
  void flush();
  void prune(std::deque<Item>& items);
  void failAll(std::deque<Item>& items, std::string_view error);
  void launchEnded(std::size_t launch);
  // Whether `item`'s page stopped waiting after the item was posted.
  bool hasEnded(const Item& item) const;

  std::shared_ptr<Port> port_;
  Fail fail_;
  Log log_;
  std::chrono::steady_clock::duration waitLimit_;

  std::string owner_;                 // the name's owner now, checked or not yet
  std::optional<int> ownerPid_;       // set once the owner passed the check
  std::optional<int> launched_;       // the process of the start in flight
  std::deque<Item> waiting_;          // URLs waiting for a checked owner
  std::deque<Item> handed_;           // URLs the checked owner took and may still answer
  // URLs whose pages stopped waiting, with when: an item posted before then is not handed over
  // (a retry of a starting app). Kept for the wait limit, the longest an item lives.
  std::map<std::string, std::chrono::steady_clock::time_point> ended_;
  std::size_t launches_ = 0;
};

}  // namespace agent
