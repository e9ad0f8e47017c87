// The manifest parser on arbitrary text: no crash, and every accepted text is the one canonical
// form of what it parsed to. The first byte also picks the signature-line parser or the link check.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/codesign/CodeSign.h"
#include "platform/codesign/Manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 0 && data[0] == 's') {
    if (auto signature = platform::codesign::parseSignatureLine(text.substr(1))) {
      if (platform::codesign::signatureLine(*signature) != text.substr(1)) std::abort();
    }
    return 0;
  }
  auto manifest = platform::codesign::parseManifest(text);
  if (!manifest) return 0;
  if (platform::codesign::serializeManifest(*manifest) != text) std::abort();
  (void)platform::codesign::checkLinksStayInside(*manifest);
  return 0;
}
