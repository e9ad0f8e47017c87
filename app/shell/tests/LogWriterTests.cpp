/*
 * Follows a log line through the writer: the file name is shortened, the log type is mapped to a
 * breadcrumb level, and the line goes out both as a log entry and as a breadcrumb. The outputs are
 * lambdas that collect into vectors, so nothing reaches a real log. The last test wraps the same
 * writer in an effect and shows that building it writes nothing until it is run.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/shell/LoggingEnvironment.h"
#include "platform/foundation/InfoDictionary.h"

namespace app::shell {
namespace {

using platform::crashreport::Level;

TEST(LogWriter, ReducesTheFileToItsLastComponentOnlyWhenItReadsAsAURLReference) {
  struct Case {
    const char* file;
    const char* shown;
  };
  // A valid reference gives its last component with percent escapes decoded, so "a%20b.cpp" is
  // shown as "a b.cpp", and a trailing slash is ignored. A raw space, a malformed escape or a
  // non-ASCII letter makes the text no valid reference, and it then stays whole, folders included.
  // The root and the empty string stay as they are.
  for (auto [file, shown] : {
           Case{"/src/app/shell/src/LoggingEnvironment.cpp", "LoggingEnvironment.cpp"},
           Case{"Setup.cpp", "Setup.cpp"},
           Case{"relative/dir/File.cpp", "File.cpp"},
           Case{"/trailing/slash/", "slash"},
           Case{"/", "/"},
           Case{"file:///src/a.cpp", "a.cpp"},
           Case{"/dir/a%20b.cpp", "a b.cpp"},
           Case{"/path with space/File.cpp", "/path with space/File.cpp"},
           Case{"/bad%zzescape/File.cpp", "/bad%zzescape/File.cpp"},
           Case{"/ümlaut/File.cpp", "/ümlaut/File.cpp"},
           Case{"", ""},
       }) {
    EXPECT_EQ(reducedFileName(file), shown) << file;
  }
}

TEST(LogWriter, BreadcrumbLevelsFollowTheLogType) {
  struct Case {
    LogType type;
    Level level;
  };
  // The raw values 3 and 255 match none of the five named types and fall to warning, so an
  // unexpected type still yields a breadcrumb.
  for (auto [type, level] : {Case{LogType::standard, Level::info}, Case{LogType::info, Level::info},
                             Case{LogType::debug, Level::debug}, Case{LogType::error, Level::error},
                             Case{LogType::fault, Level::fatal}, Case{static_cast<LogType>(3), Level::warning},
                             Case{static_cast<LogType>(255), Level::warning}})
    EXPECT_EQ(breadcrumbLevel(type), level) << static_cast<int>(type);
}

TEST(LogWriter, WritesTheLineToTheLogAndAsABreadcrumb) {
  std::vector<platform::log::Entry> entries;
  std::vector<platform::crashreport::Breadcrumb> crumbs;
  LogOutputs outputs{[&](const platform::log::Entry& e) { entries.push_back(e); },
                     [&](platform::crashreport::Breadcrumb b) { crumbs.push_back(std::move(b)); }};
  // The first path is shortened to "Setup.cpp"; the second contains a space and so is shown in
  // full. Both outputs must use the same shown form.
  for (const char* file : {"/src/app/Setup.cpp", "/my dir/Setup.cpp"}) {
    entries.clear();
    crumbs.clear();
    writeLogLine(LogLine{LogType::fault, LogCategory::rustCore, "core failed", file, "rustCoreLogger(_:_:)", 42},
                 "com.corvane.app", outputs);
    std::string shown = reducedFileName(file);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].line, "[" + shown + ":rustCoreLogger(_:_:):42] core failed");
    EXPECT_EQ(entries[0].subsystem, "com.corvane.app");
    EXPECT_EQ(entries[0].category, "rustCore");
    EXPECT_EQ(entries[0].type, LogType::fault);
    EXPECT_EQ(entries[0].codeFile, shown);
    EXPECT_EQ(entries[0].codeLine, 42);

    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].level, Level::fatal);
    EXPECT_EQ(crumbs[0].category, "rustCore");
    // The breadcrumb's own message and type stay blank; the text travels in the data, next to the
    // file, function and line.
    EXPECT_EQ(crumbs[0].message, "");
    EXPECT_EQ(crumbs[0].type, "");
    nlohmann::json data(crumbs[0].data);
    EXPECT_EQ(data, nlohmann::json({{"file", shown},
                                    {"function", "rustCoreLogger(_:_:)"},
                                    {"line", 42},
                                    {"message", "core failed"}}));
    // The JSON comparison above would also accept 42.0 for 42, so the number's type is checked on
    // its own.
    EXPECT_TRUE(crumbs[0].data.at("line").is_number_integer());
  }
}

TEST(LogWriter, TheLogEffectIsLabelledWithItsSixInputsAndWritesWhenRun) {
  // The log operation takes no subsystem argument; the one expected in the entry below comes from
  // this dictionary.
  platform::foundation::InfoDictionary::install({{"XCCONFIG_PRODUCT_BUNDLE_IDENTIFIER_MACOS", "com.corvane.app"}});
  std::vector<platform::log::Entry> entries;
  // The breadcrumb output is left empty, and the entry must still be written.
  auto log = logOperation(LogOutputs{[&](const platform::log::Entry& e) { entries.push_back(e); }, {}});
  auto effect = log(LogType::error, LogCategory::ui, "hello", "/a/B.cpp", "f()", 9);
  // The label shows the type as its raw number, 16 for error, and keeps the full path. Shortening
  // to "B.cpp" happens only when the line is written.
  EXPECT_EQ(effect.tree().value, "log: (16, ui, hello, /a/B.cpp, f(), 9) -> Effect<Never>");
  EXPECT_TRUE(entries.empty());  // building does no work
  effect.run([](architecture::Never) {});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].line, "[B.cpp:f():9] hello");
  EXPECT_EQ(entries[0].subsystem, "com.corvane.app");
}

}  // namespace
}  // namespace app::shell
