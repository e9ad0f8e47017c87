#include <dlfcn.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>
#include <type_traits>

#include "EnclavePrivate.h"

namespace enclave {
namespace {

namespace sec = platform::security;

std::string key(std::string_view constant) { return std::string(constant); }

std::expected<Bytes, EnclaveError> serialBytes(std::string_view serial) {
  auto bytes = fromHex(Enclave::massageSerialNumber(serial));
  if (!bytes) return std::unexpected(EnclaveError::description("could not parse the hex serial number"));
  return std::move(*bytes);
}

// The ordinary text form of an attribute value.
std::string textOf(const sec::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const auto* bytes = std::get_if<Bytes>(&value)) return std::string(bytes->begin(), bytes->end());
  return {};
}

// Attribute dictionaries of every item of a class: nothing when there is none.
std::expected<std::optional<std::vector<sec::Dictionary>>, EnclaveError> allAttributes(std::string_view itemClass) {
  const sec::Dictionary query{{key(sec::kSecClass), std::string(itemClass)},
                              {key(sec::kSecReturnAttributes), true},
                              {key(sec::kSecMatchLimit), key(sec::kSecMatchLimitAll)}};
  std::vector<sec::ItemResult> found;
  const sec::OSStatus status = sec::SecItemCopyMatching(query, &found);
  if (status == sec::errSecItemNotFound) return std::nullopt;
  if (auto ok = detail::hardSuccess(status); !ok) return std::unexpected(ok.error());
  if (found.empty()) return std::unexpected(EnclaveError::description("the keychain returned no items"));
  std::vector<sec::Dictionary> attributes;
  for (auto& item : found) {
    if (!item.attributes) return std::unexpected(EnclaveError::description("the keychain returned no attributes"));
    attributes.push_back(std::move(*item.attributes));
  }
  return attributes;
}

// ICU's common library, loaded when a serial text is first measured rather than when a program
// that links this library starts: most never measure one, and loading it (with its data) costs
// every start. Its entry points carry its version in their names, as its headers spell them.
#define ENCLAVE_TEXT(x) #x
#define ENCLAVE_NAME(x) ENCLAVE_TEXT(x)
struct Icu {
  decltype(&utext_openUTF8) openText = nullptr;
  decltype(&utext_close) closeText = nullptr;
  decltype(&ubrk_open) openBreaks = nullptr;
  decltype(&ubrk_setUText) setText = nullptr;
  decltype(&ubrk_next) next = nullptr;
  decltype(&ubrk_close) closeBreaks = nullptr;
  bool complete() const { return openText && closeText && openBreaks && setText && next && closeBreaks; }
};

const Icu& icu() {
  static const Icu loaded = [] {
    Icu out;
    void* library = ::dlopen("libicuuc.so." ENCLAVE_NAME(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return out;
    auto find = [library](auto& entry, const char* name) {
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(library, name));
    };
    find(out.openText, ENCLAVE_NAME(utext_openUTF8));
    find(out.closeText, ENCLAVE_NAME(utext_close));
    find(out.openBreaks, ENCLAVE_NAME(ubrk_open));
    find(out.setText, ENCLAVE_NAME(ubrk_setUText));
    find(out.next, ENCLAVE_NAME(ubrk_next));
    find(out.closeBreaks, ENCLAVE_NAME(ubrk_close));
    return out;
  }();
  return loaded;
}
#undef ENCLAVE_NAME
#undef ENCLAVE_TEXT

struct BreakIteratorClose {
  void operator()(UBreakIterator* iterator) const { icu().closeBreaks(iterator); }
};
struct TextClose {
  void operator()(UText* text) const { icu().closeText(text); }
};

// The number of user-perceived characters (extended grapheme clusters) in UTF-8 text: a letter
// with a combining accent is one character, and so is a line end "\r\n". Bytes that are not
// UTF-8 count as one replacement character each.
std::size_t characterCount(std::string_view text) {
  if (text.empty()) return 0;
  const Icu& rules = icu();
  UErrorCode status = rules.complete() ? U_ZERO_ERROR : U_MISSING_RESOURCE_ERROR;
  std::unique_ptr<UText, TextClose> utext;
  std::unique_ptr<UBreakIterator, BreakIteratorClose> breaks;
  if (U_SUCCESS(status)) {
    utext.reset(rules.openText(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    breaks.reset(rules.openBreaks(UBRK_CHARACTER, "", nullptr, 0, &status));
  }
  if (U_SUCCESS(status)) rules.setText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) {
    // Without the break rules, count code points: the closest answer there is.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
  }
  std::size_t count = 0;
  while (rules.next(breaks.get()) != UBRK_DONE) ++count;
  return count;
}

}  // namespace

std::expected<void, EnclaveError> Enclave::putCert(ByteView der) {
  auto certificate = sec::SecCertificateCreateWithData(der);
  if (!certificate) return std::unexpected(EnclaveError::description("parsing certificate"));
  return detail::duplicateSuccess(
      sec::SecItemAdd({{key(sec::kSecClass), key(sec::kSecClassCertificate)}, {key(sec::kSecValueRef), *certificate}}));
}

std::expected<Bytes, EnclaveError> Enclave::getCert(std::string_view serial) {
  auto bytes = serialBytes(serial);
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<sec::ItemResult> found;
  const sec::OSStatus status = sec::SecItemCopyMatching({{key(sec::kSecClass), key(sec::kSecClassCertificate)},
                                                         {key(sec::kSecAttrSerialNumber), std::move(*bytes)},
                                                         {key(sec::kSecReturnData), true}},
                                                        &found);
  if (auto ok = detail::hardSuccess(status); !ok) return std::unexpected(ok.error());
  if (found.empty() || !found.front().data)
    return std::unexpected(EnclaveError::description("the keychain returned no certificate data"));
  return std::move(*found.front().data);
}

std::expected<void, EnclaveError> Enclave::deleteCert(std::string_view serial) {
  auto bytes = serialBytes(serial);
  if (!bytes) return std::unexpected(bytes.error());
  return detail::hardSuccess(sec::SecItemDelete(
      {{key(sec::kSecClass), key(sec::kSecClassCertificate)}, {key(sec::kSecAttrSerialNumber), std::move(*bytes)}}));
}

std::string Enclave::massageSerialNumber(std::string_view serial) {
  std::string_view digits = serial;
  // A leading run of two or more zeros goes; a single leading zero stays.
  if (digits.starts_with("00")) digits.remove_prefix(std::min(digits.size(), digits.find_first_not_of('0')));
  std::size_t zeros = 0;
  if (!digits.empty() && std::string_view("89abcdef").find(digits.front()) != std::string_view::npos) ++zeros;
  // The length that must come out even is counted in user-perceived characters, not UTF-8
  // bytes or code points: "é7f" is three characters long and gets its leading zero like any
  // odd-length text, while "7e" followed by a combining acute accent is two and stays as it is.
  if ((characterCount(digits) + zeros) % 2) ++zeros;
  std::string text(zeros, '0');
  text.append(digits);
  return text;
}

std::expected<Bytes, EnclaveError> Enclave::takeInventory() {
  Inv inventory;
  auto keys = allAttributes(sec::kSecClassKey);
  if (!keys) return std::unexpected(keys.error());
  if (*keys) {
    inventory.Keys.emplace();
    for (const auto& attributes : **keys) {
      const sec::Value* label = attributes.find(sec::kSecAttrLabel);
      std::string entry = "<";
      entry.append(label ? textOf(*label) : "key").append(">");
      inventory.Keys->push_back(std::move(entry));
    }
  }
  auto certs = allAttributes(sec::kSecClassCertificate);
  if (!certs) return std::unexpected(certs.error());
  if (*certs) {
    inventory.Certs.emplace();
    for (const auto& attributes : **certs) {
      const sec::Value* label = attributes.find(sec::kSecAttrLabel);
      const auto* serial = attributes.get<Bytes>(sec::kSecAttrSerialNumber);
      std::string entry = "<";
      entry.append(label ? textOf(*label) : "unlabeled_cert").append(" ").append(serial ? toHex(*serial) : "?").append(">");
      inventory.Certs->push_back(std::move(entry));
    }
  }
  auto json = inventory.encode();
  if (!json) return std::unexpected(EnclaveError::description("failure to encode json in takeInventory"));
  return Bytes(json->begin(), json->end());
}

}  // namespace enclave
