/*
 * Small aggregates that carry two or three values as one, with equality, text and a type name.
 * Equality is memberwise, so each element type needs its own operator==. Describing one needs a
 * text for each element type too.
 */
#pragma once

#include <string>

#include "architecture/DisplayName.h"
#include "architecture/ValueText.h"

namespace architecture {

// Two values observed together, compared field by field in order.
template <class A, class B>
struct Tuple2 {
  A one;
  B two;

  friend bool operator==(const Tuple2&, const Tuple2&) = default;

  // The temporary record writer closes the parenthesis when the statement ends: 1 and x print as
  // Tuple2(one: 1, two: "x").
  void describe(TextWriter& out) const { out.record("Tuple2").field("one", one).field("two", two); }
};

template <class A, class B, class C>
struct Tuple3 {
  A one;
  B two;
  C three;

  friend bool operator==(const Tuple3&, const Tuple3&) = default;

  void describe(TextWriter& out) const {
    out.record("Tuple3").field("one", one).field("two", two).field("three", three);
  }
};

template <class A, class B>
struct DisplayName<Tuple2<A, B>> {
  static std::string name() { return detail::genericName<A, B>("Tuple2"); }
};
template <class A, class B, class C>
struct DisplayName<Tuple3<A, B, C>> {
  static std::string name() { return detail::genericName<A, B, C>("Tuple3"); }
};

}  // namespace architecture
