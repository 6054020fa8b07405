// Tests of the proxy environment variables: finding them, reading their values, and the answer
// they give for a URL. Every environment here is built by hand.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/parsed_url.h"
#include "env/env_proxy_settings.h"
#include "print.h"

namespace {

using quellor::EnvironmentBlock;
using quellor::EnvProxySettings;
using quellor::EnvVariable;
using quellor::EnvVarRecord;
using quellor::ProxyEntry;
using quellor::ProxyList;

// Both refusal texts are compared verbatim by the tests below, so any change to the library's
// wording must be made here too.
const std::string kRejected = "proxy value is empty or has no host";
const std::string kCredentialsRejected = "proxy user name or password is not percent-encoded UTF-8";

// Lookup folds only ASCII letters, needs the names to be of equal length, and takes the first
// match in environment order. An entry whose name or value is not valid UTF-8 is skipped as if
// absent, so a later spelling can still be found.
TEST(EnvLookup, FirstEntryWhoseNameFoldsToTheWantedOneKeepsItsSpelling) {
  struct Case {
    const char* what;
    EnvironmentBlock environment;
    // nullopt means no entry qualifies. A found entry keeps the name's spelling and the value
    // exactly as stored.
    std::optional<EnvVariable> found;  // for https_proxy
  };
  const Case cases[] = {
      {"absent", {{"http_proxy", "p:1"}, {"HOME", "/root"}}, std::nullopt},
      {"upper case only", {{"HTTPS_PROXY", "p:1"}}, EnvVariable{"HTTPS_PROXY", "p:1"}},
      {"mixed case", {{"Https_Proxy", "p:1"}}, EnvVariable{"Https_Proxy", "p:1"}},
      {"first in order wins",
       {{"HTTPS_PROXY", "upper:1"}, {"https_proxy", "lower:1"}},
       EnvVariable{"HTTPS_PROXY", "upper:1"}},
      {"first in order wins the other way",
       {{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:1"}},
       EnvVariable{"https_proxy", "lower:1"}},
      {"an empty value is still found", {{"https_proxy", ""}}, EnvVariable{"https_proxy", ""}},
      {"lengths must be equal",
       {{"https_proxy ", "a:1"}, {"https_proxy2", "b:1"}, {"https_prox", "c:1"}},
       std::nullopt},
      // Only A-Z fold: U+212A KELVIN SIGN is not "k".
      {"no folding beyond ASCII", {{"https_pro\xe2\x84\xaay", "a:1"}}, std::nullopt},
      {"invalid value skipped, later entry found",
       {{"HTTPS_PROXY", "bad\xff:1"}, {"https_proxy", "good:1"}},
       EnvVariable{"https_proxy", "good:1"}},
      {"invalid name skipped", {{"https_proxy\xc0", "a:1"}}, std::nullopt},
      {"overlong encoding is invalid", {{"https_proxy", "\xc0\xaf"}}, std::nullopt},
      {"surrogate is invalid", {{"https_proxy", "\xed\xa0\x80"}}, std::nullopt},
      {"beyond U+10FFFF is invalid", {{"https_proxy", "\xf4\x90\x80\x80"}}, std::nullopt},
      {"truncated sequence is invalid", {{"https_proxy", "p\xe3\x80"}}, std::nullopt},
      {"non-ASCII value is fine",
       {{"https_proxy", "\xe4\xbb\xa3\xe7\x90\x86:1 \xf0\x9f\x98\x80"}},
       EnvVariable{"https_proxy", "\xe4\xbb\xa3\xe7\x90\x86:1 \xf0\x9f\x98\x80"}},
  };
  // One EXPECT serves every case, so SCOPED_TRACE adds the case description to any failure
  // message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(quellor::find_env_variable(c.environment, "https_proxy"), c.found);
  }
}

TEST(EnvProxyValue, ParsesEveryForm) {
  struct Case {
    const char* value;
    std::optional<ProxyEntry> entry;  // absent: refused
    // Most refusals use the general text, so only the credential cases name kCredentialsRejected
    // explicitly.
    const std::string& refusal = kRejected;
  };
  const Case cases[] = {
      {"proxy.example", ProxyEntry::http("proxy.example:80")},
      {"  \tHTTP://user:pw@Proxy.Example:3128/some/path?q=1#f \n",
       ProxyEntry::http("http://user:pw@Proxy.Example:3128")},
      {"https://tls.example", ProxyEntry::http("https://tls.example:443")},
      {"HtTpS://tls.example:8443/", ProxyEntry::http("https://tls.example:8443")},
      {"socks4a://s1:1081", ProxyEntry::socks("s1:1081")},
      {"socks://s1", ProxyEntry::socks("s1:1080")},
      {"socks4://s1", ProxyEntry::socks("s1:1080")},
      {"SOCKS5://s1:9050", ProxyEntry::socks("s1:9050")},
      {"socks5h://u@s1", ProxyEntry::socks("socks5h://u@s1:1080")},
      {"ftp://f1", ProxyEntry::http("f1:80")},
      {"ftp://f1:2121", ProxyEntry::http("f1:2121")},
      {"gopher://g1:70", ProxyEntry::http("g1:70")},
      {"://bare", ProxyEntry::http("bare:80")},  // an empty scheme is just another scheme
      {"p1:8080?x", ProxyEntry::http("p1:8080")},
      {"p1#frag", ProxyEntry::http("p1:80")},
      {"a@b@p1:3", ProxyEntry::http("http://a%40b@p1:3")},  // the host follows the last "@"
      {"p1/x@y", ProxyEntry::http("p1:80")},   // "@" after the authority is not user information
      {"[::1]", ProxyEntry::http("[::1]:80")},
      {"[::1]:3128", ProxyEntry::http("[::1]:3128")},
      {"https://[fe80::1]", ProxyEntry::http("https://[fe80::1]:443")},
      {"p1:", ProxyEntry::http("p1:")},      // an empty port counts as written
      {":8080", ProxyEntry::http(":8080")},  // a port alone is not empty; the transport refuses it
      {"\xc2\x85\xe3\x80\x80p1\xe2\x80\xa8", ProxyEntry::http("p1:80")},  // NEL, U+3000, U+2028
      {"\xef\xbb\xbfp1", ProxyEntry::http("\xef\xbb\xbfp1:80")},  // U+FEFF is not white space
      {"", std::nullopt},
      {" \t\r\n\xc2\xa0", std::nullopt},
      {"http://", std::nullopt},
      {"  socks5://  ", std::nullopt},
      {"http://user:pw@", std::nullopt},
      {"user@", std::nullopt},
      {"/path", std::nullopt},
      {"http:///path", std::nullopt},
      {"https://?q", std::nullopt},
      {"#", std::nullopt},
      // Credentials: decoded, then written again in one encoding for the transport to decode.
      {"http://user%20name:p%40ss%3aword@h1:3128",
       ProxyEntry::http("http://user%20name:p%40ss%3Aword@h1:3128")},
      {"http://%7Euser:a%2fb@h1:8", ProxyEntry::http("http://~user:a%2Fb@h1:8")},
      {"http://\xe4\xbb\xa3:pw@h1", ProxyEntry::http("http://%E4%BB%A3:pw@h1:80")},
      {"https://u:p@tls.example", ProxyEntry::http("https://u:p@tls.example:443")},
      {"socks4a://u:p@s1:1081", ProxyEntry::socks("socks5h://u:p@s1:1081")},
      {"socks5://u:p@[::1]", ProxyEntry::socks("socks5h://u:p@[::1]:1080")},
      {"u:p@h1", ProxyEntry::http("http://u:p@h1:80")},
      {"http://u:@h1", ProxyEntry::http("http://u@h1:80")},
      {"http://:pw@h1", ProxyEntry::http("h1:80")},  // no user name: no credentials
      {"http://@h1", ProxyEntry::http("h1:80")},
      {"http://u%zz:pw@h1", std::nullopt, kCredentialsRejected},
      {"http://u:p%4@h1", std::nullopt, kCredentialsRejected},
      {"http://u:%ff@h1", std::nullopt, kCredentialsRejected},  // not UTF-8
      {"http://u%:pw@", std::nullopt},                          // no host comes first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const EnvVariable variable{"ALL_PROXY", c.value};
    // The record goes in with no error. parse_proxy_value fills the error only on refusal and
    // returns the variable unchanged.
    const quellor::ParsedProxyValue parsed = quellor::parse_proxy_value(EnvVarRecord{variable, {}});
    EXPECT_EQ(parsed.entry, c.entry);
    // The record keeps the variable exactly as found and carries the one refusal text.
    EXPECT_EQ(parsed.record.variable, variable);
    // An error is present exactly when no entry is produced, and it then carries that case's
    // refusal text.
    EXPECT_EQ(parsed.record.error,
              c.entry ? std::nullopt : std::optional<std::string>(c.refusal));
  }
}

// A default EnvVarRecord stands for an unset variable. It yields neither entry nor error, unlike
// an empty value, which is refused.
TEST(EnvProxyValue, AbsentVariableGivesNeitherEntryNorError) {
  const quellor::ParsedProxyValue parsed = quellor::parse_proxy_value(EnvVarRecord{});
  EXPECT_EQ(parsed.entry, std::nullopt);
  EXPECT_EQ(parsed.record, EnvVarRecord{});
}

// HTTP_PROXY comes first among the http spellings, so its blank value is what gets judged and
// refused. The later http_proxy is never consulted.
TEST(EnvProxySettings, KeepsRecordsAndEntriesApart) {
  const EnvironmentBlock environment = {
      {"PATH", "/usr/bin"},
      {"HTTP_PROXY", "   "},
      {"https_proxy", " https://tls.example "},
      {"All_Proxy", "socks5://s1"},
      {"NO_PROXY", " .internal.example , 10/8 "},
      {"http_proxy", "later.example"},  // shadowed by the refused HTTP_PROXY before it
  };
  const EnvProxySettings settings = EnvProxySettings::from_environment(environment);

  EXPECT_EQ(settings.http, std::nullopt);
  EXPECT_EQ(settings.http_record, (EnvVarRecord{EnvVariable{"HTTP_PROXY", "   "}, kRejected}));
  EXPECT_EQ(settings.https, ProxyEntry::http("https://tls.example:443"));
  EXPECT_EQ(settings.https_record,
            (EnvVarRecord{EnvVariable{"https_proxy", " https://tls.example "}, std::nullopt}));
  // socks5 without credentials reduces to a plain "host:port" address, using the default port
  // 1080.
  EXPECT_EQ(settings.all, ProxyEntry::socks("s1:1080"));
  EXPECT_EQ(settings.all_record.variable, (EnvVariable{"All_Proxy", "socks5://s1"}));
  EXPECT_EQ(settings.no_proxy_record,
            (EnvVarRecord{EnvVariable{"NO_PROXY", " .internal.example , 10/8 "}, std::nullopt}));
  // no_proxy is handed to BypassList::parse untrimmed. The list's own parsing drops the blanks
  // around the two comma-separated rules.
  EXPECT_EQ(settings.no_proxy, quellor::BypassList::parse(" .internal.example , 10/8 "));
  EXPECT_EQ(settings.no_proxy.rules().size(), 2u);
}

TEST(EnvProxySettings, EmptyEnvironmentAndEmptyNoProxy) {
  const EnvProxySettings none = EnvProxySettings::from_environment({});
  // With no variables at all, every record and entry stays at its default.
  EXPECT_EQ(none, EnvProxySettings{});

  // no_proxy is never refused, even when empty: it just matches nothing.
  const EnvProxySettings empty = EnvProxySettings::from_environment({{"no_proxy", ""}});
  // The empty no_proxy is still recorded as found, with no error, unlike an empty proxy variable.
  EXPECT_EQ(empty.no_proxy_record, (EnvVarRecord{EnvVariable{"no_proxy", ""}, std::nullopt}));
  EXPECT_EQ(empty.no_proxy, quellor::BypassList{});
}

// http and ws use http_proxy, https and wss use https_proxy, and any other scheme uses all_proxy.
// A scheme whose own variable is absent, empty or blank falls back to all_proxy. http_proxy never
// serves https or ftp, so those cases get no answer.
TEST(EnvProxyFor, ChoosesByScheme) {
  struct Case {
    const char* what;
    EnvironmentBlock environment;
    const char* url;
    std::optional<ProxyList> answer;
  };
  // nullopt means the environment gives no answer for the URL. That is distinct from an error and
  // from a one-entry direct list.
  const std::optional<ProxyList> none;
  const ProxyList direct = {ProxyEntry::direct()};
  const Case cases[] = {
      {"upper-case HTTPS_PROXY for https",
       {{"HTTPS_PROXY", "p1:3128"}},
       "https://api.example/x",
       ProxyList{ProxyEntry::http("p1:3128")}},
      {"http takes http_proxy",
       {{"http_proxy", "h1"}, {"https_proxy", "s1"}, {"all_proxy", "a1"}},
       "http://api.example/",
       ProxyList{ProxyEntry::http("h1:80")}},
      {"ws takes http_proxy",
       {{"http_proxy", "h1"}, {"https_proxy", "s1"}},
       "ws://api.example/",
       ProxyList{ProxyEntry::http("h1:80")}},
      {"wss with only https_proxy",
       {{"https_proxy", "https://t1"}},
       "wss://api.example/socket",
       ProxyList{ProxyEntry::http("https://t1:443")}},
      {"empty http_proxy falls back to all_proxy",
       {{"http_proxy", ""}, {"all_proxy", "socks4a://a1:1081"}},
       "http://api.example/",
       ProxyList{ProxyEntry::socks("a1:1081")}},
      {"blank https_proxy falls back to all_proxy",
       {{"https_proxy", " \t"}, {"all_proxy", "a1:8"}},
       "https://api.example/",
       ProxyList{ProxyEntry::http("a1:8")}},
      {"absent https_proxy falls back to all_proxy",
       {{"http_proxy", "h1"}, {"ALL_PROXY", "socks://a1"}},
       "https://api.example/",
       ProxyList{ProxyEntry::socks("a1:1080")}},
      {"https with only http_proxy: no answer",
       {{"http_proxy", "h1"}},
       "https://api.example/",
       none},
      {"ftp with only http_proxy: no answer", {{"http_proxy", "h1"}}, "ftp://files.example/", none},
      {"ftp takes all_proxy",
       {{"http_proxy", "h1"}, {"all_proxy", "a1:8"}},
       "ftp://files.example/",
       ProxyList{ProxyEntry::http("a1:8")}},
      {"another scheme takes all_proxy even with http_proxy set",
       {{"http_proxy", "h1"}, {"all_proxy", "a1:8"}},
       "gopher://g.example/",
       ProxyList{ProxyEntry::http("a1:8")}},
      {"a URL without host: no answer", {{"all_proxy", "a1"}}, "file:///tmp/x", none},
      {"nothing set", {}, "http://api.example/", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EnvProxySettings settings = EnvProxySettings::from_environment(c.environment);
    const auto url = common::ParsedUrl::parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    const auto answer = quellor::env_proxy_for(settings, *url);
    // No case here holds a refused variable, so any error is a failure, reported with its display
    // text.
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(*answer, c.answer);
  }
}

// A variable that is set but refused governs the URLs of its scheme as an accepted one would: they
// fail, naming the variable and never its value, instead of going direct or taking another
// variable's proxy. An empty or blank variable counts as unset.
TEST(EnvProxyFor, ARefusedVariableFailsTheUrlsItGoverns) {
  struct Case {
    const char* what;
    EnvironmentBlock environment;
    const char* url;
    std::string answer;  // "none", "direct", "proxy ADDRESS" or "error: DISPLAY"
  };
  // A configuration error displays as "invalid proxy configuration: NAME: refusal", with NAME
  // spelled as found in the environment. For example, a refused "Https_Proxy" yields "...:
  // Https_Proxy: " followed by kRejected.
  const std::string refused = "error: invalid proxy configuration: ";
  const Case cases[] = {
      {"refused http_proxy, http URL, although all_proxy is good",
       {{"http_proxy", "http://"}, {"all_proxy", "a1:8"}},
       "http://api.example/",
       refused + "http_proxy: " + kRejected},
      {"refused http_proxy, ws URL", {{"HTTP_PROXY", "/path"}}, "ws://api.example/",
       refused + "HTTP_PROXY: " + kRejected},
      {"refused http_proxy does not govern https",
       {{"http_proxy", "http://"}, {"all_proxy", "a1:8"}},
       "https://api.example/",
       "proxy a1:8"},
      {"refused https_proxy, wss URL", {{"Https_Proxy", "https://?q"}}, "wss://api.example/",
       refused + "Https_Proxy: " + kRejected},
      {"refused https_proxy does not govern http", {{"https_proxy", "http://"}},
       "http://api.example/", "none"},
      {"refused all_proxy governs what has no variable of its own",
       {{"all_proxy", "socks5://"}, {"https_proxy", "s1:9"}},
       "http://api.example/",
       refused + "all_proxy: " + kRejected},
      {"refused all_proxy, ftp URL", {{"all_proxy", "socks5://"}, {"http_proxy", "h1"}},
       "ftp://files.example/", refused + "all_proxy: " + kRejected},
      {"refused all_proxy does not govern a scheme with its own variable",
       {{"all_proxy", "socks5://"}, {"https_proxy", "s1:9"}},
       "https://api.example/",
       "proxy s1:9"},
      {"credentials that do not decode",
       {{"https_proxy", "http://ann:50%@p1:3128"}},
       "https://api.example/",
       refused + "https_proxy: " + kCredentialsRejected},
      {"no_proxy still sends its hosts direct",
       {{"https_proxy", "http://"}, {"no_proxy", "api.example"}},
       "https://api.example/",
       "direct"},
      {"empty http_proxy is unset", {{"http_proxy", ""}}, "http://api.example/", "none"},
      {"blank all_proxy is unset", {{"all_proxy", " \xc2\xa0"}}, "ftp://files.example/", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EnvProxySettings settings = EnvProxySettings::from_environment(c.environment);
    const auto url = common::ParsedUrl::parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    const auto answer = quellor::env_proxy_for(settings, *url);
    std::string seen;
    // Reduces the three-level result to one string: an error, no answer, or a one-entry list that
    // is either direct or a proxy address. Any other shape leaves seen empty, which fails the
    // comparison.
    if (!answer) {
      // Every refusal must surface as a Configuration error, not as some other kind.
      EXPECT_EQ(answer.error().kind(), quellor::ProxyError::Kind::Configuration);
      seen = "error: " + answer.error().display();
    } else if (!*answer) {
      seen = "none";
    } else if ((*answer)->size() == 1 && (*answer)->front().is_direct()) {
      seen = "direct";
    } else if ((*answer)->size() == 1) {
      seen = "proxy " + (*answer)->front().address();
    }
    EXPECT_EQ(seen, c.answer);
  }

  // The value may be a password; the error never carries it.
  const EnvProxySettings secret =
      EnvProxySettings::from_environment({{"https_proxy", "http://ann:hunter2@/"}});
  const auto answer = quellor::env_proxy_for(secret, *common::ParsedUrl::parse("https://a.b/"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().display().find("hunter2"), std::string::npos);
}

TEST(EnvProxyFor, NoProxyGivesDirectOnlyWhenAProxyApplies) {
  struct Case {
    const char* no_proxy;
    const char* url;
    bool direct;  // else the proxy
  };
  const Case cases[] = {
      {"api.example", "https://API.example./x", true},
      {".example", "https://deep.api.example/", true},
      {".example", "https://example.org/", false},
      // The port is the URL's own, else its scheme's default.
      {"api.example:443", "https://api.example/", true},
      {"api.example:443", "https://api.example:8443/", false},
      {"api.example:8443", "https://api.example:8443/", true},
      {"api.example:80", "ws://api.example/", true},
      {"api.example:21", "ftp://api.example/", true},
      {"g.example:0", "gopher://g.example/", true},  // no known default: port 0
      {"g.example:70", "gopher://g.example/", false},
      {"10/8", "https://10.1.2.3/", true},
      {"10/8", "https://11.0.0.1/", false},
      {"[::1]:443", "wss://[::1]/", true},
      {"<local>", "https://intranet/", true},
      {"*", "gopher://anything.example/", true},
      {"", "https://api.example/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.url);
    const EnvProxySettings settings = EnvProxySettings::from_environment(
        {{"all_proxy", "a1:8"}, {"https_proxy", "s1:9"}, {"no_proxy", c.no_proxy}});
    const auto url = common::ParsedUrl::parse(c.url);
    ASSERT_TRUE(url.has_value());
    const auto answer = quellor::env_proxy_for(settings, *url);
    // Requires a real answer that holds exactly one entry, whether direct or a proxy.
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    ASSERT_EQ((*answer)->size(), 1u);
    if (c.direct) {
      EXPECT_TRUE((*answer)->front().is_direct());
    } else {
      EXPECT_FALSE((*answer)->front().is_direct());
    }
  }
}

// no_proxy only replaces a proxy that would otherwise be used. With no candidate variable, even
// "*" leaves the answer as none instead of direct.
TEST(EnvProxyFor, NoProxyAloneNeverDecides) {
  for (const char* environment_no_proxy : {"*", "api.example"}) {
    SCOPED_TRACE(environment_no_proxy);
    // An empty http_proxy counts as unset: it leaves no candidate either.
    const EnvProxySettings settings = EnvProxySettings::from_environment(
        {{"http_proxy", ""}, {"no_proxy", environment_no_proxy}});
    for (const char* text : {"http://api.example/", "https://api.example/"}) {
      const auto url = common::ParsedUrl::parse(text);
      ASSERT_TRUE(url.has_value());
      const auto answer = quellor::env_proxy_for(settings, *url);
      ASSERT_TRUE(answer.has_value()) << text;
      EXPECT_EQ(*answer, std::nullopt) << text;
    }
  }
}

}  // namespace
