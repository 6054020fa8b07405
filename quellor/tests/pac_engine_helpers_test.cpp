// Tests of the PAC helper libraries inside a real engine: host-name and network tests, shell
// patterns, the date and time ranges against a replaced Date, and the IPv6-aware Ex family.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pac/pac_engine.h"
#include "types/ip_address.h"

namespace {

using namespace std::chrono_literals;
using quellor::IpAddress;
using quellor::PacEngine;

// A wall-clock reading as the fake Date reports it; the weekday is worked out from the date.
struct Moment {
  int year;
  unsigned month;  // 1 to 12
  unsigned day;
  int hours = 0;
  int minutes = 0;
  int seconds = 0;

  // "year month(0-11) day weekday hours minutes seconds", as the test script reads it.
  std::string fields() const {
    // Builds a calendar date from the fields so the weekday can be derived rather than written by
    // hand in each case.
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                           std::chrono::day{day}};
    // c_encoding counts 0 for Sunday up to 6 for Saturday, the same numbering as Date.getDay. For
    // example, 2025-02-10 gives 1.
    const unsigned weekday = std::chrono::weekday{std::chrono::sys_days{date}}.c_encoding();
    // The month is written one lower because Date months count from 0. Moment{2025, 2, 10} at its
    // default time gives "2025 1 10 1 0 0 0".
    return std::to_string(year) + " " + std::to_string(month - 1) + " " + std::to_string(day) +
           " " + std::to_string(weekday) + " " + std::to_string(hours) + " " +
           std::to_string(minutes) + " " + std::to_string(seconds);
  }
};

// Replaces Date with a constructor that returns a fixed reading, taken from the URL argument
// ("local|utc"), then evaluates the host argument as an expression.
constexpr const char* kScript = R"js(
var NOW = null;
Date = function () { return NOW; };
function reading(text) {
  var p = text.split(' ');
  for (var i = 0; i < p.length; i++) { p[i] = Number(p[i]); }
  return p;
}
function FindProxyForURL(url, host) {
  var halves = url.split('|');
  var l = reading(halves[0]);
  var u = reading(halves[1]);
  NOW = {
    getFullYear: function () { return l[0]; }, getMonth: function () { return l[1]; },
    getDate: function () { return l[2]; }, getDay: function () { return l[3]; },
    getHours: function () { return l[4]; }, getMinutes: function () { return l[5]; },
    getSeconds: function () { return l[6]; },
    getUTCFullYear: function () { return u[0]; }, getUTCMonth: function () { return u[1]; },
    getUTCDate: function () { return u[2]; }, getUTCDay: function () { return u[3]; },
    getUTCHours: function () { return u[4]; }, getUTCMinutes: function () { return u[5]; },
    getUTCSeconds: function () { return u[6]; }
  };
  return String(eval(host));
}
)js";

// expected is the String form of the expression's value, or "error: " followed by the engine's
// error display.
struct Case {
  const char* expression;
  const char* expected;
  // Each case is read at this local moment unless it sets its own.
  Moment local = {2025, 2, 10, 12, 0, 0};  // a Monday
  std::optional<Moment> utc = {};          // the same as local when absent
};

// gtest builds a fresh fixture for each test, so every test gets its own engine, lookup log and
// alert log.
class PacHelpers : public testing::Test {
 protected:
  PacHelpers() {
    quellor::PacEngineOptions options;
    // Each lookup is logged before answering from names_. An unknown name gets an empty list,
    // which the helpers treat as unresolvable.
    options.resolve_host = [this](const std::string& host) {
      lookups_.push_back(host);
      const auto it = names_.find(host);
      return it == names_.end() ? std::vector<IpAddress>{} : it->second;
    };
    options.probe_local_address = [](IpAddress::Family) { return std::nullopt; };
    options.alert = [this](std::string_view line) { alerts_.emplace_back(line); };
    // Only a hang guard: the exhaustive pattern comparison alone runs past the default 10 s in
    // the thread-sanitizer build on a busy machine.
    options.time_limit = std::chrono::seconds(120);
    auto engine = PacEngine::create(std::move(options));
    EXPECT_TRUE(engine.has_value()) << engine.error().display();
    engine_.emplace(std::move(*engine));
    const auto loaded = engine_->load_script(kScript, "<pac>", true);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
    // Filled after loading, which works because the script's top level only defines functions and
    // does no lookups.
    names_["intranet.test"] = {*quellor::parse_ip_address("10.20.30.40")};
  }

