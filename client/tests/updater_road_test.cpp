// The updater on the program's own road, in a private settings environment: the process-wide
// proxy selection taking https_proxy (a tinyproxy of this test) for a channel that is no loopback
// target; dravik_invoke as a child process that checks, installs and ends with code 0; and the
// one swap that a process may make.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_paths.h"
#include "child_process.h"
#include "client_test_support.h"
#include "eventually.h"
#include "proxy_peers.h"
#include "updater_test_support.h"

namespace {

using namespace updater_test;
using namespace std::chrono_literals;

TEST(UpdaterRoad, CheckGoesThroughTheResolvedProxy) {
  Site site;
  const std::string folder = site.dir() / "tinyproxy";
  std::filesystem::create_directories(folder);
  test_support::Tinyproxy tinyproxy(folder);
  // The only proxy variable of this private environment; the resolver reads it when it is built,
  // and no case before this one builds it.
  ASSERT_EQ(std::getenv("https_proxy"), nullptr);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(tinyproxy.port());
  ASSERT_EQ(::setenv("https_proxy", proxy.c_str(), 1), 0);

  const std::string port = std::to_string(site.service().https_port());
  client::UpdaterPlugin plugin = site.plugin("https://[::ffff:127.0.0.1]:" + port);
  site.serve_record(site.record(kOffered, "s"));
  client::AppBuilder builder = client::client_builder();
  builder.plugin(std::move(plugin));
  client_test::TestApp t = client_test::make_test_app(std::move(builder));
  EXPECT_EQ(client_test::describe(
                client_test::call(*t.app, "main", "update_check", client_test::json_payload("{}"))),
            R"(value {"version":"1.0.6","notes":"what changed"})");
  EXPECT_NE(tinyproxy.log().find("CONNECT [::ffff:7f00:1]:" + port + " HTTP/1.1"),
            std::string::npos)
      << tinyproxy.log();
  ::unsetenv("https_proxy");
}

// The harness trusts the test CA through SSL_CERT_FILE, as the program would trust a system
// root; the channel is on the loopback address and goes direct.
TEST(UpdaterRoad, HarnessChecksThenInstallsAndEndsWithCodeZero) {
  Site site;
  const std::string pki_folder = site.dir() / "pki";
  std::filesystem::create_directories(pki_folder);
  const test_support::PkiFiles pki = test_support::write_pki_files(pki_folder);
  ASSERT_EQ(::setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1), 0);
  const UpdatePackage package = site.package(kOffered, keys().release);
  site.serve_record(site.record(kOffered, package.signature_text));
  site.serve_package("/packages/update.tar", package.archive);

  const auto invoke = [&](const std::vector<std::string>& command) {
    std::vector<std::string> args = {
        "--window",         "main",        "--updater-key",         keys().release.public_key_text,
        "--updater-origin", site.origin(), "--updater-install-dir", site.install()};
    args.insert(args.end(), command.begin(), command.end());
    return client_test::run_child(build_paths::kDravikInvokePath, args, 60s);
  };

  const client_test::ChildResult checked = invoke({"update_check"});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.out, "resolved: {\"version\":\"1.0.6\",\"notes\":\"what changed\"}\n");
  EXPECT_TRUE(site.install_unchanged());

  const client_test::ChildResult installed =
      invoke({"--json", R"({"expectedVersion":"1.0.6"})", "update_install"});
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed.out, "");
  EXPECT_EQ(read_text(site.install() + "/VERSION"), "1.0.6\n");
  EXPECT_EQ(read_text(site.install() + "/dravik"), "new program");
  EXPECT_EQ(read_text(site.install() + ".previous/VERSION"), "1.0.5\n");
  EXPECT_EQ(read_text(site.install() + ".previous/dravik"), "old program");
  ::unsetenv("SSL_CERT_FILE");
}

// The program goes on from its old files after a swap, so a second install in the same process
// is refused, and the first one never answers (the loop it asked to end does not run here).
TEST(UpdaterRoad, AProcessSwapsOnce) {
  Site site;
  const UpdatePackage first = site.package(kOffered, keys().release);
  site.serve_record(site.record(kOffered, first.signature_text));
  site.serve_package("/packages/update.tar", first.archive);
  std::atomic<bool> first_answered{false};
  client::AppBuilder builder = client::client_builder();
  builder.plugin(site.plugin());
  client_test::TestApp t = client_test::make_test_app(std::move(builder));

  platform::shell::Call call;
  call.window = "main";
  call.command = "update_install";
  call.payload = client_test::json_payload(R"({"expectedVersion":"1.0.6"})");
  call.responder = platform::shell::Responder([&](client_test::Reply) { first_answered = true; });
  t.app->invoke(std::move(call));
  ASSERT_TRUE(test_support::eventually([&] {
    return std::filesystem::exists(site.install() + ".previous/VERSION") &&
           read_text(site.install() + "/VERSION") == "1.0.6\n";
  }));

  const UpdatePackage second = site.package("1.0.7", keys().release);
  site.serve_record(site.record("1.0.7", second.signature_text, "/packages/second.tar"));
  site.serve_package("/packages/second.tar", second.archive);
  EXPECT_EQ(client_test::describe(
                client_test::call(*t.app, "main", "update_install",
                                  client_test::json_payload(R"({"expectedVersion":"1.0.7"})"))),
            R"(rejected {"code":"updater_install_failed"})");
  EXPECT_EQ(read_text(site.install() + "/VERSION"), "1.0.6\n");
  EXPECT_EQ(read_text(site.install() + ".previous/VERSION"), "1.0.5\n");
  EXPECT_FALSE(first_answered);
}

}  // namespace
