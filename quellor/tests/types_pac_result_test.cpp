// Tests of the PAC answer reader, its warnings, and the default-port completion.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "print.h"
#include "types/pac_result.h"

namespace {

using quellor::ProxyEntry;
using quellor::ProxyList;

// Short forms of the three entry constructors, so each row of the table below fits on a line or
// two.
ProxyEntry direct() {
  return ProxyEntry::direct();
}
ProxyEntry http(const char* address) {
  return ProxyEntry::http(address);
}
ProxyEntry socks(const char* address) {
  return ProxyEntry::socks(address);
}

// Every warning for a skipped piece starts with this prefix; the expected messages are built by
// appending each piece to it.
constexpr const char* kIgnoring = "ignoring unrecognized PAC result entry: ";

// One table row: the answer text, the list the reader must return, and the pieces it must warn
// about. An empty skipped list means no record at all may be logged for that row.
struct AnswerCase {
  const char* name;
  std::string answer;
  ProxyList list;
  std::vector<std::string> skipped;  // the pieces named by warnings, in order
};

// Rows cover keyword case, default ports per kind, separators, Unicode white space and IPv6
// addresses. For example, "PROXY; FTP p1:21 ;DIRECT" yields only direct() and warns about "PROXY"
// and then "FTP p1:21", so pieces are trimmed before they are named.
TEST(ParsePacResult, ReadsAnswersAndWarnsAboutWhatItSkips) {
  const AnswerCase cases[] = {
      {"proxy then direct", "PROXY p1:8080; DIRECT", {http("p1:8080"), direct()}, {}},
      {"lower-case keyword gets port 80", "proxy p1", {http("p1:80")}, {}},
      {"mixed-case Socks5 gets port 1080", "SoCkS5 s1", {socks("s1:1080")}, {}},
      {"HTTP is a plain proxy", "HTTP p1", {http("p1:80")}, {}},
      {"HTTPS without a port", "HTTPS p2", {http("https://p2:443")}, {}},
      {"HTTPS with a port", "HTTPS p2:8443", {http("https://p2:8443")}, {}},
      {"SOCKS kinds and ports",
       "SOCKS4 s1:1081; SOCKS5 s2:1082; SOCKS s3",
       {socks("s1:1081"), socks("s2:1082"), socks("s3:1080")},
       {}},
      {"DIRECT ignores what follows", "DIRECT p1:8080 more", {direct()}, {}},
      {"duplicates and a trailing separator stay as they are",
       "PROXY p1; DIRECT; PROXY p1;",
       {http("p1:80"), direct(), http("p1:80")},
       {}},
      {"a proxy keyword without address and an unknown keyword",
       "PROXY; FTP p1:21 ;DIRECT",
       {direct()},
       {"PROXY", "FTP p1:21"}},
      {"an unknown keyword keeps its letter case", "Gopher  p1", {}, {"Gopher  p1"}},
      {"empty answer", "", {}, {}},
      {"blanks only", " \t\r\n ", {}, {}},
      {"separators only", ";;; ; ;", {}, {}},
      {"tab between keyword and address", "PROXY\tp1:81", {http("p1:81")}, {}},
      {"ideographic space between keyword and address", "PROXY\u3000p1:82", {http("p1:82")}, {}},
      {"no-break space and line breaks", "\r\nPROXY\u00a0p1\r\n", {http("p1:80")}, {}},
      {"next line (U+0085) is white space", "\u0085DIRECT\u0085", {direct()}, {}},
      // U+FEFF is not white space, so it stays part of the keyword.
      {"byte-order mark is not white space", "\ufeffDIRECT", {}, {"\ufeffDIRECT"}},
      // Only ASCII letters are upper-cased: these spell the keywords only under full Unicode
      // case mapping.
      {"dotless i", "d\u0131rect", {}, {"d\u0131rect"}},
      {"long s", "\u017focks s1", {}, {"\u017focks s1"}},
      {"bracketed IPv6 without a port", "PROXY [::1]", {http("[::1]:80")}, {}},
      {"bracketed IPv6 with a port", "PROXY [::1]:3128", {http("[::1]:3128")}, {}},
      {"unbracketed IPv6 is taken as carrying a port", "PROXY ::1", {http("::1")}, {}},
      {"the address is not validated; later blanks stay in it",
       "PROXY  p1  extra ",
       {http("p1  extra:80")},
       {}},
      {"a piece between two separators that is only white space",
       "DIRECT;\u3000;DIRECT",
       {direct(), direct()},
       {}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so each row's records are compared on their own.
    quellor::log::Capture capture;
    EXPECT_EQ(quellor::parse_pac_result(c.answer), c.list);
    std::vector<quellor::log::Record> expected;
    for (const std::string& piece : c.skipped) {
      // Each expected warning is at Warning level on the Types target, in the order the pieces
      // appear in the answer.
      expected.push_back(
          {quellor::log::Level::Warning, quellor::log::Target::Types, kIgnoring + piece});
    }
    // Comparing whole vectors also checks count and order, so an extra or missing warning fails
    // the row.
    EXPECT_EQ(capture.records(), expected);
  }
}

// Each answer gets "; DIRECT" appended, so the reader must still return that entry after the
// skipped piece and log exactly one warning. For example, "FTP \t a@b c:pw@p1" is shown as "FTP \t
// ***@p1": the keyword and blanks stay, and the address up to its last "@" is masked.
TEST(ParsePacResult, WarningsNeverShowCredentials) {
  struct Case {
    std::string answer;
    std::string shown;
  };
  const Case cases[] = {
      {"FTP user:secret@p1:21", "FTP ***@p1:21"},
      {"FTP \t a@b c:pw@p1", "FTP \t ***@p1"},
      // Without an address the whole piece counts, which covers a bare proxy URL.
      {"http://user:secret@p1:8080", "***@p1:8080"},
      // An "@" in the keyword: everything up to the last "@" goes, wherever it is.
      {"us@r:pw@h p1", "***@h p1"},
      {"u:secret@h FTP a:b@c", "***@c"},
      {"PROXY@p1", "***@p1"},
      {"FTP p1@", "FTP ***@"},
      {"FTP p1", "FTP p1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    quellor::log::Capture capture;
    EXPECT_TRUE(quellor::parse_pac_result(c.answer + "; DIRECT") == ProxyList{direct()});
    const auto records = capture.records();
    // Stops the row before records[0] is read when the count is wrong.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, kIgnoring + c.shown);
    // A check that does not depend on the exact text: no masked message may still contain the
    // password.
    EXPECT_EQ(records[0].message.find("secret"), std::string::npos);
  }
}

TEST(ParsePacResult, RecognisedEntriesKeepTheirCredentialsAndLogNothing) {
  quellor::log::Capture capture;
  // socks("u@s1:1080") shows that the default port is appended after the user part, and
  // credentials of recognised entries are kept as written.
  EXPECT_EQ(quellor::parse_pac_result("PROXY user:pw@p1:3128; SOCKS u@s1"),
            (ProxyList{http("user:pw@p1:3128"), socks("u@s1:1080")}));
  EXPECT_TRUE(capture.records().empty());
}

TEST(WithDefaultPort, AddsThePortOnlyWhenNoneIsNamed) {
  struct Case {
    const char* address;
    std::uint16_t port;
    const char* result;
  };
  // The port is added only when the text after the last "]" has no colon. For example, "a]b"
  // leaves "b", so it becomes "a]b:80", and "[::1]:" keeps its empty port.
  const Case cases[] = {
      {"p1", 80, "p1:80"},
      {"p1:8080", 80, "p1:8080"},
      {"p1:", 80, "p1:"},  // an empty port counts as present
      {"[::1]", 443, "[::1]:443"},
      {"[::1]:8443", 443, "[::1]:8443"},
      {"[::1]:", 443, "[::1]:"},
      {"::1", 1080, "::1"},  // an unbracketed IPv6 address always counts as carrying a port
      {"2001:db8::1", 1080, "2001:db8::1"},
      {"a]b", 80, "a]b:80"},
      {"h:1]x", 80, "h:1]x:80"},  // only the text after the last "]" is looked at
      {"", 80, ":80"},
      {"p1", 0, "p1:0"},
      {"p1", 65535, "p1:65535"},
  };
  for (const Case& c : cases) {
    // Streaming the address names the failing row.
    EXPECT_EQ(quellor::with_default_port(c.address, c.port), c.result) << c.address;
  }
}

}  // namespace