  // The URL argument carries "local|utc", with utc defaulting to local, and the host argument
  // carries the expression. Errors become strings so that one comparison covers both outcomes.
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const std::string when = c.local.fields() + "|" + c.utc.value_or(c.local).fields();
      const auto outcome = engine_->find_proxy(when, c.expression);
      EXPECT_EQ(outcome ? *outcome : "error: " + outcome.error().display(), c.expected)
          << c.expression << " at " << when;
    }
  }

  std::map<std::string, std::vector<IpAddress>> names_;
  std::vector<std::string> lookups_;
  std::vector<std::string> alerts_;
  // Declared last so it is destroyed first, before the containers its callbacks write to.
  std::optional<PacEngine> engine_;
};

// dnsDomainIs is a plain case-sensitive suffix test, so 'xlan.test' ends with 'lan.test' and an
// empty suffix always matches. localHostOrDomainIs accepts a plain host equal to the domain's
// first label, but a dotted host only if it is identical. None of these resolve names.
TEST_F(PacHelpers, HostNameTests) {
  check({
      {"isPlainHostName('srv')", "true"},
      {"isPlainHostName('srv.lan')", "false"},
      {"isPlainHostName(undefined)", "true"},
      {"dnsDomainIs('srv.lan.test', '.lan.test')", "true"},
      {"dnsDomainIs('srv.lan.test', 'lan.test')", "true"},
      {"dnsDomainIs('xlan.test', 'lan.test')", "true"},
      {"dnsDomainIs('lan.test', 'srv.lan.test')", "false"},
      {"dnsDomainIs('srv.lan.test', '.LAN.test')", "false"},
      {"dnsDomainIs('srv', '')", "true"},
      {"localHostOrDomainIs('srv', 'srv.lan.test')", "true"},
      {"localHostOrDomainIs('srv.lan.test', 'srv.lan.test')", "true"},
      {"localHostOrDomainIs('srv.other.test', 'srv.lan.test')", "false"},
      {"localHostOrDomainIs('other', 'srv.lan.test')", "false"},
      {"localHostOrDomainIs('srv', 'srv')", "true"},
      {"dnsDomainLevels('www.lan.test')", "2"},
      {"dnsDomainLevels('srv')", "0"},
      {"getClientVersion()", "1.0"},
  });
  EXPECT_TRUE(lookups_.empty());
}

