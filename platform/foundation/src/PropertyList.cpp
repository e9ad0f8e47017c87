#include "platform/foundation/PropertyList.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "platform/device/Files.h"
#include "platform/foundation/Utf8.h"

namespace platform::foundation {
namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// Builds the result in place: moving a variant that holds a PlistNumber into the optional trips a
// false "may be used uninitialized" warning in g++ 12 at -O1 and above.
template <class T, class... Args>
std::optional<PlistValue> found(Args&&... args) {
  std::optional<PlistValue> out;
  out.emplace(std::in_place_type<T>, std::forward<Args>(args)...);
  return out;
}

// The parsed top level when it is a dictionary.
PlistPtr parseDictionary(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  plist_t parsed = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
  PlistPtr root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return nullptr;
  return root;
}

std::optional<PlistValue> valueOf(plist_t item) {
  switch (plist_get_node_type(item)) {
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(item, &length);
      // The parser hands string bytes through as the file holds them, so a damaged file can
      // carry bytes that are not UTF-8; every reader of these texts needs UTF-8.
      const std::string_view stored(text == nullptr ? "" : text, text == nullptr ? 0 : length);
      return found<std::string>(toValidUtf8(stored));
    }
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(item, &value);
      return found<PlistNumber>(PlistNumber{value != 0});
    }
    case PLIST_UINT: {
      // Integers are stored as 64 bits; the parser keeps negative ones in two's complement.
      std::uint64_t value = 0;
      plist_get_uint_val(item, &value);
      return found<PlistNumber>(PlistNumber{static_cast<std::int64_t>(value)});
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(item, &value);
      return found<PlistNumber>(PlistNumber{value});
    }
    default:
      return found<PlistOther>();
  }
}

}  // namespace

bool PlistNumber::boolValue() const {
  return std::visit([](auto number) { return number != decltype(number){}; }, value);
}

std::optional<PlistValue> plistValue(std::string_view bytes, std::string_view key) {
  const PlistPtr root = parseDictionary(bytes);
  if (!root) return std::nullopt;
  const std::string keyText(key);
  plist_t item = plist_dict_get_item(root.get(), keyText.c_str());
  if (item == nullptr) return std::nullopt;
  return valueOf(item);
}

std::optional<PlistDictionary> parsePlistDictionary(std::string_view bytes) {
  const PlistPtr root = parseDictionary(bytes);
  if (!root) return std::nullopt;
  PlistDictionary out;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(root.get(), &iter);
  if (iter == nullptr) return out;
  for (;;) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(root.get(), iter, &key, &item);
    if (key == nullptr) break;
    std::string keyText = toValidUtf8(key);
    std::free(key);
    if (item == nullptr) continue;
    if (auto value = valueOf(item)) out.insert_or_assign(std::move(keyText), std::move(*value));
  }
  std::free(iter);
  return out;
}

PlistDictionary readPlistDictionary(const std::filesystem::path& path) {
  const auto bytes = platform::device::readFile(path);
  if (!bytes) return {};
  return parsePlistDictionary(*bytes).value_or(PlistDictionary{});
}

}  // namespace platform::foundation
