#include <string>
#include <vector>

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

// One step of the walk: a map whose entries are being written, or a list of maps whose elements
// are being walked. Each keeps only the length of its key prefix; the key itself lives in one
// buffer that grows on the way down and is cut back on the way up, so deep nesting costs memory
// in proportion to its depth, not to the square of it.
struct Frame {
  const LooseDictionary* map = nullptr;  // null for a list frame
  LooseDictionary::const_iterator next{};
  const LooseList* list = nullptr;
  std::size_t index = 0;
  std::size_t prefixLength = 0;
};

Frame mapFrame(const LooseDictionary& map, std::size_t prefixLength) {
  return Frame{&map, map.begin(), nullptr, 0, prefixLength};
}

}  // namespace

// Writes every leaf under its dotted key; later writes under the same key replace earlier ones.
// The walk keeps its own stack on the heap: nesting has no depth limit.
LooseDictionary flatten(const LooseDictionary& dictionary) {
  LooseDictionary output;
  std::string key;
  std::vector<Frame> stack;
  stack.push_back(mapFrame(dictionary, 0));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    key.resize(frame.prefixLength);
    if (frame.list) {
      if (frame.index == frame.list->size()) {
        stack.pop_back();
        continue;
      }
      const std::size_t i = frame.index++;
      key.append(1, '.').append(std::to_string(i));
      stack.push_back(mapFrame(*(*frame.list)[i].getIf<LooseDictionary>(), key.size()));
      continue;
    }
    if (frame.next == frame.map->end()) {
      stack.pop_back();
      continue;
    }
    const auto& [entryKey, value] = *frame.next++;
    if (!key.empty()) key.append(1, '.');
    key.append(camelCase(entryKey));
    if (const auto* nested = value.getIf<LooseDictionary>()) {
      stack.push_back(mapFrame(*nested, key.size()));
    } else if (const auto* list = value.getIf<LooseList>()) {
      if (allMaps(*list)) {
        stack.push_back(Frame{nullptr, {}, list, 0, key.size()});
      } else {
        for (std::size_t i = 0; i < list->size(); ++i) {
          output.insert_or_assign(key + "." + std::to_string(i), (*list)[i]);
        }
      }
    } else if (const auto* bytes = value.getIf<Data>()) {
      output.insert_or_assign(key, LooseValue(base64(*bytes)));
    } else {
      output.insert_or_assign(key, value);
    }
  }
  return output;
}

}  // namespace halvex
