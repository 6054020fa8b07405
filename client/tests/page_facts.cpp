// dravik_page_facts (test-only, never installed): prints what the web tests must agree with.
//
//   dravik_page_facts policy     the Content-Security-Policy header "/index.html" is served with
//                                from the packed interface, as the desktop shell sends it
//   dravik_page_facts commands   the command table as a JSON array of {"name", "kind"}, kind
//                                "sync" or "async"
//
// The web tests compose the same policy for their own server from the built folder, and keep a
// catalogue of the commands for their double of the native side; they compare both with this.
#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/desktop.h"
#include "lib/web_assets.h"
#include "native_api/command_table.h"
#include "platform/shell/asset_table.h"

namespace {

int print_policy() {
  const platform::shell::EmbeddedAssets assets(client::embedded_web_assets());
  auto page =
      platform::shell::serve_asset(assets, "/index.html", client::content_security_policy());
  if (!page || page->key != "/index.html") {
    std::cerr << "dravik_page_facts: the packed interface has no /index.html\n";
    return 1;
  }
  std::cout << page->content_policy << "\n";
  return 0;
}

int print_commands() {
  using client::native_api::CommandKind;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& info : client::native_api::kCommandTable) {
    out.push_back({{"name", std::string(info.name)},
                   {"kind", info.kind == CommandKind::sync ? "sync" : "async"}});
  }
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "policy") {
    return print_policy();
  }
  if (what == "commands") {
    return print_commands();
  }
  std::cerr << "usage: dravik_page_facts policy|commands\n";
  return 2;
}
