// The programs' outside input, one reader per first byte:
//   0: the command line (the rest, split at NUL bytes, as the process arguments)
//   1: the Info dictionary reader (the rest as a property list)
//   2: the user-defaults file (the rest as the file's contents)
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Utf8.h"
#include "shared/CommandLine.h"

namespace {

void commandLine(std::string_view bytes) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    arguments.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  const auto parsed = shared::CommandLineArgument::parse(arguments);
  if (parsed && parsed->urlPayload()) {
    // The URL text is one of the arguments, taken whole.
    const std::string& url = std::get<0>(*parsed->urlPayload());
    if (std::find(arguments.begin(), arguments.end(), url) == arguments.end()) __builtin_trap();
  }
}

void infoDictionary(std::string_view bytes) {
  const auto dictionary = platform::foundation::parsePlistDictionary(bytes);
  if (!dictionary) return;
  for (const auto& [key, value] : *dictionary) {
    if (!platform::foundation::isValidUtf8(key)) __builtin_trap();
    if (const auto* text = std::get_if<std::string>(&value); text && !platform::foundation::isValidUtf8(*text)) {
      __builtin_trap();
    }
  }
}

// A scratch folder for the run, removed when the fuzzer ends.
struct Scratch {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("shared_input_fuzz_" + std::to_string(::getpid()));
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

void defaultsFile(std::string_view bytes) {
  static const Scratch scratch;
  std::filesystem::remove_all(scratch.folder);
  std::filesystem::create_directories(scratch.folder);
  const auto file = scratch.folder / "defaults.json";
  std::ofstream(file, std::ios::binary) << bytes;
  platform::foundation::UserDefaults defaults(file);
  for (const char* key : {"appInstanceId", "userFeedbackName", "", "a"}) {
    if (const auto value = defaults.string(key); value && !platform::foundation::isValidUtf8(*value)) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      commandLine(bytes);
      break;
    case 1:
      infoDictionary(bytes);
      break;
    default:
      defaultsFile(bytes);
      break;
  }
  return 0;
}
