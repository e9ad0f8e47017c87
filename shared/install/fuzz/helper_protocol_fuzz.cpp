// The helper's message reader on arbitrary bytes: frames are taken off a buffer and parsed as
// requests (first byte even) or replies (odd). No crash; every accepted request survives a round
// trip through its encoding; no frame is ever longer than the limit; a refusal's message, which the
// helper logs, holds at most a bounded part of what was sent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/install/HelperProtocol.h"
#include "shared/install/LogText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool requests = (data[0] & 1) == 0;
  std::string_view buffer(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (true) {
    auto frame = shared::decodeFrame(buffer);
    if (!frame || !*frame) return 0;
    if ((*frame)->body.size() > shared::kHelperMessageLimit) std::abort();
    if (requests) {
      if (auto request = shared::parseRequest((*frame)->body)) {
        auto again = shared::parseRequest(shared::encodeRequest(*request));
        if (!again || *again != *request) std::abort();
      } else if (request.error().message.size() > shared::kLogTextLimit + 64) {
        std::abort();
      }
    } else {
      (void)shared::parseReply((*frame)->body);
    }
    buffer.remove_prefix((*frame)->consumed);
  }
}
