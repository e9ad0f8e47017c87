/*
 * Encodes, compares, hashes and prints posture messages, and reads or replaces their unknown
 * fields. Equality, the hash and the byte form share one deterministic encoding, so two messages
 * of a type that compare equal also have the same bytes and the same hash. Operations that report
 * failure return an expected value with a HalvexError.
 */
#include <halvex/schema/Posture.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include <limits>

namespace halvex::schema {
namespace {

using google::protobuf::Message;

// The deterministic encoding, which equality and the hash compare. Empty when the message is too
// large to encode.
std::optional<std::string> CanonicalBytes(const Message& message) {
  // This call also stores the sizes of nested messages that SerializeWithCachedSizes relies on
  // below, so it must come first and the message must not change in between.
  const std::size_t size = message.ByteSizeLong();
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  std::string out(size, '\0');
  google::protobuf::io::ArrayOutputStream stream(out.data(), static_cast<int>(size));
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  message.SerializeWithCachedSizes(&coded);
  if (coded.HadError()) return std::nullopt;
  return out;
}

// "device.Halvex.OSVersion" -> "Qv_Halvex.OSVersion".
std::string SystemTypeName(const google::protobuf::Descriptor& descriptor) {
  const std::string& full = descriptor.full_name();
  const std::string& package = descriptor.file()->package();
  std::string_view local = full;
  if (!package.empty()) local.remove_prefix(package.size() + 1);
  return "Qv_" + std::string(local);
}

}  // namespace

bool Equal(const Message& a, const Message& b) {
  // Needed because messages of different types can have the same bytes: an empty one of any type
  // encodes to nothing.
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  if (&a == &b) return true;
  const auto left = CanonicalBytes(a);
  const auto right = CanonicalBytes(b);
  // Two messages too large to encode are not equal, whatever they hold. Such a message equals only
  // itself, through the address check above.
  return left && right && *left == *right;
}

std::size_t Hash(const Message& message) {
  const auto bytes = CanonicalBytes(message);
  // Mixing in the type keeps an empty message of one type apart from an empty one of another.
  const std::size_t type = std::hash<std::string>{}(message.GetDescriptor()->full_name());
  return std::hash<std::string_view>{}(bytes.value_or(std::string())) ^ (type * 0x9E3779B97F4A7C15ULL);
}

std::expected<std::string, HalvexError> ToBytes(const Message& message) {
  auto bytes = CanonicalBytes(message);
  if (!bytes) {
    return std::unexpected(HalvexError::description("The posture message is too large to encode"));
  }
  return std::move(*bytes);
}

std::expected<std::string, HalvexError> ToJsonText(const Message& message) {
  std::string out;
  const auto status = google::protobuf::util::MessageToJsonString(message, &out);
  if (!status.ok()) return std::unexpected(HalvexError::from(status.ToString()));
  return out;
}

std::expected<nlohmann::json, HalvexError> ToDictionary(const Message& message) {
  auto text = ToJsonText(message);
  if (!text) return std::unexpected(text.error());
  // With exceptions off, a parse error comes back as a discarded value, which is then turned into
  // an error result like the others.
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::unexpected(HalvexError::description("The posture JSON text could not be parsed"));
  }
  return value;
}

std::string DebugText(const Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetUseUtf8StringEscaping(true);
  std::string body;
  printer.PrintToString(message, &body);
  // For device.Halvex the heading is "Halvex.Qv_Halvex:", with the package name cut off and the
  // prefix put in its place.
  return "Halvex." + SystemTypeName(*message.GetDescriptor()) + ":\n" + body;
}

std::string UnknownFieldBytes(const Message& message) {
  std::string out;
  message.GetReflection()->GetUnknownFields(message).SerializeToString(&out);
  return out;
}

std::expected<void, HalvexError> SetUnknownFieldBytes(Message& message, std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(HalvexError::description("Unknown-field bytes are too large"));
  }
  // Parsing into a local set first leaves the message as it was when the bytes are malformed.
  google::protobuf::UnknownFieldSet parsed;
  if (!parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(HalvexError::description("Unknown-field bytes are not well-formed"));
  }
  google::protobuf::UnknownFieldSet* target = message.GetReflection()->MutableUnknownFields(&message);
  // The new fields replace the old ones, so empty input, which parses to an empty set, removes all
  // unknown fields.
  target->Clear();
  target->MergeFromAndDestroy(&parsed);
  return {};
}

}  // namespace halvex::schema