TEST_F(PacHelpers, IsInNetComparesMaskedAddressesAndResolvesNames) {
  check({
      {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('10.1.2.3', '10.0.0.0', '255.255.255.256')", "false"},
      {"isInNet('10.1.2.3', '10.0.0.0', '255.255.0.0')", "false"},
      {"isInNet('10.1.2.3', '10.0.0', '255.0.0.0')", "false"},
      {"isInNet('255.255.255.255', '255.255.255.0', '255.255.255.0')", "true"},
      {"isInNet('010.001.2.3', '10.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('intranet.test', '10.20.0.0', '255.255.0.0')", "true"},
      {"isInNet('intranet.test', '10.21.0.0', '255.255.0.0')", "false"},
      {"isInNet('missing.test', '0.0.0.0', '0.0.0.0')", "false"},
  });
  EXPECT_EQ(lookups_, (std::vector<std::string>{"intranet.test", "intranet.test", "missing.test"}));
}

// Matching is anchored and case-sensitive. A class negates with "!" or "^", a "]" right after the
// opening bracket is a member, and an unclosed "[" is literal. Regular-expression metacharacters
// are literal. "*" and "?" never match a newline. Non-string arguments go through String, so
// undefined matches 'undef*'.
TEST_F(PacHelpers, ShellPatterns) {
  check({
      {"shExpMatch('a.b', 'a?b')", "true"},
      {"shExpMatch('a.b', 'a*b')", "true"},
      {"shExpMatch('axb', 'a.b')", "false"},
      {"shExpMatch('A.B', 'a.b')", "false"},
      {"shExpMatch('file5', 'file[0-9]')", "true"},
      {"shExpMatch('file5', 'file[!0-9]')", "false"},
      {"shExpMatch('filex', 'file[!0-9]')", "true"},
      {"shExpMatch('filex', 'file[^0-9]')", "true"},
      {"shExpMatch('file]', 'file[]]')", "true"},
      {"shExpMatch('file]', 'file[!]]')", "false"},
      {"shExpMatch('x^', 'x[a^]')", "true"},
      {"shExpMatch('a[b', 'a[b')", "true"},
      {"shExpMatch('a[!b', 'a[!b')", "true"},
      {"shExpMatch('[]', '[]')", "true"},
      {"shExpMatch('x\\\\', 'x[\\\\]')", "true"},
      {"shExpMatch('a\\\\b', 'a\\\\b')", "true"},
      {"shExpMatch('a+b', 'a+b')", "true"},
      {"shExpMatch('aab', 'a+b')", "false"},
      {"shExpMatch('(x)|{1}$^', '(x)|{1}$^')", "true"},
      {"shExpMatch('x]', 'x]')", "true"},
      {"shExpMatch('a', 'a|b')", "false"},
      {"shExpMatch('line\\nbreak', '*')", "false"},
      {"shExpMatch('line\\nbreak', 'line?break')", "false"},
      {"shExpMatch('', '*')", "true"},
      {"shExpMatch('', '')", "true"},
      {"shExpMatch('abc', '')", "false"},
      {"shExpMatch('b', '[z-a]')", "false"},
      {"shExpMatch('b', '[z-a]')", "false"},
      {"shExpMatch('__proto__', '__proto__') && shExpMatch('__proto__', '__proto__')", "true"},
      {"shExpMatch(undefined, 'undef*')", "true"},
      {"shExpMatch(12, '1?')", "true"},
      {"shExpMatch('www.lan.test', '*.lan.test')", "true"},
      {"shExpMatch('lan.test', '*.lan.test')", "false"},
  });
}

// shExpMatch runs no regular expression for a pattern of several stars; its answers must still be
// those of the anchored expression that the pattern translates to. Every pattern of up to three
// parts is compared with that expression on every text of up to three characters, line
// terminators included, and every pattern of up to five characters "*", "?" and "a" on every
// text of up to four characters.
constexpr const char* kShellPatternOracle = R"js((function () {
  function translate(pattern) {
    var out = '^';
    var i = 0;
    while (i < pattern.length) {
      var c = pattern.charAt(i);
      if (c === '*') { out += '.*'; i++; }
      else if (c === '?') { out += '.'; i++; }
      else if (c === '[') {
        var j = i + 1;
        var negate = false;
        if (j < pattern.length && (pattern.charAt(j) === '!' || pattern.charAt(j) === '^')) {
          negate = true; j++;
        }
        var members = '';
        if (j < pattern.length && pattern.charAt(j) === ']') { members += '\\]'; j++; }
        var close = pattern.indexOf(']', j);
        if (close === -1) { out += '\\['; i++; }
        else {
          for (var k = j; k < close; k++) {
            var m = pattern.charAt(k);
            members += m === '\\' ? '\\\\' : m;
          }
          out += '[' + (negate ? '^' : '') + members + ']';
          i = close + 1;
        }
      } else { out += '.+^${}()|\\]'.indexOf(c) !== -1 ? '\\' + c : c; i++; }
    }
    return out + '$';
  }
  function words(alphabet, most) {
    var all = [''];
    var last = [''];
    for (var n = 0; n < most; n++) {
      var longer = [];
      for (var i = 0; i < last.length; i++) {
        for (var j = 0; j < alphabet.length; j++) { longer.push(last[i] + alphabet[j]); }
      }
      all = all.concat(longer);
      last = longer;
    }
    return all;
  }
  // Every kind of piece, then longer runs of stars.
  var corpora = [
    [words(['a', '*', '?', '[!a]', '[\n]', '\n', '[', '\\'], 3),
     words(['a', '[', '\n', '\u2028', '\\'], 3)],
    [words(['a', '*', '?'], 5), words(['a', 'b', '\n'], 4)]
  ];
  var compared = 0;
  for (var c = 0; c < corpora.length; c++) {
    var patterns = corpora[c][0];
    var texts = corpora[c][1];
    for (var p = 0; p < patterns.length; p++) {
      var expression = null;
      try { expression = new RegExp(translate(patterns[p])); } catch (e) {}
      for (var t = 0; t < texts.length; t++) {
        var expected = expression !== null && expression.test(texts[t]);
        if (shExpMatch(texts[t], patterns[p]) !== expected) {
          return 'differs: ' + JSON.stringify(texts[t]) + ' ' + JSON.stringify(patterns[p]);
        }
        compared++;
      }
    }
  }
  return 'agree ' + compared;
})())js";

