#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "architecture/Enum.h"
#include "architecture/detail/SharedFunction.h"
#include "architecture/detail/Traits.h"

namespace architecture {

// An extract and embed pair for one case of an enumeration: `extract` yields the case's payload,
// or nothing when the value is another case; `embed` builds the enumeration value of that case.
// Pullbacks reach a child's actions (and enumerated states) through these. Copies share the
// functions.
template <class Root, class Value>
class CasePath {
 public:
  using Extract = detail::SharedFunction<std::optional<Value>(const Root&)>;
  using Embed = detail::SharedFunction<Root(Value)>;

  CasePath(Extract extract, Embed embed) : extract_(std::move(extract)), embed_(std::move(embed)) {}

  std::optional<Value> extract(const Root& root) const { return extract_(root); }
  Root embed(Value value) const { return embed_(std::move(value)); }

  // The path to a case inside this case's payload: extracts this case and then the inner one,
  // embeds the inner case and then this one.
  template <class Inner>
  CasePath<Root, Inner> appending(const CasePath<Value, Inner>& inner) const {
    return CasePath<Root, Inner>(
        [outer = *this, inner](const Root& root) -> std::optional<Inner> {
          auto middle = outer.extract(root);
          if (!middle) return std::nullopt;
          return inner.extract(*middle);
        },
        [outer = *this, inner](Inner value) { return outer.embed(inner.embed(std::move(value))); });
  }

 private:
  Extract extract_;
  Embed embed_;
};

namespace detail {
template <class C>
struct CasePayload {
  using type = typename C::PayloadType;
};
template <class C>
  requires std::is_void_v<typename C::PayloadType>
struct CasePayload<C> {
  using type = Unit;
};
}  // namespace detail

// The payload type of a case: Unit for a case without one.
template <class C>
using PayloadOf = typename detail::CasePayload<C>::type;

// The extract and embed pair of the case `C` of an enumeration built on std::variant.
template <class Enum, class C>
CasePath<Enum, PayloadOf<C>> casePath() {
  using Payload = PayloadOf<C>;
  return CasePath<Enum, Payload>(
      [](const Enum& value) -> std::optional<Payload> {
        const auto* found = std::get_if<C>(&detail::asVariant(value));
        if (!found) return std::nullopt;
        if constexpr (std::is_void_v<typename C::PayloadType>) {
          return Unit{};
        } else {
          return found->value;
        }
      },
      [](Payload payload) -> Enum {
        if constexpr (std::is_void_v<typename C::PayloadType>) {
          return Enum(C{});
        } else {
          return Enum(C{std::move(payload)});
        }
      });
}

}  // namespace architecture
