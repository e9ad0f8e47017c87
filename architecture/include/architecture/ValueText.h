#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "architecture/detail/Traits.h"

namespace architecture {

// The text of a value, as effect labels and action logs print it:
// - a text prints its characters, bare at the top level and in double quotes (escaped) inside a
//   payload, a collection or a record;
// - an enumeration prints its case name, then its payload in parentheses when it has one;
// - an absent optional prints "nil", a present one its content;
// - lists print as [a, b], tuples as (a, b), records as Name(field: value, ...).
//
// Two renderings exist. `full` is what effect labels carry: labels decide effect equality, so
// nothing is left out. `log` is what the action log writes: a payload type that holds a secret
// (a code, clipboard text, a URL with a query) prints itself redacted there.
enum class Rendering { full, log };

class TextWriter;

// Register how a type prints: specialise ValueText<T> with
//   static void write(TextWriter& out, const T& value);
// or give the type a member `void describe(TextWriter& out) const`. Enumerations built from
// std::variant of cases (see Enum.h) print by themselves.
template <class T>
struct ValueText;

template <class T>
void writeValue(TextWriter& out, const T& value);

// Writes a record as Name(field: value, ...); the closing parenthesis comes with `end` or with
// the writer's destruction.
class RecordWriter {
 public:
  RecordWriter(TextWriter& out, std::string_view name);
  ~RecordWriter() { end(); }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  template <class T>
  RecordWriter& field(std::string_view label, const T& value);
  void end();

 private:
  TextWriter* out_;
  bool first_ = true;
  bool open_ = true;
};

class TextWriter {
 public:
  explicit TextWriter(Rendering rendering = Rendering::full) : rendering_(rendering) {}

  Rendering rendering() const { return rendering_; }
  bool forLog() const { return rendering_ == Rendering::log; }
  // Inside a payload, a collection or a record, where texts are quoted.
  bool nested() const { return depth_ > 0; }

  // Appends characters as they are.
  TextWriter& raw(std::string_view text) {
    out_.append(text);
    return *this;
  }
  // Appends a text value: bare at the top level, quoted and escaped when nested.
  TextWriter& string(std::string_view text);

  // Writes a value one level deeper (inside a payload, collection or record).
  template <class T>
  TextWriter& value(const T& v) {
    ++depth_;
    writeValue(*this, v);
    --depth_;
    return *this;
  }

