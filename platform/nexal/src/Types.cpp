// Value types of the credential core: their JSON forms and the structured error text.
#include <nlohmann/json.hpp>

#include "platform/nexal/Nexal.h"

namespace platform::nexal {

namespace {

using nlohmann::json;

std::expected<json, BridgeError> parseJson(std::string_view text) {
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(BridgeError::decodeError("the text is not valid JSON"));
  return value;
}

BridgeError missingKey(std::string_view type, std::string_view key) {
  return BridgeError::decodeError(std::string(type) + ": key \"" + std::string(key) +
                                  "\" is missing or has the wrong type");
}

const json* stringAt(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

BridgeError BridgeError::structured(std::string_view domain, std::string_view name, std::string_view message) {
  // Keys in this order: Domain, Name, Msg.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["Domain"] = std::string(domain);
  object["Name"] = std::string(name);
  object["Msg"] = std::string(message);
  // Compact, with every non-ASCII character escaped: one line whatever the message holds.
  // Invalid UTF-8 is replaced rather than thrown on.
  return coreError("-->(" + object.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + ")<--");
}

std::expected<Profile, BridgeError> Profile::fromJson(const json& value) {
  if (!value.is_object()) return std::unexpected(BridgeError::decodeError("Profile: not a JSON object"));
  Profile profile;
  struct Field {
    const char* key;
    std::string Profile::*member;
  };
  for (const Field& field : {Field{"handle", &Profile::handle}, Field{"name", &Profile::name},
                             Field{"logoURL", &Profile::logoURL}, Field{"created", &Profile::created},
                             Field{"rootFingerprint", &Profile::rootFingerprint}}) {
    const json* text = stringAt(value, field.key);
    if (text == nullptr) return std::unexpected(missingKey("Profile", field.key));
    profile.*field.member = text->get<std::string>();
  }
  if (auto it = value.find("loginURI"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(missingKey("Profile", "loginURI"));
    profile.loginURI = it->get<std::string>();
  }
  auto chain = value.find("chain");
  if (chain == value.end() || !chain->is_array()) return std::unexpected(missingKey("Profile", "chain"));
  for (const json& entry : *chain) {
    if (!entry.is_string()) return std::unexpected(missingKey("Profile", "chain"));
    profile.chain.push_back(entry.get<std::string>());
  }
  return profile;
}

std::expected<Profile, BridgeError> Profile::decode(std::string_view jsonText) {
  auto parsed = parseJson(jsonText);
  if (!parsed) return std::unexpected(parsed.error());
  return fromJson(*parsed);
}

json Profile::toJson() const {
  json value = {{"handle", handle},   {"name", name},
                {"logoURL", logoURL}, {"created", created},
                {"rootFingerprint", rootFingerprint}};
  if (loginURI) value["loginURI"] = *loginURI;
  value["chain"] = chain;
  return value;
}

std::expected<CheckRetireResponse, BridgeError> CheckRetireResponse::decode(std::string_view jsonText) {
  auto parsed = parseJson(jsonText);
  if (!parsed) return std::unexpected(parsed.error());
  const json& value = *parsed;
  if (!value.is_object()) return std::unexpected(BridgeError::decodeError("CheckRetireResponse: not a JSON object"));
  CheckRetireResponse response;
  auto version = value.find("version");
  if (version == value.end() || !version->is_number_integer())
    return std::unexpected(missingKey("CheckRetireResponse", "version"));
  response.version = version->get<std::int64_t>();
  if (version->is_number_unsigned() && version->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(missingKey("CheckRetireResponse", "version"));
  auto retired = value.find("isRetired");
  if (retired == value.end() || !retired->is_boolean())
    return std::unexpected(missingKey("CheckRetireResponse", "isRetired"));
  response.isRetired = retired->get<bool>();
  const json* reason = stringAt(value, "reason");
  if (reason == nullptr) return std::unexpected(missingKey("CheckRetireResponse", "reason"));
  response.reason = reason->get<std::string>();
  const json* info = stringAt(value, "infoURL");
  if (info == nullptr) return std::unexpected(missingKey("CheckRetireResponse", "infoURL"));
  response.infoURL = info->get<std::string>();
  return response;
}

}  // namespace platform::nexal
