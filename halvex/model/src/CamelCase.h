#pragma once

#include <unicode/unistr.h>

namespace halvex::detail {

// Whether `text` is already in lower camel case: one or more lower-case letters, then any number
// of groups that are a single number character or an upper-case letter or number followed by
// lower-case letters or numbers, then at most one upper-case letter at the very end.
bool isLowerCamelCase(const icu::UnicodeString& text);

}  // namespace halvex::detail
