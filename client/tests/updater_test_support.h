// The updater tests' site: the service double serving the stable channel and packages, a key pair
// of the minisign tool, an installed package to update, and the plugin that points at all three.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "lib/app.h"
#include "service_double.h"
#include "test_pki.h"
#include "update_package_test_support.h"
#include "updater/check_stable_channel.h"
#include "updater/updater_plugin.h"

namespace updater_test {

using namespace update_package_test;
using test_support::ServiceDouble;

// The running client's version, and one above it.
inline constexpr std::string_view kRunning = "1.0.5";
inline constexpr std::string_view kOffered = "1.0.6";

inline const std::string kChannelPath(client::updater::kStableChannelPath);

// Key pairs are slow to make: one "release" pair (the plugin's) and one "other" per program.
struct Keys {
  ScratchDir folder{kKeyFolder};
  MinisignKeyPair release = make_minisign_key_pair(folder.path(), "release");
  MinisignKeyPair other = make_minisign_key_pair(folder.path(), "other");
};
inline const Keys& keys() {
  static const Keys made;
  return made;
}

// A client tree: the program and a file beside it.
inline void write_tree(const std::string& folder, std::string_view program) {
  std::filesystem::create_directories(folder + "/models");
  write_file(folder + "/dravik", program);
  write_file(folder + "/models/readme.txt", "models");
}

inline std::string read_text(const std::string& path) {
  const Bytes bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

class Site {
 public:
  Site() : double_(double_folder()), install_(dir_ / "site/install") {
    write_tree(install_, "old program");
    write_file(install_ + "/VERSION", std::string(kRunning) + "\n");
  }

  ServiceDouble& service() { return double_; }
  const std::string& install() const { return install_; }
  const ScratchDir& dir() const { return dir_; }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(double_.https_port()); }

  // The plugin of the tests: the release key, the double's origin (or `origin`), the install
  // fixture and the test CA.
  client::UpdaterPlugin plugin(std::optional<std::string> origin = std::nullopt) const {
    client::UpdaterPlugin plugin;
    plugin.pubkey = keys().release.public_key_text;
    plugin.origin = origin ? *origin : this->origin();
    plugin.install_dir = [dir = install_] { return std::optional<std::string>(dir); };
    plugin.connect.extra_trusted_pem = test_support::test_pki().ca_cert;
    return plugin;
  }

  // A package of a new tree whose VERSION says `version`, signed with `key`.
  UpdatePackage package(std::string_view version, const MinisignKeyPair& key) {
    const std::string name = "release-" + std::to_string(++packages_);
    write_tree(dir_ / name, "new program");
    return make_update_package(dir_ / name, std::string(version), key, dir_ / (name + ".tar"));
  }

  // The double serves `archive` at `path` (with any answer keys of `extra`).
  void serve_package(const std::string& path, const Bytes& archive,
                     nlohmann::json extra = nlohmann::json::object()) {
    extra["body_hex"] = common::to_hex(archive);
    double_.script("GET", path, extra);
  }

  // The channel answers this record.
  void serve_record(const nlohmann::json& record) {
    double_.script("GET", kChannelPath, {{"status", 200}, {"body", record.dump()}});
  }

  // A record offering `version` with the package at `path` of the double.
  nlohmann::json record(std::string_view version, const std::string& signature,
                        const std::string& path = "/packages/update.tar") const {
    return {{"version", version},
            {"notes", "what changed"},
            {"platforms",
             {{"linux-x86_64-tar", {{"url", origin() + path}, {"signature", signature}}}}}};
  }

  // The install as it was made: the old tree, and nothing beside it.
  bool install_unchanged() const {
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "site")) {
      beside.push_back(entry.path().filename().string());
    }
    return beside == std::vector<std::string>{"install"} &&
           read_text(install_ + "/VERSION") == std::string(kRunning) + "\n" &&
           read_text(install_ + "/dravik") == "old program";
  }

  // The targets the double was asked for, in order.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const ServiceDouble::Request& request : double_.requests()) {
      out.push_back(request.target);
    }
    return out;
  }

 private:
  std::string double_folder() {
    const std::string folder = dir_ / "double";
    std::filesystem::create_directories(folder);
    return folder;
  }

  ScratchDir dir_;
  ServiceDouble double_;
  std::string install_;
  int packages_ = 0;
};

}  // namespace updater_test
