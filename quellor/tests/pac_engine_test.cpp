// Tests of the PAC engine: entry-function choice, results and every error kind, the time and
// memory limits with the engine answering afterwards, and the natives against a fake resolver,
// probe and alert sink.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pac/pac_engine.h"
#include "types/ip_address.h"

namespace {

using namespace std::chrono_literals;
using quellor::IpAddress;
using quellor::PacEngine;
using quellor::PacEngineError;
using Kind = PacEngineError::Kind;

// Turns a literal into an address for the resolver tables; value() is taken unchecked, so every
// text given here must parse.
IpAddress ip(std::string_view text) {
  return quellor::parse_ip_address(text).value();
}

// What the engine may ask of its host, answered from tables; every lookup is counted.
struct FakeHost {
  // Host name to the addresses the resolver answers, in the order listed; a name absent from the
  // map resolves to an empty list, which stands for a failed lookup.
  std::map<std::string, std::vector<IpAddress>> names;
  // Every name handed to the resolver, in call order and with repeats kept; the DNS cases clear it
  // per case and compare it whole, which proves when a literal was answered without any lookup.
  std::vector<std::string> lookups;
  // What the probe answers for each family; nullopt stands for having no address of that family.
  std::optional<IpAddress> local_v4;
  std::optional<IpAddress> local_v6;
  // One entry per line the script's alert or console.log wrote.
  std::vector<std::string> alerts;

