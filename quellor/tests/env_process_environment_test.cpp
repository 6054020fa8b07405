// Tests of reading the proxy variables from this process's own environment: the variables are set
// inside the test process and put back as they were afterwards.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/parsed_url.h"
#include "env/env_proxy_settings.h"
#include "print.h"

// The process environment as a null-terminated array of "NAME=value" strings. SetUp walks it
// directly because getenv only finds a name spelled exactly as asked, and every case spelling has
// to be cleared.
extern char** environ;

namespace {

using quellor::EnvProxySettings;
using quellor::EnvVariable;
using quellor::EnvVarRecord;
using quellor::ProxyEntry;
using quellor::ProxyList;

// Takes the name by value so it can fold only A-Z to lower case in place. For example
// "Https_Proxy" becomes "https_proxy" and counts, while a name with any other byte changed stays
// unmatched.
bool is_proxy_variable_name(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return name == "http_proxy" || name == "https_proxy" || name == "all_proxy" || name == "no_proxy";
}

// Clears every spelling of the four variables (and anything the test sets) for the test's
// duration, and puts the environment back as it was at the end.
class ProcessEnvironment : public ::testing::Test {
 protected:
  // Collects the matching entries first and unsets them in a second loop, because unsetenv
  // rearranges the very array the first loop walks.
  void SetUp() override {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const char* equals = std::strchr(*entry, '=');
      if (equals == nullptr) {
        continue;
      }
      // The name is what precedes the first "=", and the saved value is everything after it, so a
      // value containing "=" is restored whole.
      std::string name(*entry, static_cast<std::size_t>(equals - *entry));
      if (is_proxy_variable_name(name)) {
        saved_.emplace_back(std::move(name), std::string(equals + 1));
      }
    }
    for (const auto& [name, value] : saved_) {
      ASSERT_EQ(::unsetenv(name.c_str()), 0);
    }
  }

  // Unsets what the test set before restoring what SetUp saved. A saved spelling that the test
  // also set therefore ends with its earlier value.
  void TearDown() override {
    for (const std::string& name : set_) {
      ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : saved_) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  // The name is recorded before setenv, so TearDown removes it even when the assertion fails.
  // ASSERT_EQ here returns only from this helper, not from the test.
  void set(const std::string& name, const std::string& value) {
    set_.push_back(name);
    ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<std::string> set_;
};

// Two spellings of https_proxy are set and only Https_Proxy holds a valid value. The result
// therefore does not depend on where setenv places each entry in environ.
TEST_F(ProcessEnvironment, ReadsTheProcessVariablesOnce) {
  set("HTTPS_PROXY", "\xff not unicode");  // passed over
  set("Https_Proxy", " https://tls.example:8443 ");
  set("http_proxy", "");
  set("ALL_PROXY", "socks5h://user:secret@s1");
  set("no_proxy", "skip.example,with=equals");

  const EnvProxySettings settings = EnvProxySettings::from_env();

  // The entry has the surrounding blanks trimmed, while the record keeps the raw value exactly as
  // it was set.
  EXPECT_EQ(settings.https, ProxyEntry::http("https://tls.example:8443"));
  EXPECT_EQ(settings.https_record.variable,
            (EnvVariable{"Https_Proxy", " https://tls.example:8443 "}));
  EXPECT_EQ(settings.http, std::nullopt);
  EXPECT_EQ(settings.http_record,
            (EnvVarRecord{EnvVariable{"http_proxy", ""}, "proxy value is empty or has no host"}));
  // No port was written, so the SOCKS default 1080 is appended. Because of the credentials, the
  // address keeps its socks5h scheme.
  EXPECT_EQ(settings.all, ProxyEntry::socks("socks5h://user:secret@s1:1080"));
  EXPECT_EQ(settings.all_record.variable, (EnvVariable{"ALL_PROXY", "socks5h://user:secret@s1"}));
  // The value is everything after the first "=".
  EXPECT_EQ(settings.no_proxy_record.variable,
            (EnvVariable{"no_proxy", "skip.example,with=equals"}));

  // skip.example is listed in no_proxy and goes direct. api.example is not listed, and the empty
  // http_proxy counts as unset, so all_proxy answers for the http URL.
  const auto url = common::ParsedUrl::parse("https://skip.example/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(quellor::env_proxy_for(settings, *url).value(), ProxyList{ProxyEntry::direct()});
  const auto other = common::ParsedUrl::parse("http://api.example/");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(quellor::env_proxy_for(settings, *other).value(),
            ProxyList{ProxyEntry::socks("socks5h://user:secret@s1:1080")});
}

// SetUp removed every spelling, so the settings equal a default-constructed value with no records
// and no entries.
TEST_F(ProcessEnvironment, NoVariablesNoAnswer) {
  const EnvProxySettings settings = EnvProxySettings::from_env();
  EXPECT_EQ(settings, EnvProxySettings{});
}

}  // namespace
