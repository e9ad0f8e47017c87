#pragma once

// Test hosts for the authentication, security-software and volume probes and the facade.

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include "FixtureHost.h"
#include "halvex/probes/Host.h"

namespace halvex::testing {

// A rooted host whose policy answers, Secure Enclave answer, operating-system version and volume
// resource values are set by the test. Policies without a set answer use the rooted default.
class PostureTestHost : public RootedHost {
 public:
  using RootedHost::RootedHost;

  std::map<LAPolicy, PolicyAnswer> policies;
  std::expected<bool, std::string> enclave = false;
  std::optional<OperatingSystemVersion> osVersion;
  std::map<std::pair<std::string, std::string>, VolumeFact> resourceValues;
  mutable std::vector<LAPolicy> policiesAsked;

  PolicyAnswer canEvaluatePolicy(LAPolicy policy) const override {
    policiesAsked.push_back(policy);
    if (const auto found = policies.find(policy); found != policies.end()) return found->second;
    return RootedHost::canEvaluatePolicy(policy);
  }
  std::expected<bool, std::string> isSecureEnclaveAvailable() const override { return enclave; }
  OperatingSystemVersion operatingSystemVersion() const override {
    return osVersion ? *osVersion : RootedHost::operatingSystemVersion();
  }
  std::optional<VolumeFact> volumeResourceValue(const std::string& url, std::string_view key) const override {
    const auto found = resourceValues.find({url, std::string(key)});
    if (found == resourceValues.end()) return std::nullopt;
    return found->second;
  }
};

inline ProbeHost::VolumeFact textFact(std::string text) {
  return {ProbeHost::VolumeFact::Kind::text, std::move(text), false, 0};
}
inline ProbeHost::VolumeFact boolFact(bool value) { return {ProbeHost::VolumeFact::Kind::boolean, {}, value, 0}; }
inline ProbeHost::VolumeFact numberFact(std::int64_t value) {
  return {ProbeHost::VolumeFact::Kind::number, {}, false, value};
}

// A fixture tree made by a test in a fresh temporary folder, removed at the end.
class TempTree {
 public:
  TempTree() {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() / ("halvex-probes-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(root_);
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Writes `contents` at the absolute probe path `path` inside the tree.
  void write(const std::string& path, const std::string& contents) const {
    const auto real = root_ / std::filesystem::path(path).relative_path();
    std::filesystem::create_directories(real.parent_path());
    std::ofstream(real, std::ios::binary) << contents;
  }
  void makeFolder(const std::string& path) const {
    std::filesystem::create_directories(root_ / std::filesystem::path(path).relative_path());
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace halvex::testing
