// Decodes arbitrary bytes as a posture message. Whatever decodes must re-encode, print as JSON and
// debug text, and come back equal from its own encoding.

#include <halvex/schema/Posture.h>

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Invalid UTF-8 in a string field is an expected decode failure; the runtime's log line for each
// one only slows the run down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Qv_Halvex posture;
  if (!posture.ParseFromArray(data, static_cast<int>(size))) return 0;

  const auto bytes = halvex::schema::ToBytes(posture);
  if (!bytes) std::abort();
  Qv_Halvex again;
  if (!again.ParseFromString(*bytes) || !(again == posture)) std::abort();
  if (halvex::schema::Hash(again) != halvex::schema::Hash(posture)) std::abort();

  (void)halvex::schema::ToJsonText(posture);
  (void)halvex::schema::DebugText(posture);
  (void)halvex::schema::UnknownFieldBytes(posture);
  return 0;
}
