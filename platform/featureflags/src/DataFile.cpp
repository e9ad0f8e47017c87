// Parsing, checking and evaluating the data file.
#include <openssl/evp.h>

#include <cmath>
#include <memory>

#include "platform/featureflags/FeatureFlags.h"

namespace platform::featureflags {
namespace {

// Depth 64 itself passes; parse refuses from 65 on.
constexpr int kMaxDepth = 64;

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error{Error::Kind::invalidDataFile, "Invalid data file: " + std::move(message)});
}

// The deepest nesting of arrays and objects in JSON text, counted without parsing, so that a deep
// document is refused before anything recurses over it.
int nestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  // Brackets inside a string are text, not nesting: {"a":"[["} has depth 1.
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // An escaped character cannot end the string. In "\\" the second backslash clears the flag,
      // so the quote after it closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Null, arrays and objects fail this test, so an audience cannot list them.
bool isScalar(const nlohmann::json& value) { return value.is_string() || value.is_boolean() || value.is_number(); }

std::expected<Feature, Error> parseFeature(const std::string& key, const nlohmann::json& entry) {
  if (!entry.is_object()) return invalid("feature \"" + key + "\" is not an object");
  Feature feature;
  const auto enabled = entry.find("enabled");
  if (enabled == entry.end() || !enabled->is_boolean()) return invalid("feature \"" + key + "\" has no Boolean \"enabled\"");
  feature.enabled = enabled->get<bool>();

  const auto rollout = entry.find("rolloutPercent");
  if (rollout == entry.end() || !rollout->is_number()) return invalid("feature \"" + key + "\" has no numeric \"rolloutPercent\"");
  const double percent = rollout->get<double>();
  // The negated form also refuses a NaN, for which both comparisons are false. What passes scales
  // to 0 to 10000, so the cast below cannot overflow.
  if (!(percent >= 0.0 && percent <= 100.0)) return invalid("feature \"" + key + "\" has \"rolloutPercent\" outside 0 to 100");
  // Rounds instead of truncating because decimal fractions are inexact in binary: 0.29 × 100 comes
  // out just under 29 and would be cut to 28.
  feature.rolloutBasisPoints = static_cast<std::uint32_t>(std::llround(percent * 100.0));

  if (const auto audience = entry.find("audience"); audience != entry.end()) {
    if (!audience->is_object()) return invalid("feature \"" + key + "\" has an \"audience\" that is not an object");
    for (const auto& [attribute, values] : audience->items()) {
      // An empty list would match no user at all, so it is refused here; leaving out "audience" is
      // the way to reach everyone.
      if (!values.is_array() || values.empty()) {
        return invalid("feature \"" + key + "\" audience \"" + attribute + "\" is not a non-empty array");
      }
      std::vector<nlohmann::json> accepted;
      for (const auto& value : values) {
        if (!isScalar(value)) return invalid("feature \"" + key + "\" audience \"" + attribute + "\" holds a non-scalar value");
        accepted.push_back(value);
      }
      feature.audience.emplace(attribute, std::move(accepted));
    }
  }

  if (const auto variables = entry.find("variables"); variables != entry.end()) {
    if (!variables->is_object()) return invalid("feature \"" + key + "\" has \"variables\" that are not an object");
    // The parser has already checked the UTF-8, so dump has no ill-formed text to throw on.
    // Members come out in key order, not in the file's order.
    feature.variablesText = variables->dump();
  }
  return feature;
}

}  // namespace

