#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "architecture/detail/FunctionRef.h"
#include "architecture/detail/SharedFunction.h"

namespace architecture {

namespace detail {
struct ComposedPath {};
}  // namespace detail

// A writable path from a root value to a part of it. Made from a member pointer, the part is
// changed in place inside the root; made from a getter and a setter, the part is read out,
// changed, and written back with the setter (the form for a child state assembled from several
// members). Paths compose with `appending`. Copies share the functions.
template <class Root, class Value>
class WritableKeyPath {
 public:
  using Getter = detail::SharedFunction<Value(const Root&)>;
  using Setter = detail::SharedFunction<void(Root&, Value)>;
  using Modify = detail::SharedFunction<void(Root&, detail::FunctionRef<void(Value&)>)>;
  using Read = detail::SharedFunction<void(const Root&, detail::FunctionRef<void(const Value&)>)>;

  template <class R = Root>
    requires std::is_class_v<R>
  WritableKeyPath(Value R::*member)  // NOLINT: implicit, so a member pointer serves as a path
      : get_([member](const Root& root) { return root.*member; }),
        read_([member](const Root& root, detail::FunctionRef<void(const Value&)> body) { body(root.*member); }),
        modify_([member](Root& root, detail::FunctionRef<void(Value&)> body) { body(root.*member); }) {}

  WritableKeyPath(Getter get, Setter set)
      : get_(get),
        read_([get](const Root& root, detail::FunctionRef<void(const Value&)> body) { body(get(root)); }),
        modify_([get, set](Root& root, detail::FunctionRef<void(Value&)> body) {
          Value value = get(root);
          body(value);
          set(root, std::move(value));
        }) {}

  Value get(const Root& root) const { return get_(root); }

  // Runs `body` on the part without changing anything (and, for a member path, without a copy).
  void read(const Root& root, detail::FunctionRef<void(const Value&)> body) const { read_(root, body); }

  void set(Root& root, Value value) const {
    modify(root, [&](Value& part) { part = std::move(value); });
  }

  // Runs `body` on the part. With a getter and setter, the setter runs once afterwards, whether
  // or not `body` changed anything.
  void modify(Root& root, detail::FunctionRef<void(Value&)> body) const { modify_(root, body); }

  template <class Inner>
  WritableKeyPath<Root, Inner> appending(const WritableKeyPath<Value, Inner>& inner) const {
    typename WritableKeyPath<Root, Inner>::Getter get = [outer = *this, inner](const Root& root) {
      return inner.get(outer.get(root));
    };
    typename WritableKeyPath<Root, Inner>::Read read =
        [outer = *this, inner](const Root& root, detail::FunctionRef<void(const Inner&)> body) {
          outer.read(root, [&](const Value& middle) { inner.read(middle, body); });
        };
    typename WritableKeyPath<Root, Inner>::Modify modify =
        [outer = *this, inner](Root& root, detail::FunctionRef<void(Inner&)> body) {
          outer.modify(root, [&](Value& middle) { inner.modify(middle, body); });
        };
    return WritableKeyPath<Root, Inner>(std::move(get), std::move(read), std::move(modify), detail::ComposedPath{});
  }

 private:
  template <class, class>
  friend class WritableKeyPath;
  WritableKeyPath(Getter get, Read read, Modify modify, detail::ComposedPath)
      : get_(std::move(get)), read_(std::move(read)), modify_(std::move(modify)) {}

  Getter get_;
  Read read_;
  Modify modify_;
};

}  // namespace architecture
