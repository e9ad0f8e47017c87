#include <nlohmann/json.hpp>

#include "enclave/Enclave.h"

namespace enclave {

std::expected<std::string, EnclaveError> Inv::encode() const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (Keys) doc["Keys"] = *Keys;
  if (Certs) doc["Certs"] = *Certs;
  try {
    // Labels are the keychain's bytes; any that are not UTF-8 are written with U+FFFD.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(EnclaveError::description(error.what()));
  }
}

std::expected<Inv, EnclaveError> Inv::from(std::string_view json) {
  // The parser takes a NUL byte for the end of the text; JSON never holds one, so a text with a
  // NUL after the object (or anywhere) is not an inventory.
  if (json.find('\0') != std::string_view::npos) {
    return std::unexpected(EnclaveError::description("the inventory is not a JSON object"));
  }
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(EnclaveError::description("the inventory is not a JSON object"));
  Inv inventory;
  auto read = [&](const char* name, std::optional<std::vector<std::string>>& field) -> bool {
    const auto member = doc.find(name);
    if (member == doc.end() || member->is_null()) return true;
    if (!member->is_array()) return false;
    field.emplace();
    for (const auto& entry : *member) {
      if (!entry.is_string()) return false;
      field->push_back(entry.get<std::string>());
    }
    return true;
  };
  if (!read("Keys", inventory.Keys) || !read("Certs", inventory.Certs))
    return std::unexpected(EnclaveError::description("the inventory's \"Keys\" and \"Certs\" must be arrays of strings"));
  return inventory;
}

}  // namespace enclave
