/*
 * Fixed inputs for the model tests: expected texts read from fixture files, instants counted from
 * one base time, and a document with known contents. The document takes its times from at() and
 * not from a clock, so its text is the same on every run. A changed value here changes whatever a
 * test compares with it.
 */
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "halvex/model/LooseValue.h"

namespace halvex::testing {

inline std::string readFixture(const std::string& name) {
  // Binary mode keeps the bytes as stored, so line ends are compared exactly. A file that cannot
  // be opened gives an empty string and no error, which a test then meets as a mismatch.
  std::ifstream in(std::string(HALVEX_MODEL_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// 2021-03-04T05:06:07Z plus `millis` milliseconds.
inline Date at(std::int64_t millis = 0) {
  // The sum is taken in milliseconds before the cast, so a fraction survives as far as Date's own
  // tick allows: at(500) is half a second past 05:06:07.
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(1614834367) +
                                                         std::chrono::milliseconds(millis)));
}

}  // namespace halvex::testing

#include <limits>
#include <map>

#include "halvex/model/Halvex_v2.h"

namespace halvex::testing {

using Properties = std::map<std::string, AnyJSON>;

// A document with every section filled, every optional field present somewhere (false and 0
// included) and metadata properties of every kind that can be written.
inline Halvex_v2 filledDocument() {
  using H = Halvex_v2;
  using M = H::Metadata;
  // Shared by the parts whose metadata is not under test. The parts that carry properties get
  // times of 1, 2, 3 and 1999 ms instead, so swapped metadata can be told apart.
  const M plain(at(0), Properties{});
  // Password appears twice among the methods, so a repeated entry has to survive. The optional
  // text of the three security applications is absent, filled and empty in turn, which keeps a
  // missing value distinct from an empty one.
  H::OS os(
      H::OS::OSVersion(14, 2, "21A123", 1, M(at(1), LooseDictionary{{"ProductName", "Desktop OS"}})),
      H::OS::User("ada", false, 300,
                  {H::OS::User::AuthenticationMethod(H::OS::User::AuthenticationMethod::MethodType::password, plain),
                   H::OS::User::AuthenticationMethod(H::OS::User::AuthenticationMethod::MethodType::password, plain),
                   H::OS::User::AuthenticationMethod(H::OS::User::AuthenticationMethod::MethodType::watch, plain)},
                  plain),
      {H::OS::Application("Notes", true, plain), H::OS::Application("Mail", false, plain),
       H::OS::Application("", std::nullopt, plain)},
      {H::OS::SecurityApplication(H::OS::SecurityApplication::Status::on,
                                  H::OS::SecurityApplication::SecurityApplicationType::firewall, std::nullopt, plain),
       H::OS::SecurityApplication(H::OS::SecurityApplication::Status::snoozed,
                                  H::OS::SecurityApplication::SecurityApplicationType::antiVirus, "1.2", plain),
       H::OS::SecurityApplication(H::OS::SecurityApplication::Status::expired,
                                  H::OS::SecurityApplication::SecurityApplicationType::antiSpyware, "", plain)},
      H::OS::Platform::macos, H::OS::Network(H::OS::Network::NetworkType::wifi, plain),
      M(at(2), LooseDictionary{{"Host Name", "ada-desk"}, {"domain_name", "corp.example"}}));
  // The sizes do not fit a signed 32-bit integer where that matters: 2147483648 is one more than
  // its maximum of 2147483647.
  H::Hardware hardware(
      "Model14,2", "Example Corp", {H::Hardware::SecureElement(M(at(3), LooseDictionary{{"isSecureEnclaveAvailable", true}}))},
      {H::Hardware::Disk(true, plain), H::Hardware::Disk(false, plain)},
      {H::Hardware::Biometric(H::Hardware::Biometric::BiometricType::fingerprint, plain)},
      H::Hardware::Memory(17179869184ULL, 1073741824ULL, H::Hardware::Memory::Swap(2147483648ULL, 0), plain),
      H::Hardware::Battery(H::Hardware::Battery::Status::present, false, 0, plain), "0A1B2C3D-0000-4000-8000-00000000ABCD",
      "SN0123456789", plain, H::Hardware::FileVaultStatus::on);
  H::Authenticator authenticator("6f1c2d3e-aaaa-4bbb-8ccc-1234567890ab",
                                 {H::Authenticator::Profile("Work", "work", "ab:cd:ef", plain)}, "1.4.0", plain);
  // The time lies one millisecond before a full second, so rounding would show where truncation is
  // expected. The largest 64-bit unsigned value does not fit a signed one, and byte FF never
  // occurs in UTF-8. The literal in "text" is split after 9F because the next letter, e, would
  // otherwise be read as part of the hex escape.
  M root(at(1999), Properties{
                       {"null", nullptr},
                       {"yes", true},
                       {"int", -5},
                       {"uint", std::numeric_limits<std::uint64_t>::max()},
                       {"double", 1.5},
                       {"text", "Gr\xC3\xB6\xC3\x9F" "e / \"quoted\""},
                       {"badText", "bad\xFF"},
                       {"date", at(2500)},
                       {"url", URL{"https://example.com/a?b=c"}},
                       {"list", LooseList{1, "two", LooseList{}, LooseDictionary{}}},
                       {"map", LooseDictionary{{"Inner Key", 3}}},
                   });
  return H(std::move(os), std::move(hardware), std::move(authenticator), std::move(root));
}

}  // namespace halvex::testing
