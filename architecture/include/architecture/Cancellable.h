#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace architecture {

class CancellableBag;

// The handle of a subscription. Cancelling ends it; releasing the last reference to the handle
// cancels it too, so a handle that is dropped at once ends its subscription right after the
// subscriber's first call. `cancel` runs its function the first time only.
class Cancellable : public std::enable_shared_from_this<Cancellable> {
 public:
  explicit Cancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~Cancellable() { cancel(); }

  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;

  void cancel() {
    if (!cancel_) return;
    auto cancel = std::move(cancel_);
    cancel_ = nullptr;
    cancel();
  }

  // Keeps this cancellable alive exactly as long as the bag's owner keeps the bag. The
  // cancellable must be held by a shared_ptr (as every subscription's is).
  void store(CancellableBag& bag);

 private:
  std::function<void()> cancel_;
};

// The cancellables of one owner (a view, a controller, the application object), held as a member
// so they live and die with it. The list only grows; destroying the bag cancels every entry.
class CancellableBag {
 public:
  CancellableBag() = default;
  CancellableBag(const CancellableBag&) = delete;
  CancellableBag& operator=(const CancellableBag&) = delete;
  CancellableBag(CancellableBag&&) = default;
  CancellableBag& operator=(CancellableBag&&) = default;

  void add(std::shared_ptr<Cancellable> cancellable) { items_.push_back(std::move(cancellable)); }
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<std::shared_ptr<Cancellable>> items_;
};

}  // namespace architecture
