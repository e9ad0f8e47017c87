#include "CamelCase.h"

#include <memory>
#include <string>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>

#include "halvex/model/LooseValue.h"

namespace halvex {
namespace detail {
namespace {

// The lower-camel-case language, written so that every character has exactly one way to match:
// a lower-case letter first, then lower-case letters, numbers and upper-case letters, where an
// upper-case letter is never followed by another. This accepts exactly the strings of the grouped
// form `^\p{Ll}+(\p{N}|[\p{Lu}\p{N}][\p{Ll}\p{N}]+)*\p{Lu}?$`, whose groups can split a run of
// number characters in exponentially many ways and make a backtracking matcher hang on a key such
// as "a" followed by thirty digits and a "!".
constexpr char16_t kPattern[] = u"^\\p{Ll}(?:[\\p{Ll}\\p{N}]|\\p{Lu}(?!\\p{Lu}))*$";

const icu::RegexPattern* pattern() {
  static const std::unique_ptr<icu::RegexPattern> compiled = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> p(
        icu::RegexPattern::compile(icu::UnicodeString(kPattern), 0, parseError, status));
    return U_SUCCESS(status) ? std::move(p) : nullptr;
  }();
  return compiled.get();
}

}  // namespace

bool isLowerCamelCase(const icu::UnicodeString& text) {
  const icu::RegexPattern* p = pattern();
  if (p == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(p->matcher(text, status));
  if (U_FAILURE(status)) return false;
  const bool matched = matcher->matches(status);
  return U_SUCCESS(status) && matched;
}

}  // namespace detail

namespace {

// Length in UTF-16 units of the first user-perceived character of `text`.
int32_t firstGraphemeLength(const icu::UnicodeString& text) {
  // Creating a break iterator loads rule data; each thread keeps its own, as iterators are not
  // safe to share.
  thread_local std::unique_ptr<icu::BreakIterator> characters = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  if (characters == nullptr) return text.moveIndex32(0, 1);
  characters->setText(text);
  const int32_t end = characters->following(0);
  return end == icu::BreakIterator::DONE ? text.length() : end;
}

// `text` with its first user-perceived character mapped to lower or upper case (root locale) and
// the rest unchanged.
icu::UnicodeString mapFirstCharacter(const icu::UnicodeString& text, bool upper) {
  const int32_t length = firstGraphemeLength(text);
  icu::UnicodeString first(text, 0, length);
  if (upper) {
    first.toUpper(icu::Locale::getRoot());
  } else {
    first.toLower(icu::Locale::getRoot());
  }
  return first.append(text, length, text.length() - length);
}

bool isLetterMarkOrNumber(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

std::string camelCase(std::string_view text) {
  if (text.empty()) return std::string();
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString candidate = mapFirstCharacter(source, /*upper=*/false);

  std::string out;
  if (detail::isLowerCamelCase(candidate)) return candidate.toUTF8String(out);

  // Split at everything that is not a letter, mark or number; lower-case every piece, then
  // capitalise every piece after the first. A piece that starts with a number keeps its letters in
  // lower case, since upper-casing a number character leaves it unchanged.
  icu::UnicodeString joined;
  icu::UnicodeString piece;
  bool first = true;
  const auto flush = [&] {
    if (piece.isEmpty()) return;
    piece.toLower(icu::Locale::getRoot());
    joined.append(first ? piece : mapFirstCharacter(piece, /*upper=*/true));
    first = false;
    piece.remove();
  };
  for (int32_t i = 0; i < candidate.length();) {
    const UChar32 c = candidate.char32At(i);
    if (isLetterMarkOrNumber(c)) {
      piece.append(c);
    } else {
      flush();
    }
    i += U16_LENGTH(c);
  }
  flush();
  return joined.toUTF8String(out);
}

}  // namespace halvex
