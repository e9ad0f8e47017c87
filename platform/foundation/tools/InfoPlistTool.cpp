// Writes a program's Contents/Info.plist at build time: the channel's configuration, with an
// optional overrides file on top, checked for every required key.
//
//   corvane-info-plist --out <Info.plist> --config <channel.plist> [--overrides <plist>]
//                      [--require KEY]...
//
// Fails (status 1, the reason on standard error) when a file cannot be read or is not a
// property-list dictionary, when a required key is missing, or when any value is not a string.
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device/Files.h"
#include "platform/foundation/PropertyList.h"

namespace {

namespace foundation = platform::foundation;

int fail(const std::string& message) {
  std::fprintf(stderr, "corvane-info-plist: %s\n", message.c_str());
  return 1;
}

struct Options {
  std::string out, config, overrides;
  std::vector<std::string> required;
};

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--out") {
      options.out = value;
    } else if (flag == "--config") {
      options.config = value;
    } else if (flag == "--overrides") {
      options.overrides = value;
    } else if (flag == "--require") {
      options.required.push_back(value);
    } else {
      return false;
    }
  }
  return !options.out.empty() && !options.config.empty();
}

// Reads `path` into `into`, each key replacing an earlier one. An error text, empty on success.
std::string merge(const std::string& path, std::map<std::string, foundation::PlistValue>& into) {
  const auto bytes = platform::device::readFile(path);
  if (!bytes) return bytes.error().message;
  auto dictionary = foundation::parsePlistDictionary(*bytes);
  if (!dictionary) return "\"" + path + "\" is not a property-list dictionary";
  for (auto& [key, value] : *dictionary) into.insert_or_assign(key, std::move(value));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    return fail("usage: --out <Info.plist> --config <plist> [--overrides <plist>] [--require KEY]...");
  }
  std::map<std::string, foundation::PlistValue> values;
  if (auto error = merge(options.config, values); !error.empty()) return fail(error);
  if (!options.overrides.empty()) {
    if (auto error = merge(options.overrides, values); !error.empty()) return fail(error);
  }
  for (const std::string& key : options.required) {
    if (!values.contains(key)) return fail("missing key " + key + " (in " + options.config + ")");
  }
  for (const auto& [key, value] : values) {
    if (!std::holds_alternative<std::string>(value)) return fail("the value of " + key + " is not a string");
  }

  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : values) {
    plist_dict_set_item(dict, key.c_str(), plist_new_string(std::get<std::string>(value).c_str()));
  }
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  const std::string text(xml == nullptr ? "" : xml, length);
  plist_to_xml_free(xml);
  plist_free(dict);

  const std::filesystem::path out(options.out);
  std::error_code error;
  std::filesystem::create_directories(out.parent_path(), error);
  const std::filesystem::path temporary = out.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) return fail("couldn't write " + temporary.string());
  }
  std::filesystem::rename(temporary, out, error);
  if (error) return fail("couldn't write " + out.string() + ": " + error.message());
  return 0;
}
