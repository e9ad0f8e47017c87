#include "halvex/model/LooseValue.h"

namespace halvex {
namespace {

bool isNonEmptyContainer(const LooseValue& value) {
  if (const auto* list = value.getIf<LooseList>()) return !list->empty();
  if (const auto* map = value.getIf<LooseDictionary>()) return !map->empty();
  return false;
}

bool holdsNestedContainer(const LooseValue& value) {
  if (const auto* list = value.getIf<LooseList>()) {
    for (const auto& element : *list) {
      if (isNonEmptyContainer(element)) return true;
    }
  } else if (const auto* map = value.getIf<LooseDictionary>()) {
    for (const auto& [key, element] : *map) {
      if (isNonEmptyContainer(element)) return true;
    }
  }
  return false;
}

// Moves every non-empty list or map held directly by `value` onto `pending`, leaving empty ones.
void detachNested(LooseValue& value, std::vector<LooseValue>& pending) {
  auto detach = [&](LooseValue& element) {
    if (isNonEmptyContainer(element)) pending.push_back(std::move(element));
  };
  if (auto* list = std::get_if<LooseList>(&value.storage())) {
    for (auto& element : *list) detach(element);
  } else if (auto* map = std::get_if<LooseDictionary>(&value.storage())) {
    for (auto& [key, element] : *map) detach(element);
  }
}

}  // namespace

LooseValue::~LooseValue() {
  if (!holdsNestedContainer(*this)) return;  // leaves only: their own destruction is flat
  std::vector<LooseValue> pending;
  detachNested(*this, pending);
  while (!pending.empty()) {
    LooseValue value = std::move(pending.back());
    pending.pop_back();
    detachNested(value, pending);
    // `value` now holds no non-empty list or map, so destroying it here recurses no deeper.
  }
}

bool operator==(const LooseValue& a, const LooseValue& b) { return a.storage_ == b.storage_; }

}  // namespace halvex