  RecordWriter record(std::string_view name) { return RecordWriter(*this, name); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  Rendering rendering_;
  int depth_ = 0;
};

inline RecordWriter::RecordWriter(TextWriter& out, std::string_view name) : out_(&out) {
  out.raw(name).raw("(");
}

template <class T>
RecordWriter& RecordWriter::field(std::string_view label, const T& value) {
  if (!first_) out_->raw(", ");
  first_ = false;
  out_->raw(label).raw(": ").value(value);
  return *this;
}

inline void RecordWriter::end() {
  if (open_) out_->raw(")");
  open_ = false;
}

// A floating-point number in the shortest form that reads back as the same number, with at
// least one digit after the point: 1.0, 0.05, 1e-07.
std::string formatDouble(double value);
// The same for single precision: the shortest text that reads back as the same float (0.1, not
// the digits of its widened double).
std::string formatFloat(float value);

namespace detail {

template <class T>
concept HasValueText = requires(TextWriter& out, const T& v) { ValueText<T>::write(out, v); };

template <class T>
concept HasDescribeMember = requires(TextWriter& out, const T& v) { v.describe(out); };

template <class T>
concept EnumCase = requires { T::caseName; };

template <class T>
concept CaseWithPayload = EnumCase<T> && requires(const T& c) { c.value; };

// A tuple of one or more values: the associated values of a case with several.
template <class T>
struct IsNonEmptyTuple : std::false_type {};
template <class T, class... Ts>
struct IsNonEmptyTuple<std::tuple<T, Ts...>> : std::true_type {};

template <class Payload>
void writePayload(TextWriter& out, const Payload& payload) {
  if constexpr (IsNonEmptyTuple<Payload>::value) {
    // Several associated values: listed in the case's own parentheses.
    std::apply(
        [&](const auto&... items) {
          bool first = true;
          ((out.raw(first ? "" : ", "), out.value(items), first = false), ...);
        },
        payload);
  } else {
    out.value(payload);
  }
}

template <class T>
void writeEnumeration(TextWriter& out, const T& value) {
  std::visit(
      [&](const auto& alternative) {
        using Alternative = std::remove_cvref_t<decltype(alternative)>;
        static_assert(EnumCase<Alternative>,
                      "An enumeration prints its case names: build it from "
                      "architecture::Case<\"name\", Payload> alternatives, or register "
                      "architecture::ValueText for it.");
        out.raw(Alternative::caseName);
        if constexpr (CaseWithPayload<Alternative>) {
          out.raw("(");
          writePayload(out, alternative.value);
          out.raw(")");
        }
      },
      asVariant(value));
}

}  // namespace detail

template <class T>
void writeValue(TextWriter& out, const T& value) {
  if constexpr (detail::HasValueText<T>) {
    ValueText<T>::write(out, value);
  } else if constexpr (detail::HasDescribeMember<T>) {
    value.describe(out);
  } else if constexpr (detail::VariantBased<T>) {
    detail::writeEnumeration(out, value);
  } else {
    static_assert(detail::HasValueText<T>,
                  "This type has no text. Specialise architecture::ValueText<Type> with "
                  "static void write(TextWriter&, const Type&), or give it a member "
                  "void describe(architecture::TextWriter&) const.");
  }
}

// The full text of a value, as effect labels carry it.
template <class T>
std::string describe(const T& value) {
  TextWriter out(Rendering::full);
  writeValue(out, value);
  return out.take();
}

// The text of a value for a log line: secrets redacted by the types that hold them.
template <class T>
std::string describeForLog(const T& value) {
  TextWriter out(Rendering::log);
  writeValue(out, value);
  return out.take();
}

// ---- Texts of the standard types ----

template <>
struct ValueText<std::string> {
  static void write(TextWriter& out, const std::string& v) { out.string(v); }
};
template <>
struct ValueText<std::string_view> {
  static void write(TextWriter& out, std::string_view v) { out.string(v); }
};
template <>
struct ValueText<const char*> {
  static void write(TextWriter& out, const char* v) { out.string(v); }
};
template <std::size_t N>
struct ValueText<char[N]> {
  static void write(TextWriter& out, const char (&v)[N]) { out.string(std::string_view(v)); }
};
template <>
struct ValueText<bool> {
  static void write(TextWriter& out, bool v) { out.raw(v ? "true" : "false"); }
};
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct ValueText<T> {
  static void write(TextWriter& out, T v) { out.raw(std::to_string(v)); }
};
template <class T>
  requires std::is_floating_point_v<T>
struct ValueText<T> {
  static void write(TextWriter& out, T v) {
    if constexpr (std::is_same_v<T, float>) {
      out.raw(formatFloat(v));
    } else {
      out.raw(formatDouble(static_cast<double>(v)));
    }
  }
};
template <class T>
struct ValueText<std::optional<T>> {
  static void write(TextWriter& out, const std::optional<T>& v) {
    if (v) {
      writeValue(out, *v);
    } else {
      out.raw("nil");
    }
  }
};
template <class T>
struct ValueText<std::vector<T>> {
  static void write(TextWriter& out, const std::vector<T>& v) {
    out.raw("[");
    for (std::size_t i = 0; i < v.size(); ++i) out.raw(i ? ", " : "").value(v[i]);
    out.raw("]");
  }
};
template <class T>
struct ValueText<std::set<T>> {
  static void write(TextWriter& out, const std::set<T>& v) {
    out.raw("[");
    bool first = true;
    for (const auto& item : v) {
      out.raw(first ? "" : ", ").value(item);
      first = false;
    }
    out.raw("]");
  }
};
template <class K, class V>
struct ValueText<std::map<K, V>> {
  static void write(TextWriter& out, const std::map<K, V>& v) {
    if (v.empty()) {
      out.raw("[:]");
      return;
    }
    out.raw("[");
    bool first = true;
    for (const auto& [key, item] : v) {
      out.raw(first ? "" : ", ").value(key).raw(": ").value(item);
      first = false;
    }
    out.raw("]");
  }
};
template <class... Ts>
struct ValueText<std::tuple<Ts...>> {
  static void write(TextWriter& out, const std::tuple<Ts...>& v) {
    out.raw("(");
    std::apply(
        [&](const auto&... items) {
          bool first = true;
          ((out.raw(first ? "" : ", "), out.value(items), first = false), ...);
        },
        v);
    out.raw(")");
  }
};
template <class A, class B>
struct ValueText<std::pair<A, B>> {
  static void write(TextWriter& out, const std::pair<A, B>& v) {
    out.raw("(").value(v.first).raw(", ").value(v.second).raw(")");
  }
};
template <class T, class E>
struct ValueText<std::expected<T, E>> {
  static void write(TextWriter& out, const std::expected<T, E>& v) {
    if (v) {
      out.raw("success(");
      if constexpr (std::is_void_v<T>) {
        out.raw("()");
      } else {
        out.value(*v);
      }
    } else {
      out.raw("failure(").value(v.error());
    }
    out.raw(")");
  }
};

}  // namespace architecture
