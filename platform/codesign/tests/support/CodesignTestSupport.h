// Test helpers for signing: a private temporary folder (HOME points into it while it lives) and
// a small signed app bundle with a nested signed login item.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/codesign/CodeSign.h"

namespace codesigntest {

namespace fs = std::filesystem;

// A folder made by mkdtemp under /tmp, removed at the end; HOME is a folder inside it meanwhile.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = "/tmp/corvane-codesign-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    if (const char* home = std::getenv("HOME")) oldHome_ = home;
    fs::create_directory(path_ / "home");
    ::setenv("HOME", (path_ / "home").c_str(), 1);
  }
  ~TempFolder() {
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // Folders a test made read-only must still go.
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::optional<std::string> oldHome_;
};

inline void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline const platform::codesign::Key& testKey() {
  static const platform::codesign::Key key = *platform::codesign::Key::generate();
  return key;
}
inline const platform::codesign::Key& otherKey() {
  static const platform::codesign::Key key = *platform::codesign::Key::generate();
  return key;
}

inline constexpr const char* kAppIdentifier = "com.corvane.test.app";
inline constexpr const char* kAgentIdentifier = "com.corvane.test.agent";

// <folder>/<name>: a program, its Info.plist, a framework with a version link, and a nested,
// separately signed login item; all signed with `key`.
inline fs::path makeSignedBundle(const fs::path& folder, const std::string& name = "Test.app",
                                 const platform::codesign::Key& key = testKey()) {
  const fs::path app = folder / name;
  fs::create_directories(app);
  ::chmod(app.c_str(), 0755);
  writeFile(app / "Test", "#!/bin/sh\necho test program\n", 0755);
  writeFile(app / "Contents/Info.plist", "<plist><dict/></plist>\n");
  writeFile(app / "Contents/Frameworks/libDemo.so.1", std::string(70000, 'x') + "library", 0644);
  fs::create_symlink("libDemo.so.1", app / "Contents/Frameworks/libDemo.so");
  const fs::path agent = app / "Contents/LoginItems/Agent";
  writeFile(agent / "Agent", "agent program bytes", 0755);
  writeFile(agent / "Contents/Info.plist", "<plist><dict><key>agent</key></dict></plist>\n");
  for (const auto& dir : {app / "Contents", app / "Contents/Frameworks", app / "Contents/LoginItems", agent, agent / "Contents"}) {
    ::chmod(dir.c_str(), 0755);
  }
  auto nested = platform::codesign::signPath(agent.string(), kAgentIdentifier, key);
  EXPECT_TRUE(nested) << nested.error().message;
  auto outer = platform::codesign::signPath(app.string(), kAppIdentifier, key);
  EXPECT_TRUE(outer) << outer.error().message;
  return app;
}

// Writes a manifest (and its signature by `key`) into a bundle as it stands, whatever it says:
// for signatures the signer itself would refuse to make.
inline void writeSignedManifest(const fs::path& bundle, const platform::codesign::Manifest& manifest,
                                const platform::codesign::Key& key = testKey()) {
  const std::string text = platform::codesign::serializeManifest(manifest);
  writeFile(bundle / platform::codesign::kManifestPath, text);
  writeFile(bundle / platform::codesign::kManifestSignaturePath, platform::codesign::signatureLine(*key.sign(text)));
}

}  // namespace codesigntest
