// The request-URL grammar: which URLs are the app's, and what error name each malformed request
// gives.
#include <gtest/gtest.h>

#include "RequestUrl.h"
#include "SameSite.h"
#include "platform/nexal/LocalNexal.h"

namespace platform::nexal {
namespace {

using detail::readRegister;
using detail::readSignIn;

// A request URL has either the app's own scheme or plain http on a loopback host with an explicit
// port from 1 to 65535. In both forms the action must be self-issue or register, followed directly
// by a query.
TEST(RequestUrl, ValidUrlsForAScheme) {
  struct Case {
    std::string url;
    bool valid;
  };
  const std::string big(9000, 'a');
  // An empty query passes here ("self-issue?"), since this check looks at the URL's shape; a
  // missing nonce is reported later, by readSignIn. The case with a NUL gives its length, 30,
  // because a string built from the bare literal would end at the NUL and become a valid URL.
  const Case cases[] = {
      {"corvane://self-issue?nonce=abc", true},
      {"corvane://register?token=abc", true},
      {"CORVANE://self-issue?", true},
      {"http://127.0.0.1:8080/self-issue?nonce=a", true},
      {"http://localhost:1/register?token=a", true},
      {"http://[::1]:65535/self-issue?nonce=a", true},
      {"corvane://self-issue", false},             // no query
      {"corvane://self-issue/?nonce=a", false},    // path differs
      {"corvane://sign?nonce=a", false},
      {"other://self-issue?nonce=a", false},       // another scheme
      {"https://self-issue?nonce=a", false},
      {"http://127.0.0.1/self-issue?nonce=a", false},        // no port
      {"http://127.0.0.1:0/self-issue?nonce=a", false},      // port 0
      {"http://127.0.0.1:65536/self-issue?nonce=a", false},  // port too big
      {"http://127.0.0.2:80/self-issue?nonce=a", false},     // not loopback
      {"http://localhost.evil:80/self-issue?nonce=a", false},
      {"https://127.0.0.1:80/self-issue?nonce=a", false},    // only plain http on loopback
      {"corvane://self-issue?nonce=a#frag", false},
      {"corvane://self-issue?nonce=a b", false},
      {"corvane://self-issue?nonce=\xc3\xa9", false},
      {std::string("corvane://self-issue?nonce=a\0b", 30), false},
      {"corvane://self-issue?nonce=" + big, false},          // over 8 KiB
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalNexal::isValidRequestUrl(c.url, "corvane"), c.valid) << c.url;
}

TEST(RequestUrl, EightKibiBytesIsTheLimit) {
  std::string url = "corvane://self-issue?nonce=";
  // Pads the 27-byte prefix to exactly the limit: with 8192 bytes that is 8165 letters. This URL
  // is accepted, and one more byte is refused.
  url += std::string(detail::kMaxUrlBytes - url.size(), 'a');
  EXPECT_TRUE(LocalNexal::isValidRequestUrl(url, "corvane"));
  EXPECT_FALSE(LocalNexal::isValidRequestUrl(url + "a", "corvane"));
}

TEST(RequestUrl, SignInErrorNames) {
  // A fixed time keeps the expiry cases independent of the clock: exp=1000001 is one later and
  // accepted, exp=999999 is one earlier and expired.
  constexpr std::int64_t now = 1'000'000;
  struct Case {
    std::string query;
    std::string_view error;  // empty: accepted
  };
  // An absent or empty nonce gives missingToken, while a value that is present but malformed gives
  // invalidToken. Repeating a known name is an error, repeating an unknown one is not. C3 28 is a
  // lead byte without its continuation, and ED A0 80 would encode the surrogate U+D800. The last
  // exp has 23 digits, too many for 64 bits, and must fail as malformed instead of wrapping into
  // some other time.
  const Case cases[] = {
      {"nonce=n1&redirect_uri=https%3A%2F%2Fsite.example%2Fcb", ""},
      {"nonce=n1&redirect_uri=http://site.example/cb&handle=me&app=Web&exp=1000001", ""},
      {"nonce=n1&redirect_uri=https://site.example&unknown=1&unknown=2", ""},  // unknown names ignored
      {"redirect_uri=https://site.example/cb", "missingToken"},
      {"nonce=&redirect_uri=https://site.example/cb", "missingToken"},
      {"nonce=n1", "invalidToken"},                                            // no redirect
      {"nonce=n1&redirect_uri=javascript:alert(1)", "invalidToken"},
      {"nonce=n1&redirect_uri=ftp://site.example/", "invalidToken"},
      {"nonce=n1&redirect_uri=https://", "invalidToken"},
      {"nonce=n1&nonce=n2&redirect_uri=https://site.example", "invalidToken"},  // repeated
      {"nonce=n%201&redirect_uri=https://site.example", "invalidToken"},        // not a token
      {"nonce=n1&redirect_uri=https://site.example&handle=a%00b", "invalidToken"},
      {"nonce=n1&redirect_uri=https://site.example&handle=%C3%28", "invalidToken"},  // bad UTF-8
      {"nonce=n1&redirect_uri=https://site.example&handle=%ED%A0%80", "invalidToken"},  // surrogate
      {"nonce=n1&redirect_uri=https://site.example&handle=%E", "invalidToken"},   // cut escape
      {"nonce=n1&redirect_uri=https://site.example&handle=%zz", "invalidToken"},
      {"nonce=n1&redirect_uri=https://site.example&exp=999999", "tokenExpired"},
      {"nonce=n1&redirect_uri=https://site.example&exp=soon", "invalidToken"},
      {"nonce=n1&redirect_uri=https://site.example&exp=99999999999999999999999", "invalidToken"},
  };
  for (const auto& c : cases) {
    auto request = readSignIn(c.query, now);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not asked
      // of an accepted request.
      EXPECT_TRUE(request) << c.query << " -> " << request.error();
    } else {
      // ASSERT, not EXPECT: the next line reads error(), which holds nothing if the request was
      // accepted, so the test has to stop first.
      ASSERT_FALSE(request) << c.query;
      EXPECT_EQ(request.error(), c.error) << c.query;
    }
  }
  // Parameters are split before they are decoded: the %3F and %3D inside redirect_uri turn into
  // "?" and "=" of its own query and do not start a new parameter. In the handle, %C3%BC becomes
  // one two-byte character and "+" a space.
  auto decoded = readSignIn("nonce=n1&redirect_uri=https%3A%2F%2Fs.example%2Fa%3Fb%3D1&handle=J%C3%BCrgen+K", now);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->redirectUri, "https://s.example/a?b=1");
  EXPECT_EQ(decoded->handle, "J\xc3\xbcrgen K");
}