  // The callbacks capture this, so the host must outlive every engine built from these options,
  // and tables changed after the engine exists are seen by its later calls.
  quellor::PacEngineOptions options(std::chrono::nanoseconds time_limit = 10s) {
    quellor::PacEngineOptions o;
    o.time_limit = time_limit;
    o.resolve_host = [this](const std::string& host) {
      // Recorded before the lookup, so misses are counted as well as hits.
      lookups.push_back(host);
      const auto it = names.find(host);
      return it == names.end() ? std::vector<IpAddress>{} : it->second;
    };
    o.probe_local_address = [this](IpAddress::Family family) {
      // Any family other than V4 gets the IPv6 answer.
      return family == IpAddress::Family::V4 ? local_v4 : local_v6;
    };
    o.alert = [this](std::string_view line) { alerts.emplace_back(line); };
    return o;
  }
};

// The limit of the cases that run scripts into it: the setup and the calls that must answer take
// milliseconds, so a limit of seconds leaves a loaded machine's stall of a whole second no way to
// stop one of them. Each endless script spins a core until the limit, which is why it is not longer
// still; and it stays far below the time the regular expressions below take to reach Duktape's own
// step limit (tens of seconds).
constexpr auto kTimeLimit = 2s;

// An engine, with `script` loaded under "<pac>" when one is given. The time limit also covers
// installing the helper libraries and loading the script, which take milliseconds: the limits the
// cases give are seconds, so a loaded machine's stall cannot stop the setup. Throws when there is
// no engine to return, which fails the test.
PacEngine make_engine(FakeHost& host, std::chrono::nanoseconds time_limit = 10s,
                      std::optional<std::string_view> script = std::nullopt) {
  // Building the engine also installs the helper libraries under the same time limit.
  auto engine = PacEngine::create(host.options(time_limit));
  if (!engine) {
    // Throwing inside a test body makes gtest fail that test with this text, so no case runs
    // against a half-built engine.
    throw std::runtime_error("no engine to test: " + engine.error().display());
  }
  if (script) {
    if (auto loaded = engine->load_script(*script, "<pac>", true); !loaded) {
      throw std::runtime_error("no engine to test: " + loaded.error().display());
    }
  }
  // Moves the engine out of the Expected; the moved-from Expected is not used again.
  return std::move(*engine);
}

// Loads the script under "<pac>" with syntax errors distinguished, as the PAC worker does, then
// asks for one URL; a load failure is the outcome when there is one.
common::Expected<std::string, PacEngineError> run(PacEngine& engine, std::string_view script,
                                                  std::string_view host = "example.test") {
  // Load failures are passed through unchanged, so the cases can check the Syntax kind a bad
  // script gives.
  if (auto loaded = engine.load_script(script, "<pac>", true); !loaded) {
    return common::fail(loaded.error());
  }
  // The URL is fixed and only the host varies; the DNS cases pass a whole JavaScript expression as
  // the host, which their script evaluates.
  return engine.find_proxy("http://example.test/path?q=1", host);
}

// An outcome as one comparable text: the result itself, or "error: " and the display text.
std::string outcome_text(const common::Expected<std::string, PacEngineError>& outcome) {
  // Folding errors into text lets a success case show an unexpected error in its failure message
  // instead of a bare mismatch.
  return outcome ? *outcome : "error: " + outcome.error().display();
}

TEST(PacEngine, ScriptsGiveTheirResultsAndErrors) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<Kind> kind;  // absent: success
    std::string expected;      // the result, or the start of the error's display text
  };
  // Grouped by what they exercise; within each case only `kind` decides whether `expected` is
  // matched whole or as a prefix.
  const Case cases[] = {
      // Entry-function choice.
      {"both entries: Ex wins",
       "function FindProxyForURL(u, h) { return 'PROXY plain:1'; }\n"
       "function FindProxyForURLEx(u, h) { return 'PROXY ex:1'; }",
       {},
       "PROXY ex:1"},
      {"Ex not a function",
       "var FindProxyForURLEx = 42;\nfunction FindProxyForURL(u, h) { return 'DIRECT'; }",
       {},
       "DIRECT"},
      {"arguments are URL then host",
       "function FindProxyForURL(url, host) { return url + ' ' + host + ' ' + arguments.length; }",
       {},
       "http://example.test/path?q=1 example.test 2"},
      {"this is the global object (non-strict)",
       "var marker = 'global';\nfunction FindProxyForURL() { return this.marker; }",
       {},
       "global"},
      {"empty result", "function FindProxyForURL() { return ''; }", {}, ""},
      {"result with a NUL character",
       "function FindProxyForURL() { return 'a\\u0000b'; }",
       {},
       std::string("a\0b", 3)},
      {"surrogate pair becomes one UTF-8 character",
       "function FindProxyForURL() { return '\\ud83d\\ude00'; }",
       {},
       "\xF0\x9F\x98\x80"},
      {"lone surrogate becomes U+FFFD",
       "function FindProxyForURL() { return 'a\\ud83d'; }",
       {},
       "a\xEF\xBF\xBD"},
      {"non-BMP literal in the source counts as two code units",
       "function FindProxyForURL() { return '\xF0\x9F\x98\x80'.length + '\xF0\x9F\x98\x80'; }",
       {},
       "2\xF0\x9F\x98\x80"},
      {"helpers and natives are installed, Duktape's own global is not",
       "function FindProxyForURL() { return [typeof isPlainHostName, typeof isInNetEx, typeof "
       "alert, typeof dnsResolveEx, typeof myIpAddressEx, typeof console.log, typeof Duktape, "
       "alert.name, alert.length, myIpAddress.length].join(); }",
       {},
       "function,function,function,function,function,function,undefined,alert,1,0"},
      {"helpers may be replaced",
       "function isPlainHostName() { return 'mine'; }\n"
       "function FindProxyForURL(u, h) { return isPlainHostName(h); }",
       {},
       "mine"},

      // Missing or unusable entry functions.
      {"no entry function", "var x = 1;", Kind::MissingFunction,
       "PAC script does not define function `FindProxyForURL`"},
      {"entry is not a function", "var FindProxyForURL = 'DIRECT';", Kind::MissingFunction,
       "PAC script does not define function `FindProxyForURL`"},
      {"reading the Ex entry throws",
       "Object.defineProperty(this, 'FindProxyForURLEx', { get: function () { throw 1; } });\n"
       "function FindProxyForURL() { return 'DIRECT'; }",
       {},
       "DIRECT"},
      {"reading the entry throws",
       "Object.defineProperty(this, 'FindProxyForURL', { get: function () { throw 1; } });",
       Kind::MissingFunction, "PAC script does not define function `FindProxyForURL`"},

      // Results that are not strings.
      {"number result", "function FindProxyForURL() { return 42; }", Kind::NonStringResult,
       "PAC function `FindProxyForURL` returned a non-string value"},
      {"null result", "function FindProxyForURL() { return null; }", Kind::NonStringResult,
       "PAC function `FindProxyForURL` returned a non-string value"},
      {"undefined result", "function FindProxyForURL() {}", Kind::NonStringResult,
       "PAC function `FindProxyForURL` returned a non-string value"},
      {"String object result", "function FindProxyForURL() { return new String('DIRECT'); }",
       Kind::NonStringResult, "PAC function `FindProxyForURL` returned a non-string value"},
      {"symbol result", "function FindProxyForURL() { return Symbol('DIRECT'); }",
       Kind::NonStringResult, "PAC function `FindProxyForURL` returned a non-string value"},
      {"Ex names itself", "function FindProxyForURLEx() { return 1; }", Kind::NonStringResult,
       "PAC function `FindProxyForURLEx` returned a non-string value"},

      // Bad scripts.
      {"NUL byte", std::string("function FindProxyForURL() { return 'DIRECT'; }") + '\0' + "//",
       Kind::Syntax, "PAC script syntax error: script contains a NUL byte"},
      {"parse error", "function FindProxyForURL( {", Kind::Syntax,
       "PAC script syntax error: SyntaxError: "},
      {"top level throws a SyntaxError object", "throw new SyntaxError('made here');", Kind::Syntax,
       "PAC script syntax error: SyntaxError: made here\n    at global (<pac>:1)"},
      {"top level throws a string", "throw 'plain text';", Kind::Exception,
       "PAC script threw an exception: plain text"},
      {"top level throws an Error", "var a = 1;\nthrow new TypeError('bad');", Kind::Exception,
       "PAC script threw an exception: TypeError: bad\n    at global (<pac>:2)"},

      // Exceptions from the entry function.
      {"entry throws an Error", "function FindProxyForURL() {\n  throw new Error('boom');\n}",
       Kind::Exception,
       "PAC script threw an exception: Error: boom\n    at FindProxyForURL (<pac>:2)"},
      {"entry throws a SyntaxError: not distinguished on calls",
       "function FindProxyForURL() { throw new SyntaxError('late'); }", Kind::Exception,
       "PAC script threw an exception: SyntaxError: late\n"},
      {"entry throws a number", "function FindProxyForURL() { throw 7; }", Kind::Exception,
       "PAC script threw an exception: 7"},
      {"thrown object without a usable ToString",
       "function FindProxyForURL() { throw { toString: function () { throw 1; } }; }",
       Kind::Exception, "PAC script threw an exception: unknown JavaScript exception"},
      {"thrown object with a string name and stack",
       "function FindProxyForURL() { throw { name: 'SyntaxError', toString: function () { return "
       "'T'; }, stack: 'at somewhere  \\n\\t ' }; }",
       Kind::Exception, "PAC script threw an exception: T\nat somewhere"},
      {"unknown identifier", "function FindProxyForURL() { return nothingHere; }", Kind::Exception,
       "PAC script threw an exception: ReferenceError: identifier 'nothingHere'"},
  };
  // Each case gets its own host and engine, so globals defined by one script cannot satisfy or
  // break the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    PacEngine engine = make_engine(host);
    const auto outcome = run(engine, c.script);
    if (!c.kind) {
      EXPECT_EQ(outcome_text(outcome), c.expected);
      continue;
    }
    // ASSERT_FALSE returns from the whole test body, so a case that unexpectedly succeeds skips
    // every later case; the streamed `*outcome` is only evaluated on that failure, when the value
    // is present.
    ASSERT_FALSE(outcome.has_value()) << *outcome;
    EXPECT_EQ(outcome.error().kind(), *c.kind) << outcome.error().display();
    // Only a prefix is compared because stack lines and parser messages follow it; for example,
    // "parse error" checks up to "SyntaxError: " and nothing after.
    EXPECT_EQ(outcome.error().display().substr(0, c.expected.size()), c.expected)
        << outcome.error().display();
  }
}