// 135304 counts every pattern-text pair compared. The first corpus has 1+8+64+512=585 patterns and
// 1+5+25+125=156 texts, giving 91260. The second has 364 patterns and 121 texts, giving 44044. A
// pattern whose translation RegExp rejects must match nothing.
TEST_F(PacHelpers, ShellPatternsAnswerAsTheirRegularExpression) {
  check({{kShellPatternOracle, "agree 135304"}});
}

// Many "*" against a text that almost matches: exponential work for a backtracking matcher,
// a plain answer here (Duktape's regular-expression step limit would end a backtracking match
// with an exception after several seconds, well within the engine's limit).
TEST_F(PacHelpers, ShellPatternsWithManyStarsAnswerWithoutBacktracking) {
  // Thirty "a" and a "b".
  const std::string text = "new Array(31).join('a') + 'b'";
  // new Array(n).join(s) repeats s n-1 times, and the text is thirty "a" then "b". 29 "*a" plus
  // "*ab" need exactly 30 "a", so that case matches, while 30 copies need 31. After the newline is
  // appended, a trailing "*" or "?" cannot consume it, but the negated class "[!x]" can.
  check({
      {("shExpMatch(" + text + ", new Array(31).join('*a') + '*ac')").c_str(), "false"},
      {("shExpMatch(" + text + ", new Array(30).join('*a') + '*ab')").c_str(), "true"},
      {("shExpMatch(" + text + ", new Array(31).join('*a') + '*ab')").c_str(), "false"},
      {("shExpMatch(" + text + " + '\\n', new Array(30).join('*a') + '*ab*')").c_str(), "false"},
      {("shExpMatch(" + text + " + '\\n', new Array(30).join('*a') + '*ab?')").c_str(), "false"},
      {("shExpMatch(" + text + " + '\\n', new Array(30).join('*a') + '*ab[!x]')").c_str(), "true"},
  });
}

// 200 distinct patterns, each followed by a near miss. A stale or evicted cache entry would turn
// one answer wrong.
TEST_F(PacHelpers, ShellPatternCacheStaysCorrectPastItsSize) {
  check(
      {{"(function () { var ok = true; for (var i = 0; i < 200; i++) {"
        " ok = ok && shExpMatch('h' + i + '.test', 'h' + i + '.*') && !shExpMatch('h' + i,"
        " 'h' + (i + 1)); } return ok; })()",
        "true"}});
}