// The size limit bounds the depth scan, and both run before the parser builds anything. The first
// defect found ends the call, so a caller gets a complete file or an error, never a partial
// result. Members with other names are ignored.
std::expected<DataFile, Error> DataFile::parse(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) return invalid("larger than 1 MiB");
  if (nestingDepth(bytes) > kMaxDepth) return invalid("nested too deeply");
  // Without exceptions: malformed JSON and ill-formed UTF-8 come back as a discarded value.
  const auto document = nlohmann::json::parse(bytes, nullptr, false);
  if (document.is_discarded()) return invalid("not well-formed UTF-8 JSON");
  if (!document.is_object()) return invalid("not a JSON object");

  const auto version = document.find("version");
  if (version == document.end() || !version->is_number_integer()) return invalid("no integer \"version\"");
  if (version->get<std::int64_t>() != kFormatVersion) return invalid("unsupported version " + version->dump());

  DataFile file;
  const auto revision = document.find("revision");
  // A float such as 42.0 is refused. An integer above the signed 64-bit range, such as
  // 9223372036854775808, turns negative in the conversion and is refused by the same test.
  if (revision == document.end() || !revision->is_number_integer() || revision->get<std::int64_t>() < 0) {
    return invalid("no non-negative integer \"revision\"");
  }
  file.revision = revision->get<std::int64_t>();

  const auto events = document.find("events");
  if (events == document.end() || !events->is_array()) return invalid("no \"events\" array");
  for (const auto& event : *events) {
    if (!event.is_string()) return invalid("an event key is not a text");
    file.events.push_back(event.get<std::string>());
  }

  const auto features = document.find("features");
  if (features == document.end() || !features->is_object()) return invalid("no \"features\" object");
  for (const auto& [key, entry] : features->items()) {
    auto feature = parseFeature(key, entry);
    // One bad feature refuses the whole file, so the features beside it are not applied either.
    if (!feature) return std::unexpected(feature.error());
    file.features.emplace(key, std::move(*feature));
  }
  return file;
}

std::uint32_t bucket(std::string_view featureKey, std::string_view user) {
  std::string input;
  input.reserve(featureKey.size() + 1 + user.size());
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  input.append(featureKey).push_back('\x1F');
  input.append(user);
  // The algorithm is fetched once: an implicit fetch on every digest costs more than the hash.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // One digest context per thread, reused: allocating one per call doubles the cost.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int length = 0;
  // Initialising again resets the reused context, so nothing of the thread's previous digest
  // enters this one.
  EVP_DigestInit_ex2(context.get(), sha256, nullptr);
  EVP_DigestUpdate(context.get(), input.data(), input.size());
  EVP_DigestFinal_ex(context.get(), digest, &length);
  const std::uint32_t first = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                              (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  // Digest bytes 00 01 00 00 give 65536 and so bucket 5536. Changing the separator, the byte order
  // or the modulus would move users to other buckets.
  return first % 10000;
}

// Attributes combine with "and", the values of one attribute with "or". An empty audience skips
// the loop and matches.
bool audienceMatches(const Feature& feature, const Attributes& attributes) {
  for (const auto& [attribute, accepted] : feature.audience) {
    const auto found = attributes.find(attribute);
    if (found == attributes.end()) return false;
    bool matched = false;
    for (const auto& value : accepted) {
      // JSON equality respects types: the text "true" does not equal the Boolean true, while the
      // numbers 1 and 1.0 are equal.
      if (value == found->second) {
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

bool DataFile::isEnabled(const Feature& feature, std::string_view featureKey, std::string_view user,
                         const Attributes& attributes) const {
  if (!feature.enabled || !audienceMatches(feature, attributes)) return false;
  // Buckets run from 0 to 9999, so this test and the next give the same answer as the comparison
  // below and save the hash.
  if (feature.rolloutBasisPoints >= 10000) return true;
  if (feature.rolloutBasisPoints == 0) return false;
  // 2550 basis points turn the feature on for buckets 0 to 2549. Raising the percentage therefore
  // adds users without dropping those who already had the feature.
  return bucket(featureKey, user) < feature.rolloutBasisPoints;
}

std::vector<std::string> DataFile::enabledFeatures(std::string_view user, const Attributes& attributes) const {
  std::vector<std::string> keys;
  for (const auto& [key, feature] : features) {
    if (isEnabled(feature, key, user, attributes)) keys.push_back(key);
  }
  return keys;
}

}  // namespace platform::featureflags