TEST(PacEngine, ExceptionTextsDoNotRepeatTheirFirstLine) {
  FakeHost host;
  PacEngine engine = make_engine(host);
  const auto outcome = run(engine,
                           "function inner() { throw new RangeError('deep'); }\n"
                           "function FindProxyForURL() { inner(); }");
  ASSERT_FALSE(outcome.has_value());
  const std::string display = outcome.error().display();
  // find and rfind agree only when the text occurs at most once, so this fails if the stack
  // repeats the message line.
  EXPECT_EQ(display.find("RangeError: deep"), display.rfind("RangeError: deep")) << display;
  EXPECT_EQ(display,
            "PAC script threw an exception: RangeError: deep\n"
            "    at inner (<pac>:1)\n"
            "    at FindProxyForURL (<pac>:2) preventsyield");
}

TEST(PacEngine, TheTimeLimitStopsEveryLoopAndTheEngineAnswersAfterwards) {
  const char* script =
      "var calls = 0;\n"
      "function FindProxyForURL(url, host) {\n"
      "  calls++;\n"
      "  if (host === 'plain') { for (;;) {} }\n"
      "  if (host === 'try') { for (;;) { try { while (true) {} } catch (e) {} finally { } } }\n"
      "  if (host === 'catch-all') { for (;;) { try { for (;;) {} } catch (e) { continue; } } }\n"
      "  if (host === 'toString') { throw { toString: function () { for (;;) {} } }; }\n"
      "  if (host === 'alert') { alert({ toString: function () { for (;;) {} } }); for (;;) {} }\n"
      "  return 'calls ' + calls;\n"
      "}";
  FakeHost host;
  PacEngine engine = make_engine(host, kTimeLimit, script);
  int calls = 0;
  // Each host chooses one kind of endless loop: "try" and "catch-all" show the limit cannot be
  // caught, "toString" shows it reaches the conversion of a thrown value, and "alert" the
  // conversion of an alert argument.
  for (const char* loop : {"plain", "try", "catch-all", "toString", "alert"}) {
    SCOPED_TRACE(loop);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = engine.find_proxy("http://x/", loop);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The script's counter rises on the stopped call too, because calls++ runs before the loop;
    // after the first round the stopped call and the answering call make it 2, so "calls 2" is
    // expected.
    ++calls;
    ASSERT_FALSE(outcome.has_value()) << *outcome;
    EXPECT_EQ(outcome.error(), PacEngineError::time_limit());
    EXPECT_EQ(outcome.error().display(), "PAC evaluation exceeded the configured time limit");
    // The call must not end before the limit has passed; this only bounds it from below.
    EXPECT_GE(elapsed, kTimeLimit);
    // The same engine, with its globals, answers the next call.
    ++calls;
    EXPECT_EQ(outcome_text(engine.find_proxy("http://x/", "fine")),
              "calls " + std::to_string(calls));
  }
  // What alert could print of the looping object before the limit.
  EXPECT_EQ(host.alerts, std::vector<std::string>{"<unprintable>"});
}