// Ranges wrap across the week (SAT to MON), and day names are accepted in lower case. "GMT" is
// honoured only in upper case and only as the final argument, switching to the UTC reading. Three
// day arguments, no argument, or an unknown name give false.
TEST_F(PacHelpers, WeekdayRange) {
  const Moment sunday{2025, 2, 16, 12, 0, 0};
  const Moment monday{2025, 2, 17, 12, 0, 0};
  const Moment tuesday{2025, 2, 18, 12, 0, 0};
  const Moment friday{2025, 2, 21, 12, 0, 0};
  // Local Sunday shortly after midnight, still Saturday in UTC.
  const Moment sunday_early{2025, 2, 16, 0, 30, 0};
  // Local 00:30 Sunday, which is 23:30 Saturday in UTC.
  const Moment saturday_late{2025, 2, 15, 23, 30, 0};
  check({
      {"weekdayRange('SAT', 'MON')", "true", sunday},
      {"weekdayRange('SAT', 'MON')", "true", monday},
      {"weekdayRange('SAT', 'MON')", "false", tuesday},
      {"weekdayRange('MON', 'FRI')", "false", sunday},
      {"weekdayRange('MON', 'FRI')", "true", friday},
      {"weekdayRange('FRI', 'FRI')", "true", friday},
      {"weekdayRange('sun')", "true", sunday},
      {"weekdayRange('SUN')", "false", monday},
      {"weekdayRange('SAT', 'MON', 'TUE')", "false", sunday},
      {"weekdayRange('GMT')", "false", sunday},
      {"weekdayRange()", "false", sunday},
      {"weekdayRange('XYZ')", "false", sunday},
      {"weekdayRange('SUN', 'GMT')", "false", sunday_early, saturday_late},
      {"weekdayRange('SAT', 'GMT')", "true", sunday_early, saturday_late},
      {"weekdayRange('SAT')", "false", sunday_early, saturday_late},
      {"weekdayRange('SAT', 'gmt')", "false", sunday_early, saturday_late},
  });
}

// Days 1 to 31 may be numbers or digit strings without blanks or fractions. Day and month ranges
// wrap past the year end. Mixed forms such as a day with a year are refused. A final "GMT" reads
// the UTC date, which here is still in February while the local date is March 1.
TEST_F(PacHelpers, DateRange) {
  const Moment feb10{2025, 2, 10};
  const Moment feb20{2025, 2, 20};
  const Moment jan1{2026, 1, 1};
  const Moment mar1_local{2025, 3, 1, 0, 30};
  const Moment feb28_utc{2025, 2, 28, 23, 30};
  check({
      {"dateRange(1, 15)", "true", feb10},
      {"dateRange(15, 1)", "false", feb10},
      {"dateRange(15, 1)", "true", feb20},
      {"dateRange(10)", "true", feb10},
      {"dateRange('10')", "true", feb10},
      {"dateRange(' 10')", "false", feb10},
      {"dateRange(10.5)", "false", feb10},
      {"dateRange(true)", "false", feb10},
      {"dateRange(32)", "false", feb10},
      {"dateRange(0)", "false", feb10},
      {"dateRange()", "false", feb10},
      {"dateRange('JAN', 'MAR')", "true", feb10},
      {"dateRange('feb')", "true", feb10},
      {"dateRange('MAR', 'JAN')", "false", feb10},
      {"dateRange('NOV', 'FEB')", "true", feb10},
      {"dateRange(2024, 2025)", "true", feb10},
      {"dateRange(2025)", "true", feb10},
      {"dateRange('2024')", "false", feb10},
      {"dateRange(2026, 2024)", "false", feb10},
      {"dateRange(1, 'FEB', 15, 'FEB')", "true", feb10},
      {"dateRange(1, 'FEB', 15, 'FEB')", "false", feb20},
      {"dateRange(20, 'DEC', 15, 'JAN')", "true", jan1},
      {"dateRange(20, 'DEC', 15, 'JAN')", "false", feb10},
      {"dateRange('JAN', 2025, 'MAR', 2025)", "true", feb10},
      {"dateRange('DEC', 2025, 'JAN', 2026)", "true", jan1},
      {"dateRange('MAR', 2025, 'JAN', 2025)", "false", feb10},
      {"dateRange(1, 'JAN', 2025, 28, 'FEB', 2025)", "true", feb10},
      {"dateRange(11, 'FEB', 2025, 1, 'JAN', 2026)", "false", feb10},
      {"dateRange(1, 2025)", "false", feb10},
      {"dateRange(1, 2, 3)", "false", feb10},
      {"dateRange('MAR')", "true", mar1_local, feb28_utc},
      {"dateRange('MAR', 'GMT')", "false", mar1_local, feb28_utc},
      {"dateRange('FEB', 'GMT')", "true", mar1_local, feb28_utc},
      {"dateRange(28, 'GMT')", "true", mar1_local, feb28_utc},
  });
}

