#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"

namespace app::root {

// A bounded list of distinct recent items, oldest first. Pushing an item that is already there
// changes nothing (it keeps its place); pushing a new one into a full queue drops the oldest.
template <class T>
struct UniqueQueue {
  std::vector<T> contents;
  std::int64_t capacity = 1;

  UniqueQueue() = default;
  UniqueQueue(std::vector<T> contents, std::int64_t capacity) : contents(std::move(contents)), capacity(capacity) {}

  // Whether an item equal to `item` is held; scans from the oldest.
  bool contains(const T& item) const { return std::find(contents.begin(), contents.end(), item) != contents.end(); }

  void push(T item) {
    if (contains(item)) return;
    if (static_cast<std::int64_t>(contents.size()) >= std::max<std::int64_t>(capacity, 1)) {
      contents.erase(contents.begin());
    }
    contents.push_back(std::move(item));
  }

  friend bool operator==(const UniqueQueue&, const UniqueQueue&) = default;

  void describe(architecture::TextWriter& out) const {
    out.record("UniqueQueue").field("contents", contents).field("capacity", capacity);
  }
};

}  // namespace app::root

template <class T>
struct architecture::DisplayName<app::root::UniqueQueue<T>> {
  static std::string name() { return detail::genericName<T>("UniqueQueue"); }
};