// The host is shared between the two blocks, but each block builds its own engine.
TEST(PacEngine, TheTimeLimitCoversLoadingAndReadingTheEntryFunction) {
  FakeHost host;
  {
    PacEngine engine = make_engine(host, kTimeLimit);
    // The endless loop is at the top level, so loading itself must stop at the limit.
    const auto loaded = engine.load_script("var i = 0; while (true) { i++; }", "<pac>", true);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), PacEngineError::time_limit());
  }
  {
    // The getter loops on every read of the Ex entry, so the limit must cover choosing the entry
    // function, not only calling it.
    PacEngine engine =
        make_engine(host, kTimeLimit,
                    "Object.defineProperty(this, 'FindProxyForURLEx', { get: function () "
                    "{ for (;;) {} } });\nfunction FindProxyForURL() { return 'DIRECT'; }");
    const auto outcome = engine.find_proxy("http://x/", "y");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), PacEngineError::time_limit());
    // The getter loops again on the second call, so the same error is expected; comparing the
    // texts checks it is the same error.
    EXPECT_EQ(outcome_text(engine.find_proxy("http://x/", "y")),
              "error: " + outcome.error().display());
  }
}

// Duktape matches a regular expression inside one native call, where the bytecode executor's
// interrupt check never runs; the matcher's own step counter has to stop it. Exponential
// backtracking would otherwise run for tens of seconds, until Duktape's step limit (10^9 steps).
TEST(PacEngine, TheTimeLimitStopsRegularExpressionMatching) {
  // subject is 39 'a' characters and a '!' (joining 40 empty slots puts 39 separators between
  // them), so the anchored patterns can never match and backtrack exponentially; manyStars is "*a"
  // 39 times followed by "*c".
  const char* script =
      "var calls = 0;\n"
      "var subject = new Array(40).join('a') + '!';\n"
      "var manyStars = new Array(40).join('*a') + '*c';\n"
      "function FindProxyForURL(url, host) {\n"
      "  calls++;\n"
      "  if (host === 'test') { /^(a+)+$/.test(subject); }\n"
      "  if (host === 'replace') { subject.replace(/(a|aa)+$/, ''); }\n"
      "  if (host === 'caught') {\n"
      "    try { /^(a+)+$/.test(subject); } catch (e) { return 'caught'; }\n"
      "  }\n"
      "  if (host === 'retried') { for (;;) { try { /^(a+)+$/.test(subject); } catch (e) {} } }\n"
      "  if (host === 'stars') { return String(shExpMatch(subject, manyStars)); }\n"
      "  return 'calls ' + calls;\n"
      "}";
  FakeHost host;
  PacEngine engine = make_engine(host, kTimeLimit, script);
  // shExpMatch runs no backtracking match for a pattern of many stars: it answers.
  EXPECT_EQ(outcome_text(engine.find_proxy("http://x/", "stars")), "false");
  int calls = 1;
  // "caught" expects the time-limit error rather than 'caught', so the catch block never sees the
  // limit; "retried" shows that repeating the match after a catch still ends at the limit.
  for (const char* match : {"test", "replace", "caught", "retried"}) {
    SCOPED_TRACE(match);
    const auto outcome = engine.find_proxy("http://x/", match);
    ++calls;
    ASSERT_FALSE(outcome.has_value()) << *outcome;
    EXPECT_EQ(outcome.error(), PacEngineError::time_limit());
    // Two increments per round, the stopped call and the answering one, as in the loop test.
    ++calls;
    EXPECT_EQ(outcome_text(engine.find_proxy("http://x/", "fine")),
              "calls " + std::to_string(calls));
  }
}

