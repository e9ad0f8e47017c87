#pragma once

#include <concepts>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace architecture {

// A labelled tree: a value and its ordered children. Children are immutable and shared between
// copies, so copying a tree (and an effect that carries one) costs a reference count, and two
// trees that share a list of children are known equal without walking it.
template <class Value>
class Tree {
 public:
  Value value;

  Tree() = default;
  explicit Tree(Value v) : value(std::move(v)) {}
  Tree(Value v, std::vector<Tree> children) : value(std::move(v)) {
    if (children.empty()) return;
    auto holder = std::make_shared<const std::vector<Tree>>(std::move(children));
    count_ = holder->size();
    children_ = std::shared_ptr<const Tree>(holder, holder->data());
  }

  // A node over exactly the given children, moved into one block allocated with them.
  template <class... Children>
    requires(sizeof...(Children) > 0 && (std::same_as<std::remove_cvref_t<Children>, Tree> && ...))
  static Tree node(Value v, Children&&... children) {
    Tree tree(std::move(v));
    auto holder = std::make_shared<const Inline<sizeof...(Children)>>(std::forward<Children>(children)...);
    tree.count_ = sizeof...(Children);
    tree.children_ = std::shared_ptr<const Tree>(holder, holder->items);
    return tree;
  }

  std::span<const Tree> children() const { return {children_.get(), count_}; }

  friend bool operator==(const Tree& a, const Tree& b)
    requires std::equality_comparable<Value>
  {
    if (!(a.value == b.value)) return false;
    if (a.count_ != b.count_) return false;
    if (a.children_ == b.children_) return true;
    for (std::size_t i = 0; i < a.count_; ++i) {
      if (!(a.children_.get()[i] == b.children_.get()[i])) return false;
    }
    return true;
  }

 private:
  template <std::size_t N>
  struct Inline {
    template <class... Children>
    explicit Inline(Children&&... children) : items{Tree(std::forward<Children>(children))...} {}
    Tree items[N];
  };

  // The first of `count_` children stored together; shares ownership of their block.
  std::shared_ptr<const Tree> children_;
  std::size_t count_ = 0;
};

}  // namespace architecture