// A single hour covers that whole hour. End bounds are exclusive, so timeRange(22, 6) is false at
// 06:00:00 and ranges wrap past midnight. 24 works only as an end. Equal start and end in the
// seconds form cover that one second. Out-of-range fields or argument counts of 3 or 0 give false.
// A final "GMT" reads the UTC hour.
TEST_F(PacHelpers, TimeRange) {
  const auto at = [](int h, int m, int s) { return Moment{2025, 2, 10, h, m, s}; };
  check({
      {"timeRange(22, 6)", "true", at(23, 0, 0)},
      {"timeRange(22, 6)", "true", at(5, 59, 59)},
      {"timeRange(22, 6)", "false", at(6, 0, 0)},
      {"timeRange(22, 6)", "false", at(21, 59, 59)},
      {"timeRange(12)", "true", at(12, 0, 0)},
      {"timeRange(12)", "true", at(12, 59, 59)},
      {"timeRange(12)", "false", at(13, 0, 0)},
      {"timeRange(25)", "false", at(1, 0, 0)},
      {"timeRange(24)", "false", at(0, 0, 0)},
      {"timeRange(22, 24)", "true", at(23, 59, 59)},
      {"timeRange(12, 30, 13, 0)", "true", at(12, 45, 0)},
      {"timeRange(12, 30, 13, 0)", "false", at(13, 0, 0)},
      {"timeRange(12, 60, 13, 0)", "false", at(12, 45, 0)},
      {"timeRange(12, 0, 0, 12, 0, 0)", "true", at(12, 0, 0)},
      {"timeRange(12, 0, 0, 12, 0, 0)", "false", at(12, 0, 1)},
      {"timeRange(12, 0, 30, 12, 0, 40)", "true", at(12, 0, 39)},
      {"timeRange(12, 0, 30, 12, 0, 40)", "false", at(12, 0, 40)},
      {"timeRange(12, 0, 60, 13, 0, 0)", "false", at(12, 30, 0)},
      {"timeRange('12', '13')", "true", at(12, 30, 0)},
      {"timeRange(-1)", "false", at(0, 0, 0)},
      {"timeRange(1.5)", "false", at(1, 0, 0)},
      {"timeRange('x')", "false", at(0, 0, 0)},
      {"timeRange(1, 2, 3)", "false", at(1, 30, 0)},
      {"timeRange()", "false", at(1, 30, 0)},
      {"timeRange(12, 'GMT')", "true", at(13, 0, 0), at(12, 0, 0)},
      {"timeRange(12)", "false", at(13, 0, 0), at(12, 0, 0)},
  });
}