TEST(PacEngine, TheMemoryLimitFailsTheCallAndLeavesTheEngineUsable) {
  const char* script =
      "function FindProxyForURL(url, host) {\n"
      "  if (host === 'objects') { var a = []; for (;;) { a.push({ n: a.length }); } }\n"
      // 16 MiB of payload: possible only while the earlier garbage has been given back.
      "  var big = 'z'.repeat(1 << 24);\n"
      "  return 'ok ' + big.length;\n"
      "}";
  FakeHost host;
  // Filling 64 MiB takes seconds under the thread sanitizer; the time limit must not come first.
  PacEngine engine = make_engine(host, 120s);
  ASSERT_TRUE(engine.load_script(script, "<pac>", true));
  // 1 << 24 is 16777216 characters; succeeding before the filling call gives a baseline for the
  // same request afterwards.
  EXPECT_EQ(outcome_text(engine.find_proxy("http://x/", "before")), "ok 16777216");
  const auto outcome = engine.find_proxy("http://x/", "objects");
  ASSERT_FALSE(outcome.has_value()) << *outcome;
  // Running out of memory surfaces as an ordinary script exception, not as a kind of its own; only
  // the display text tells it apart.
  EXPECT_EQ(outcome.error().kind(), Kind::Exception) << outcome.error().display();
  EXPECT_NE(outcome.error().display().find("Error: alloc failed"), std::string::npos)
      << outcome.error().display();
  // The same 16 MiB request succeeds again, so the memory held by the filled array was given back
  // after the failed call.
  EXPECT_EQ(outcome_text(engine.find_proxy("http://x/", "after")), "ok 16777216");
}