TEST(RequestUrl, RegisterErrorNames) {
  constexpr std::int64_t now = 1'000'000;
  // Made only of a permitted character, so its length alone is what gets it refused.
  const std::string longToken(513, 't');
  struct Case {
    std::string query;
    std::string_view error;
  };
  // Letters, digits, "_" and "-" may stand in a token, a dot may not. A repeated token is refused
  // even when both values are equal. The file: and data: cases show that the optional links are
  // checked as well, and %0A that a name is checked after decoding, when it holds a real line
  // break.
  const Case cases[] = {
      {"token=abc_DEF-123", ""},
      {"token=abc&handle=h&name=Work&login_uri=https://login.example&logo=https://logo.example/x.png&exp=2000000", ""},
      {"handle=h", "missingToken"},
      {"token=", "missingToken"},
      {"token=" + longToken, "invalidToken"},
      {"token=a.b", "invalidToken"},
      {"token=a&token=a", "invalidToken"},
      {"token=a&login_uri=file:///etc/passwd", "invalidToken"},
      {"token=a&logo=data:image/png", "invalidToken"},
      {"token=a&name=line%0Abreak", "invalidToken"},
      {"token=a&exp=1", "tokenExpired"},
  };
  for (const auto& c : cases) {
    auto request = readRegister(c.query, now);
    if (c.error.empty()) {
      EXPECT_TRUE(request) << c.query << " -> " << request.error();
    } else {
      ASSERT_FALSE(request) << c.query;
      EXPECT_EQ(request.error(), c.error) << c.query;
    }
  }
}

TEST(RequestUrl, RedirectGetsItsParametersBeforeTheFragment) {
  // The separator depends on what the URL already has: "?" without a query, "&" after a filled
  // one, and nothing after a bare "?". A fragment stays last, because parameters placed behind "#"
  // would belong to it and never reach the server.
  EXPECT_EQ(detail::appendQuery("https://s.example/cb", "a=1"), "https://s.example/cb?a=1");
  EXPECT_EQ(detail::appendQuery("https://s.example/cb?x=2", "a=1"), "https://s.example/cb?x=2&a=1");
  EXPECT_EQ(detail::appendQuery("https://s.example/cb?", "a=1"), "https://s.example/cb?a=1");
  EXPECT_EQ(detail::appendQuery("https://s.example/cb#top", "a=1"), "https://s.example/cb?a=1#top");
  // A space becomes %20, not "+", and a character outside ASCII is escaped byte by byte; "~" stays
  // as it is.
  EXPECT_EQ(detail::percentEncode("a b&c=\xc3\xa9~"), "a%20b%26c%3D%C3%A9~");
}

// The public suffix list is loaded on first use; the rules it gives are the same as ever.
TEST(SameSite, FollowsThePublicSuffixList) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // Hosts are compared by registrable domain, ignoring letter case and port. Under co.uk that
  // domain has three labels, so a.co.uk and b.co.uk are two separate sites. The two addresses both
  // end in "0.1", so comparing just the last two labels would wrongly match them.
  const Case cases[] = {
      {"https://a.example.com/x", "https://b.example.com/", true},
      {"https://example.com", "https://EXAMPLE.com:8443/", true},
      {"https://a.example.co.uk/", "https://b.example.co.uk/", true},
      {"https://a.co.uk/", "https://b.co.uk/", false},  // co.uk is a public suffix
      {"https://example.com/", "https://example.org/", false},
      {"http://a.example.com/", "https://a.example.com/", false},  // https only
      {"https://10.0.0.1/", "https://192.168.0.1/", false},        // addresses are not names
  };
  for (const auto& c : cases) EXPECT_EQ(detail::sameSite(c.a, c.b), c.same) << c.a << " " << c.b;
  // The public suffix co.uk plus one label is kept, and the leading www is dropped.
  EXPECT_EQ(detail::registrableDomain("www.example.co.uk"), "example.co.uk");
}

}  // namespace
}  // namespace platform::nexal