// The list is split on ";", and blank or empty items are skipped. Invalid prefixes such as "/129",
// "/33", "/" or "/x8" are skipped while a later valid one may still match, and a bare address must
// match exactly. Families never cross, so a mapped address is not in 10/8 and ::/0 holds no IPv4.
// A "%" zone is ignored and names are never resolved.
TEST_F(PacHelpers, IsInNetExMatchesPrefixesOfTheAddressFamily) {
  check({
      {"isInNetEx('2001:db8::1', '10.0.0.0/8;2001:db8::/32')", "true"},
      {"isInNetEx('2001:db8::1', '2001:db8::/129')", "false"},
      {"isInNetEx('2001:db8::1', '2001:db8::/129;2001:db8::/32')", "true"},
      {"isInNetEx('10.1.2.3', '10.0.0.0/33;10.0.0.0/8')", "true"},
      {"isInNetEx('10.1.2.3', ' 10.0.0.0/8 ')", "true"},
      {"isInNetEx('10.1.2.3', ';;10.0.0.0/8;')", "true"},
      {"isInNetEx('10.1.2.3', '10.1.2.3')", "true"},
      {"isInNetEx('10.1.2.4', '10.1.2.3')", "false"},
      {"isInNetEx('10.1.2.3', '10.0.0.0/')", "false"},
      {"isInNetEx('10.1.2.3', '10.0.0.0/x8')", "false"},
      {"isInNetEx('10.1.3.3', '10.1.2.0/23')", "true"},
      {"isInNetEx('10.1.4.3', '10.1.2.0/23')", "false"},
      {"isInNetEx('1.2.3.4', '0.0.0.0/0')", "true"},
      {"isInNetEx('1.2.3.4', '::/0')", "false"},
      {"isInNetEx('2001:db8:8000::1', '2001:db8:8000::/33')", "true"},
      {"isInNetEx('2001:db8:7fff::1', '2001:db8:8000::/33')", "false"},
      {"isInNetEx('fe80::1%eth0', 'fe80::/10')", "true"},
      {"isInNetEx('::ffff:10.1.2.3', '::ffff:10.0.0.0/104')", "true"},
      {"isInNetEx('::ffff:10.1.2.3', '10.0.0.0/8')", "false"},
      {"isInNetEx('intranet.test', '10.0.0.0/8')", "false"},
      // IPv6 text rules.
      {"isInNetEx('::', '::/0')", "true"},
      {"isInNetEx('::1.2.3.4', '::/0')", "true"},
      {"isInNetEx('1:2:3:4:5:6:1.2.3.4', '::/0')", "true"},
      {"isInNetEx('1:2:3:4:5:6:7:8', '::/0')", "true"},
      {"isInNetEx('ABCD:EF01::', 'abcd:ef01::/32')", "true"},
      {"isInNetEx('1::2::3', '::/0')", "false"},
      {"isInNetEx('1:2:3:4:5:6:7:8:9', '::/0')", "false"},
      {"isInNetEx('1:2:3:4:5:6:7', '::/0')", "false"},
      {"isInNetEx('1:2:3:4:5:6:7::8', '::/0')", "false"},
      {"isInNetEx(':1::2', '::/0')", "false"},
      {"isInNetEx('1::2:', '::/0')", "false"},
      {"isInNetEx('12345::', '::/0')", "false"},
      {"isInNetEx('1.2.3.4::', '::/0')", "false"},
      {"isInNetEx('::1.2.3', '::/0')", "false"},
  });
  EXPECT_TRUE(lookups_.empty());
}

TEST_F(PacHelpers, SortIpAddressList) {
  check({
      {"sortIpAddressList('10.0.0.2;::1;10.0.0.1')", "::1;10.0.0.1;10.0.0.2"},
      {"sortIpAddressList(' 10.0.0.9 ; 2001:db8::2;2001:db8::1 ')",
       "2001:db8::1;2001:db8::2;10.0.0.9"},
      {"sortIpAddressList('::ffff:1.2.3.4;::1')", "::1;::ffff:1.2.3.4"},
      {"sortIpAddressList('10.0.0.1;010.0.0.1;9.0.0.1')", "9.0.0.1;10.0.0.1;010.0.0.1"},
      {"sortIpAddressList('010.0.0.1;10.0.0.1')", "010.0.0.1;10.0.0.1"},
      {"sortIpAddressList('10.0.0.2;;10.0.0.1')", "false"},
      {"sortIpAddressList('10.0.0.1;')", "false"},
      {"sortIpAddressList('')", "false"},
      {"sortIpAddressList('x.test;10.0.0.1')", "false"},
  });
  EXPECT_TRUE(lookups_.empty());
}

TEST_F(PacHelpers, OnlyThePublicFunctionsBecomeGlobal) {
  // The helper library's internal names must stay out of the global scope. console is present with
  // log as its only key, and log is the same function as alert.
  check({
      {"typeof text + typeof parseDottedQuad + typeof parseAddress + typeof WEEKDAYS + typeof "
       "translatePattern + typeof patternCache",
       "undefinedundefinedundefinedundefinedundefinedundefined"},
      {"console.log === alert && Object.keys(console).join()", "log"},
  });
  // console.log joins the String form of each argument with single spaces, sends the line to the
  // alert callback, and returns undefined.
  check({{"console.log('a', 1, null)", "undefined"}});
  EXPECT_EQ(alerts_, std::vector<std::string>{"a 1 null"});
}

}  // namespace
