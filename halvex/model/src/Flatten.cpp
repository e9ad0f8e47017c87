#include <string>

#include "halvex/model/LooseValue.h"

namespace halvex {
namespace {

std::string base64(const Data& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

bool allMaps(const LooseList& list) {
  for (const auto& element : list) {
    if (!element.is<LooseDictionary>()) return false;
  }
  return true;
}

// Writes every leaf of `map` into `output` under `prefix` joined with the entry's camel-case key.
// Later writes under the same key replace earlier ones.
void flattenHelper(const LooseDictionary& map, const std::string& prefix, LooseDictionary& output) {
  for (const auto& [entryKey, value] : map) {
    const std::string key = prefix.empty() ? camelCase(entryKey) : prefix + "." + camelCase(entryKey);
    if (const auto* nested = value.getIf<LooseDictionary>()) {
      flattenHelper(*nested, key, output);
    } else if (const auto* list = value.getIf<LooseList>()) {
      const bool walk = allMaps(*list);
      for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string elementKey = key + "." + std::to_string(i);
        if (walk) {
          flattenHelper(*(*list)[i].getIf<LooseDictionary>(), elementKey, output);
        } else {
          output.insert_or_assign(elementKey, (*list)[i]);
        }
      }
    } else if (const auto* bytes = value.getIf<Data>()) {
      output.insert_or_assign(key, LooseValue(base64(*bytes)));
    } else {
      output.insert_or_assign(key, value);
    }
  }
}

}  // namespace

LooseDictionary flatten(const LooseDictionary& dictionary) {
  LooseDictionary output;
  flattenHelper(dictionary, "", output);
  return output;
}

}  // namespace halvex
