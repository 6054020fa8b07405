// The process-wide proxy selection over the application's real resolver. The program runs in a
// private settings environment whose only proxy variable is https_proxy=http://127.0.0.1:9, set
// before it starts (see cmake/private_desktop_settings.cmake).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyfile_test_support.h"
#include "network_test_support.h"

extern char** environ;

namespace {

using namespace network_test;
using client::network::check_system_proxy;
using client::network::proxy_for_request;
using client::network::resolve_proxy_async;

// Every variable whose name is a proxy variable's under ASCII case folding, as "name=value".
std::vector<std::string> proxy_variables() {
  std::vector<std::string> found;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    for (char& c : name) {
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (name == "http_proxy" || name == "https_proxy" || name == "all_proxy" ||
        name == "no_proxy") {
      found.push_back(text);
    }
  }
  return found;
}

TEST(GlobalProxySelection, RunsInAPrivateEnvironment) {
  EXPECT_EQ(proxy_settings_test::private_store_problem(), "");
  EXPECT_EQ(proxy_variables(), std::vector<std::string>{"https_proxy=http://127.0.0.1:9"});
}

TEST(GlobalProxySelection, AnswersFromTheEnvironment) {
  ASSERT_EQ(proxy_settings_test::private_store_problem(), "");
  ASSERT_EQ(proxy_variables(), std::vector<std::string>{"https_proxy=http://127.0.0.1:9"});
  proxy_settings_test::clear_private_store();
  kit::Runtime runtime(test_runtime());
  // A mapped IPv4 address is no loopback target: the resolver answers the environment's proxy.
  EXPECT_EQ(text(run(runtime, resolve_proxy_async(url("https://[::ffff:127.0.0.1]:1/")))),
            "http://127.0.0.1:9/");
  EXPECT_EQ(text(proxy_for_request(url("wss://[::ffff:127.0.0.1]:1/"))), "http://127.0.0.1:9/");
  EXPECT_EQ(text(run(runtime, resolve_proxy_async(url("https://127.0.0.1:1/")))), "DIRECT");
  EXPECT_EQ(text(run(runtime, resolve_proxy_async(url("ws://localhost:8080/")))), "DIRECT");
  // The variable exists, so a direct https connection agrees with the settings.
  EXPECT_TRUE(check_system_proxy(url("https://[::ffff:127.0.0.1]:1/")));
}

}  // namespace