TEST(PacEngine, DnsNativesAnswerLiteralsThemselvesAndKeepResolverOrder) {
  FakeHost host;
  // IPv6 listed first: dnsResolve skips to the first IPv4 address, while dnsResolveEx keeps the
  // resolver's order.
  host.names["dual.test"] = {ip("2001:db8::1"), ip("192.0.2.7")};
  host.names["repeats.test"] = {ip("192.0.2.7"), ip("2001:db8::1"), ip("192.0.2.7"),
                                ip("192.0.2.8")};
  // Written in long form with capitals; Ex prints it compressed and lowercase as 2001:db8::ab.
  host.names["v6only.test"] = {ip("2001:DB8:0:0:0:0:0:AB")};
  // Converting undefined gives the text "undefined", which is looked up like any name;
  // dnsResolve() with no argument returns null and looks nothing up.
  host.names["undefined"] = {ip("192.0.2.99")};
  struct Case {
    const char* expression;
    const char* expected;
    std::vector<std::string> lookups;
  };
  const Case cases[] = {
      {"dnsResolve('10.1.2.3')", "10.1.2.3", {}},
      {"dnsResolve('::1')", "null", {}},
      {"dnsResolve('')", "null", {}},
      {"dnsResolve()", "null", {}},
      {"dnsResolve('dual.test')", "192.0.2.7", {"dual.test"}},
      {"dnsResolve('v6only.test')", "null", {"v6only.test"}},
      {"dnsResolve('missing.test')", "null", {"missing.test"}},
      {"dnsResolve(undefined)", "192.0.2.99", {"undefined"}},
      {"dnsResolve({ toString: function () { throw 1; } })", "null", {}},
      {"dnsResolveEx('10.1.2.3')", "10.1.2.3", {}},
      {"dnsResolveEx('::FFFF:10.1.2.3')", "::ffff:10.1.2.3", {}},
      {"dnsResolveEx('dual.test')", "2001:db8::1;192.0.2.7", {"dual.test"}},
      {"dnsResolveEx('repeats.test')", "192.0.2.7;2001:db8::1;192.0.2.8", {"repeats.test"}},
      {"dnsResolveEx('v6only.test')", "2001:db8::ab", {"v6only.test"}},
      {"dnsResolveEx('missing.test')", "", {"missing.test"}},
      {"dnsResolveEx('')", "", {}},
      {"dnsResolveEx()", "", {}},
      {"typeof dnsResolveEx()", "string", {}},
      {"isResolvable('dual.test')", "true", {"dual.test"}},
      {"isResolvable('10.0.0.1')", "true", {}},
      {"isResolvableEx('v6only.test')", "true", {"v6only.test"}},
      {"isResolvableEx('missing.test')", "false", {"missing.test"}},
      {"isInNet('dual.test', '192.0.2.0', '255.255.255.0')", "true", {"dual.test"}},
      {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true", {}},
  };
  // A fresh engine per case with the shared host, whose lookup list is cleared first so each case
  // sees only its own lookups.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    host.lookups.clear();
    PacEngine engine = make_engine(host);
    const auto outcome =
        run(engine, "function FindProxyForURL(u, h) { return String(eval(h)); }", c.expression);
    EXPECT_EQ(outcome_text(outcome), c.expected);
    EXPECT_EQ(host.lookups, c.lookups);
  }
}

