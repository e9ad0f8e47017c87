// Encoding a filled posture document to JSON text, compact and pretty, beside the plain
// alternative: nlohmann's own dump of the same JSON tree, both already built and built by hand
// in the timed loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "halvex/model/Halvex_v2.h"

namespace {

using halvex::Halvex_v2;
using json = nlohmann::json;
using H = Halvex_v2;

// Both builders use these counts, so a change reaches the document and the handwritten tree
// together.
constexpr int kApplications = 150;
constexpr int kDisks = 4;
// 1614816000 is midnight UTC on 4 March 2021, and the remaining 18367 seconds are 5 h 6 min 7 s,
// which gives kWhenText. The two must change together, or the kSameText check aborts.
const halvex::Date kWhen{std::chrono::seconds(1614834367)};
const char* const kWhenText = "2021-03-04T05:06:07Z";

// The index makes entries differ: 3 gives com.example.app3, version 1.3, size 1048579 and signed
// false. metadataJSON must produce the same values for the same index.
H::Metadata metadataFor(int i) {
  return H::Metadata(kWhen, std::map<std::string, halvex::AnyJSON>{{"bundleIdentifier", "com.example.app" + std::to_string(i)},
                                                                    {"installLocation", "/Applications/App.app"},
                                                                    {"version", "1." + std::to_string(i)},
                                                                    {"size", 1048576 + i},
                                                                    {"signed", i % 2 == 0}});
}

// The order of members here does not matter, because nlohmann's default object sorts its keys. The
// document's encoder has to write sorted keys too for the texts to match.
json metadataJSON(int i) {
  return {{"lastUpdated", kWhenText},
          {"properties",
           {{"bundleIdentifier", "com.example.app" + std::to_string(i)},
            {"installLocation", "/Applications/App.app"},
            {"version", "1." + std::to_string(i)},
            {"size", 1048576 + i},
            {"signed", i % 2 == 0}}}};
}

// Starts from the defaults and fills in most of the document. What is left alone, such as the
// platform, the biometrics and the secure elements, still shows up in the text, so filledByHand
// has to spell out those default values.
Halvex_v2 filled() {
  Halvex_v2 d = Halvex_v2::default_();
  for (int i = 0; i < kApplications; ++i) d.os.applications.emplace_back("App " + std::to_string(i), i % 3 == 0, metadataFor(i));
  for (int i = 0; i < 4; ++i) {
    d.os.securityApplications.emplace_back(H::OS::SecurityApplication::Status::on,
                                           H::OS::SecurityApplication::SecurityApplicationType::antiVirus, "2.0", metadataFor(i));
  }
  for (int i = 0; i < kDisks; ++i) d.hardware.disks.emplace_back(i == 0, metadataFor(i));
  // The nullopt member is left out of the JSON altogether instead of being written as null, so the
  // handwritten user has no counterpart for it. The same goes for the one in Memory below.
  d.os.user = H::OS::User("ada", true, std::nullopt,
                          {H::OS::User::AuthenticationMethod(H::OS::User::AuthenticationMethod::MethodType::password, metadataFor(0))},
                          metadataFor(1));
  d.os.version = H::OS::OSVersion(14, 2, "21A123", 1, metadataFor(2));
  d.os.network = H::OS::Network(H::OS::Network::NetworkType::wifi, metadataFor(3));
  d.os.metadata = metadataFor(4);
  d.hardware.model = "Model14,2";
  d.hardware.uuid = "0A1B2C3D-0000-4000-8000-00000000ABCD";
  d.hardware.memory = H::Hardware::Memory(17179869184ULL, 1073741824ULL, std::nullopt, metadataFor(5));
  d.hardware.battery = H::Hardware::Battery(H::Hardware::Battery::Status::present, false, 87, metadataFor(6));
  d.hardware.metadata = metadataFor(7);
  d.hardware.fileVaultStatus = H::Hardware::FileVaultStatus::on;
  d.authenticator = H::Authenticator("6f1c2d3e", {}, "1.4.0", metadataFor(8));
  d.metadata = metadataFor(9);
  return d;
}

// The same JSON tree written by hand with nlohmann, member for member.
json filledByHand() {
  json applications = json::array();
  for (int i = 0; i < kApplications; ++i) {
    // nlohmann turns a braced list into an object when every element is a pair starting with a
    // string, so each application becomes an object, not an array of arrays.
    applications.push_back({{"name", "App " + std::to_string(i)}, {"isRunning", i % 3 == 0}, {"metadata", metadataJSON(i)}});
  }
  json security = json::array();
  for (int i = 0; i < 4; ++i) {
    security.push_back({{"status", "on"}, {"type", "antiVirus"}, {"version", "2.0"}, {"metadata", metadataJSON(i)}});
  }
  json disks = json::array();
  for (int i = 0; i < kDisks; ++i) disks.push_back({{"isRemovable", i == 0}, {"metadata", metadataJSON(i)}});
  const json empty = {{"lastUpdated", kWhenText}, {"properties", json::object()}};
  // Empty lists are written as json::array() because plain braces would not produce an array. The
  // large arrays are moved in, which spares the timed build a copy of 150 applications.
  return {
      {"os",
       {{"version", {{"major", 14}, {"minor", 2}, {"build", "21A123"}, {"patch", 1}, {"metadata", metadataJSON(2)}}},
        {"user",
         {{"username", "ada"},
          {"admin", true},
          {"authentication", json::array({{{"type", "password"}, {"metadata", metadataJSON(0)}}})},
          {"metadata", metadataJSON(1)}}},
        {"applications", std::move(applications)},
        {"securityApplications", std::move(security)},
        {"platform", "macos"},
        {"network", {{"type", "wifi"}, {"metadata", metadataJSON(3)}}},
        {"metadata", metadataJSON(4)}}},
      {"hardware",
       {{"model", "Model14,2"},
        {"secureElements", json::array()},
        {"disks", std::move(disks)},
        {"biometrics", json::array()},
        {"memory", {{"totalBytes", 17179869184ULL}, {"availableBytes", 1073741824ULL}, {"metadata", metadataJSON(5)}}},
        {"battery", {{"status", "present"}, {"isCharging", false}, {"remainingCapacity", 87}, {"metadata", metadataJSON(6)}}},
        {"uuid", "0A1B2C3D-0000-4000-8000-00000000ABCD"},
        {"metadata", metadataJSON(7)},
        {"fileVaultStatus", "on"}}},
      {"authenticator",
       {{"appInstanceId", "6f1c2d3e"}, {"profiles", json::array()}, {"version", "1.4.0"}, {"metadata", metadataJSON(8)}}},
      {"metadata", metadataJSON(9)},
      {"version", 1},
  };
}

// The document is filled before the loop, so only the encoding is timed, including whatever
// toJSONString does to get from the typed members to text.
void Document_toJSONString(benchmark::State& state) {
  const Halvex_v2 document = filled();
  const bool pretty = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(document.toJSONString(pretty));
}

void Nlohmann_dumpPrebuiltTree(benchmark::State& state) {
  const json tree = filledByHand();
  // An indent of -1 makes dump write everything on one line; 2 puts members on their own lines,
  // two spaces deeper per level.
  const int indent = state.range(0) != 0 ? 2 : -1;
  // The false leaves non-ASCII characters as UTF-8, and replace substitutes invalid UTF-8 instead
  // of throwing. Neither changes the output for this ASCII-only data, which is why the check below
  // can use a plain dump().
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump(indent, ' ', false, json::error_handler_t::replace));
}

// Builds, dumps and destroys the whole tree in each iteration, so the difference from the prebuilt
// case is the price of the tree itself.
void Nlohmann_buildByHandAndDump(benchmark::State& state) {
  const int indent = state.range(0) != 0 ? 2 : -1;
  for (auto _ : state) benchmark::DoNotOptimize(filledByHand().dump(indent, ' ', false, json::error_handler_t::replace));
}

// Both sides must write the same text, or the comparison means nothing.
[[maybe_unused]] const bool kSameText = [] {
  // Runs during static initialisation, before main, so a mismatch stops the program ahead of any
  // benchmark, whichever ones were selected. It must stay below the constants it relies on, which
  // are initialised in order of definition. Only the compact form is compared.
  if (filled().toJSONString().value() != filledByHand().dump()) std::abort();
  return true;
}();

}  // namespace

// Argument: 0 compact, 1 pretty.
BENCHMARK(Document_toJSONString)->Arg(0)->Arg(1);
BENCHMARK(Nlohmann_dumpPrebuiltTree)->Arg(0)->Arg(1);
BENCHMARK(Nlohmann_buildByHandAndDump)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
