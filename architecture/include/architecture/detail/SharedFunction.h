#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace architecture::detail {

// An immutable, reference-counted function value: copies share one stored callable, so copying
// an effect or a reducer costs a reference count, and building one costs a single allocation.
template <class Signature>
class SharedFunction;

template <class R, class... Args>
class SharedFunction<R(Args...)> {
 public:
  SharedFunction() = default;

  template <class F>
    requires(!std::same_as<std::decay_t<F>, SharedFunction> &&
             std::is_invocable_r_v<R, const std::decay_t<F>&, Args...>)
  SharedFunction(F&& f)  // NOLINT: implicit on purpose, like std::function
      : impl_(std::make_shared<const Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  R operator()(Args... args) const { return impl_->call(std::forward<Args>(args)...); }

  explicit operator bool() const { return impl_ != nullptr; }

  // True when both share one stored callable.
  bool sameAs(const SharedFunction& other) const { return impl_ == other.impl_; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) const = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    R call(Args... args) const override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };

  std::shared_ptr<const Base> impl_;
};

}  // namespace architecture::detail
