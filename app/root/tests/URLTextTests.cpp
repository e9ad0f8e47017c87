#include "app/root/URLText.h"

#include <gtest/gtest.h>

#include <string>

namespace app::root {
namespace {

using shared::FlowType;

struct SchemeCase {
  std::string url;
  FlowType expected;
};

TEST(SchemeURLFlowType, ReadsTheFirstExactFlowTypeItem) {
  const SchemeCase cases[] = {
      {"corvane://sign-in?flow_type=localhost", FlowType::localhost},
      {"corvane://sign-in?a=1&flow_type=copy&b", FlowType::copy},
      {"corvane://x?flow_type=roaming_auth#frag", FlowType::roamingAuth},
      // The first item of that name counts.
      {"corvane://x?flow_type=localhost&flow_type=copy", FlowType::localhost},
      {"corvane://x?flow_type=bogus&flow_type=copy", FlowType::scheme},
      // Names and values are percent-decoded, as a URL's query items are.
      {"corvane://x?flow%5Ftype=loc%61lhost", FlowType::localhost},
      // Case counts, in the name and in the value.
      {"corvane://x?flow_type=LOCALHOST", FlowType::scheme},
      {"corvane://x?FLOW_TYPE=localhost", FlowType::scheme},
      // No value, an empty value, no query, a query only in the fragment.
      {"corvane://x?flow_type", FlowType::scheme},
      {"corvane://x?flow_type=", FlowType::scheme},
      {"corvane://x", FlowType::scheme},
      {"corvane://x#?flow_type=localhost", FlowType::scheme},
      {"", FlowType::scheme},
      // Texts that are no URL.
      {"corvane://x?flow_type=localhost&q=a b", FlowType::scheme},
      {"corvane://x?flow_type=localhost&q=%zz", FlowType::scheme},
      {"corvane://x?flow_type=localhost%", FlowType::scheme},
      {"corvane://x?flow_type=localhost\n", FlowType::scheme},
      {"corvane://x?flow_type=localhost#a#b", FlowType::scheme},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schemeURLFlowType(c.url), c.expected) << c.url;
  }
}

TEST(URLForLog, DropsQueryAndFragment) {
  EXPECT_EQ(urlForLog("https://h/p?secret=1#f"), "https://h/p");
  EXPECT_EQ(urlForLog("https://h/p#f?x"), "https://h/p");
  EXPECT_EQ(urlForLog("https://h/p"), "https://h/p");
}

TEST(PrintedArguments, QuotesEscapesAndRedacts) {
  EXPECT_EQ(printedArguments({"a", "b"}, false), R"(["a", "b"])");
  EXPECT_EQ(printedArguments({}, false), "[]");
  EXPECT_EQ(printedArguments({"say \"hi\"", "two\nlines"}, false), R"(["say \"hi\"", "two\nlines"])");
  EXPECT_EQ(printedArguments({"/bin/corvane", "url", "corvane://sign-in?token=abc", "localhost"}, true),
            R"(["/bin/corvane", "url", "corvane://sign-in", "localhost"])");
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(printedArguments({big}, true).size(), big.size() + 4);
}

}  // namespace
}  // namespace app::root