TEST(PacEngine, LocalAddressComesFromTheOverrideOrTheProbe) {
  const char* script =
      "function FindProxyForURL() { return myIpAddress() + '|' + myIpAddressEx(); }";
  FakeHost host;
  PacEngine engine = make_engine(host);
  ASSERT_TRUE(engine.load_script(script, "<pac>", true));
  const auto ask = [&engine] { return outcome_text(engine.find_proxy("http://x/", "x")); };

  // No network at all: the loopback fallback for myIpAddress only.
  EXPECT_EQ(ask(), "127.0.0.1|");
  host.local_v6 = ip("2001:db8::5");
  // An IPv6 address alone does not replace the IPv4 loopback fallback for myIpAddress.
  EXPECT_EQ(ask(), "127.0.0.1|2001:db8::5");
  host.local_v4 = ip("192.0.2.10");
  // Ex lists the IPv4 address before the IPv6 one, joined by ';'.
  EXPECT_EQ(ask(), "192.0.2.10|192.0.2.10;2001:db8::5");

  // An override of either family is the whole answer for both natives, even when it is IPv6 and
  // the probe has an IPv4 address.
  engine.set_my_ip_override(ip("2001:db8::77"));
  EXPECT_EQ(ask(), "2001:db8::77|2001:db8::77");
  engine.set_my_ip_override(ip("198.51.100.1"));
  EXPECT_EQ(ask(), "198.51.100.1|198.51.100.1");
  // Clearing the override returns both natives to the probe's answers.
  engine.set_my_ip_override(std::nullopt);
  EXPECT_EQ(ask(), "192.0.2.10|192.0.2.10;2001:db8::5");
}

TEST(PacEngine, AlertAndConsoleLogWriteOneLineEach) {
  FakeHost host;
  PacEngine engine = make_engine(host);
  // Arguments are converted and joined by single spaces; an argument whose conversion throws
  // prints as "<unprintable>" without failing the call, and alert() writes an empty line.
  const auto outcome = run(engine,
                           "function FindProxyForURL(u, h) {\n"
                           "  alert(1, 'a', { toString: function () { throw 1; } });\n"
                           "  alert();\n"
                           "  alert(null, undefined, [1, 2], h);\n"
                           "  console.log('x', 2);\n"
                           "  var r = alert('\\ud83d\\ude00', '\\ud800');\n"
                           "  return typeof r;\n"
                           "}",
                           "h\xC3\xA9");
  EXPECT_EQ(outcome_text(outcome), "undefined");
  EXPECT_EQ(host.alerts,
            (std::vector<std::string>{"1 a <unprintable>", "", "null undefined 1,2 h\xC3\xA9",
                                      "x 2", "\xF0\x9F\x98\x80 \xEF\xBF\xBD"}));
}

TEST(PacEngine, GlobalsLiveAsLongAsTheEngine) {
  FakeHost host;
  PacEngine engine = make_engine(host);
  // loads counts how many times the script ran in this engine, reading its own earlier value; one
  // load gives 1, and calls persists between find_proxy calls.
  ASSERT_TRUE(engine.load_script(
      "var loads = (typeof loads === 'number' ? loads : 0) + 1;\nvar calls = 0;\n"
      "function FindProxyForURL() { calls++; return loads + '/' + calls; }",
      "<pac>", true));
  EXPECT_EQ(outcome_text(engine.find_proxy("http://x/", "x")), "1/1");
  EXPECT_EQ(outcome_text(engine.find_proxy("http://x/", "x")), "1/2");

  // A moved engine is the same engine.
  PacEngine moved = std::move(engine);
  EXPECT_EQ(outcome_text(moved.find_proxy("http://x/", "x")), "1/3");
}

TEST(PacEngine, ErrorKindsDisplayTheirTexts) {
  EXPECT_EQ(PacEngineError::syntax("m").display(), "PAC script syntax error: m");
  EXPECT_EQ(PacEngineError::missing_function("F").display(),
            "PAC script does not define function `F`");
  EXPECT_EQ(PacEngineError::exception("m").display(), "PAC script threw an exception: m");
  EXPECT_EQ(PacEngineError::non_string_result("F").display(),
            "PAC function `F` returned a non-string value");
  EXPECT_EQ(PacEngineError::time_limit().display(),
            "PAC evaluation exceeded the configured time limit");
  EXPECT_EQ(PacEngineError::internal("m").display(), "internal PAC engine error: m");
  // Texts nest as given: the internal prefix is put before the whole display of the inner
  // exception error.
  EXPECT_EQ(PacEngineError::internal("failed to install PAC helper library: " +
                                     PacEngineError::exception("x").display())
                .display(),
            "internal PAC engine error: failed to install PAC helper library: PAC script threw an "
            "exception: x");
}

}  // namespace
