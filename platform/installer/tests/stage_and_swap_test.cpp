// Installing update packages: the swap by exchange and by two renames, the older ".previous"
// replaced without following its links, every refusal leaving the install, its ".previous" and the
// parent folder without a staging folder, and the package tool's deterministic archives.
#include "platform/installer/stage_and_swap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update_package_test_support.h"

namespace {

using platform::installer::InstallerCalls;
using platform::installer::InstallFailure;
using platform::installer::stage_and_swap;
using platform::installer::system_installer_calls;
using namespace update_package_test;
namespace fs = std::filesystem;

constexpr std::string_view kOffered = "1.0.6";

// A tree as "mode kind [content]" per relative path ("." is the root itself), links not followed.
using TreeDigest = std::map<std::string, std::string>;

std::string describe(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(status.permissions()));
  switch (status.type()) {
    case fs::file_type::directory:
      return std::string(mode) + " dir";
    case fs::file_type::symlink:
      return std::string(mode) + " link " + fs::read_symlink(path).string();
    case fs::file_type::regular: {
      const Bytes bytes = read_file(path.string());
      return std::string(mode) + " file " + std::string(bytes.begin(), bytes.end());
    }
    default:
      return std::string(mode) + " other";
  }
}

// Empty when nothing is there.
TreeDigest digest(const std::string& root) {
  TreeDigest tree;
  if (!fs::exists(fs::symlink_status(root))) {
    return tree;
  }
  tree["."] = describe(root);
  if (fs::is_directory(fs::symlink_status(root))) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      tree[fs::relative(entry.path(), root).string()] = describe(entry.path());
    }
  }
  return tree;
}

struct TreeFile {
  std::string path;
  std::string content;
  fs::perms mode = fs::perms(0644);
};

void write_tree(const std::string& root, const std::vector<TreeFile>& files) {
  fs::create_directories(root);
  for (const TreeFile& file : files) {
    const fs::path path = fs::path(root) / file.path;
    fs::create_directories(path.parent_path());
    write_file(path.string(), file.content);
    fs::permissions(path, file.mode);
  }
}

// One parent folder with an installed package "install" (version 1.0.5) and an older
// "install.previous".
struct Site {
  Site() {
    write_tree(install, {{"VERSION", "1.0.5\n"},
                         {"dravik", "old program", fs::perms(0755)},
                         {"animation-pack/worker-catalog.json", "old catalog"},
                         {"only-in-old.txt", "old"}});
    fs::permissions(install, fs::perms(0750));
    write_tree(previous, {{"VERSION", "1.0.4\n"}, {"dravik", "older program", fs::perms(0755)}});
  }

  // Whatever the installer left of its staging folders.
  std::vector<std::string> staging_leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".install.staging-")) {
        found.push_back(name);
      }
    }
    return found;
  }

  ScratchDir dir;
  std::string install = dir / "install";
  std::string previous = dir / "install.previous";
};

// The release the success cases install: modes that the package must normalise (0700 program and
// folders, 0600 data), nested folders, an empty folder.
void write_release_tree(const std::string& root, std::string_view program) {
  write_tree(root, {{"dravik", std::string(program), fs::perms(0700)},
                    {"animation-pack/worker-catalog.json", "new catalog", fs::perms(0600)},
                    {"animation-pack/morvek", "worker", fs::perms(0750)},
                    {"animation-pack/speech-resources/v1/audio_enc.onnx", "model"},
                    {"fixtures/weather-zh-CN/speech-15k.f32le", "speech"}});
  fs::create_directories(fs::path(root) / "fixtures" / "empty");
  fs::permissions(fs::path(root) / "animation-pack", fs::perms(0700));
}

// What the release tree above looks like once installed; the root keeps the install's mode.
TreeDigest installed_release(std::string_view version, std::string_view program) {
  return {
      {".", "750 dir"},
      {"VERSION", "644 file " + std::string(version) + "\n"},
      {"dravik", "755 file " + std::string(program)},
      {"animation-pack", "755 dir"},
      {"animation-pack/worker-catalog.json", "644 file new catalog"},
      {"animation-pack/morvek", "755 file worker"},
      {"animation-pack/speech-resources", "755 dir"},
      {"animation-pack/speech-resources/v1", "755 dir"},
      {"animation-pack/speech-resources/v1/audio_enc.onnx", "644 file model"},
      {"fixtures", "755 dir"},
      {"fixtures/empty", "755 dir"},
      {"fixtures/weather-zh-CN", "755 dir"},
      {"fixtures/weather-zh-CN/speech-15k.f32le", "644 file speech"},
  };
}

// The seam's calls, each one counted and, where a case asks, failing with its errno value.
struct ScriptedCalls {
  int make_directory_error = 0;
  int exchange_error = 0;
  // The renames that fail (1 is the first rename), with the error they answer.
  std::map<int, int> rename_errors{};
  int renames = 0;
  int exchanges = 0;

  InstallerCalls calls() {
    InstallerCalls real = system_installer_calls();
    InstallerCalls scripted = real;
    scripted.make_directory = [this, real](int dir, const char* name, mode_t mode) {
      return make_directory_error != 0 ? make_directory_error
                                       : real.make_directory(dir, name, mode);
    };
    scripted.exchange = [this, real](int dir, const char* a, const char* b) {
      ++exchanges;
      return exchange_error != 0 ? exchange_error : real.exchange(dir, a, b);
    };
    scripted.rename = [this, real](int dir, const char* from, const char* to) {
      const auto failing = rename_errors.find(++renames);
      return failing != rename_errors.end() ? failing->second : real.rename(dir, from, to);
    };
    return scripted;
  }
};

class StageAndSwapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<ScratchDir>(kKeyFolder);
    key_ = make_minisign_key_pair(keys_->path(), "release");
  }
  static void TearDownTestSuite() { keys_.reset(); }

  // A package of a release tree made by the package tool.
  static Bytes release_package(const ScratchDir& dir, std::string_view version,
                               std::string_view program) {
    const std::string tree = dir / ("release-" + std::string(version));
    write_release_tree(tree, program);
    return make_update_package(tree, std::string(version), key_,
                               dir / ("release-" + std::string(version) + ".tar"))
        .archive;
  }

  static std::unique_ptr<ScratchDir> keys_;
  static MinisignKeyPair key_;
};

std::unique_ptr<ScratchDir> StageAndSwapTest::keys_;
MinisignKeyPair StageAndSwapTest::key_;

TEST_F(StageAndSwapTest, SwapsInTheNewTreeAndKeepsTheOldAsPrevious) {
  struct Case {
    std::string_view name;
    int exchange_error;  // 0: the file system exchanges
    int expected_renames;
  };
  const Case cases[] = {
      {"exchange", 0, 1},
      {"two renames where the exchange is refused", EINVAL, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    const TreeDigest old_install = digest(site.install);
    const Bytes package = release_package(site.dir, kOffered, "new program");
    ScriptedCalls scripted{.exchange_error = c.exchange_error};

    ASSERT_TRUE(stage_and_swap(site.install, package, kOffered, scripted.calls()));
    EXPECT_EQ(digest(site.install), installed_release(kOffered, "new program"));
    EXPECT_EQ(digest(site.previous), old_install);
    EXPECT_TRUE(site.staging_leftovers().empty());
    EXPECT_EQ(scripted.exchanges, 1);
    EXPECT_EQ(scripted.renames, c.expected_renames);
  }
}

TEST_F(StageAndSwapTest, ASecondUpdateReplacesTheOlderPreviousWithoutFollowingItsLinks) {
  Site site;
  // Something outside the install that links inside ".previous" point at: removing ".previous"
  // must remove the links, never what they name.
  write_tree(site.dir / "outside", {{"keep.txt", "keep"}});
  fs::create_directory_symlink(site.dir / "outside", fs::path(site.previous) / "folder-link");
  fs::create_symlink(site.dir / "outside/keep.txt", fs::path(site.previous) / "file-link");

  ASSERT_TRUE(
      stage_and_swap(site.install, release_package(site.dir, "1.0.6", "program 6"), "1.0.6"));
  ASSERT_TRUE(
      stage_and_swap(site.install, release_package(site.dir, "1.0.7", "program 7"), "1.0.7"));

  EXPECT_EQ(digest(site.install), installed_release("1.0.7", "program 7"));
  EXPECT_EQ(digest(site.previous), installed_release("1.0.6", "program 6"));
  EXPECT_EQ(digest(site.dir / "outside/keep.txt"), (TreeDigest{{".", "644 file keep"}}));
  EXPECT_TRUE(site.staging_leftovers().empty());
}

// One member of an archive made by hand, for the malformed packages the tool cannot make.
struct Member {
  std::string name{};
  char type = '0';
  std::string data{};
  unsigned mode = 0644;
  std::string link{};
  std::optional<unsigned long long> declared_size{};  // the size field, when it must lie
  int checksum_error = 0;                             // added to the right checksum
  std::string magic{'u', 's', 't', 'a', 'r', '\0', '0', '0'};
};

// size - 1 octal digits and a NUL, as tar writes its numbers.
void put_octal(std::array<char, 512>& header, std::size_t offset, std::size_t size,
               unsigned long long value) {
  for (std::size_t i = size - 1; i-- > 0; value >>= 3) {
    header[offset + i] = static_cast<char>('0' + (value & 7));
  }
  header[offset + size - 1] = '\0';
}

// A ustar archive of `members`, with the two end blocks unless `end` is false.
Bytes archive_of(const std::vector<Member>& members, bool end = true) {
  Bytes archive;
  for (const Member& m : members) {
    std::array<char, 512> header{};
    std::memcpy(header.data(), m.name.data(), std::min<std::size_t>(m.name.size(), 100));
    put_octal(header, 100, 8, m.mode);
    put_octal(header, 108, 8, 0);
    put_octal(header, 116, 8, 0);
    put_octal(header, 124, 12, m.declared_size.value_or(m.data.size()));
    put_octal(header, 136, 12, 0);
    header[156] = m.type;
    std::memcpy(header.data() + 157, m.link.data(), std::min<std::size_t>(m.link.size(), 100));
    std::memcpy(header.data() + 257, m.magic.data(), 8);
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char byte : header) {
      sum += static_cast<unsigned char>(byte);
    }
    put_octal(header, 148, 7, sum + m.checksum_error);
    archive.insert(archive.end(), header.begin(), header.end());
    archive.insert(archive.end(), m.data.begin(), m.data.end());
    archive.resize((archive.size() + 511) / 512 * 512, 0);
  }
  if (end) {
    archive.resize(archive.size() + 1024, 0);
  }
  return archive;
}

// A well-formed package of the offered version; each refusal below changes one thing in it.
std::vector<Member> good_members() {
  return {{.name = "VERSION", .data = "1.0.6\n"},
          {.name = "dravik", .data = "program", .mode = 0755},
          {.name = "animation-pack/", .type = '5', .mode = 0755},
          {.name = "animation-pack/worker-catalog.json", .data = "{}"}};
}

std::vector<Member> with(Member extra) {
  std::vector<Member> members = good_members();
  members.push_back(std::move(extra));
  return members;
}

std::vector<Member> without(std::string_view name) {
  std::vector<Member> members = good_members();
  std::erase_if(members, [&](const Member& m) { return m.name == name; });
  return members;
}

TEST_F(StageAndSwapTest, EveryRefusalLeavesTheInstallAndItsPreviousAsTheyWere) {
  struct Case {
    std::string_view name;
    std::function<Bytes(const ScratchDir&)> package;
    InstallFailure expected;
    std::string_view version = kOffered;
    std::function<void(ScriptedCalls&)> script = nullptr;
    std::function<void(Site&)> prepare = nullptr;
    // Failures before the swap leave ".previous" too; a failing swap has removed it already.
    bool before_swap = true;
  };
  const auto fixed = [](std::vector<Member> members) {
    return [archive = archive_of(members)](const ScratchDir&) { return archive; };
  };
  const auto truncated_member = [](const ScratchDir&) {
    Bytes archive = archive_of(with({.name = "big.bin", .data = std::string(2000, 'b')}), false);
    archive.resize(archive.size() - 1024);  // two of the member's four data blocks are left
    return archive;
  };
  const auto released = [](std::string_view version) {
    return [version](const ScratchDir& dir) { return release_package(dir, version, "program"); };
  };
  using enum InstallFailure;
  const Case cases[] = {
      {"a name with ..", fixed(with({.name = "../escaped", .data = "x"})), malformed_archive},
      {"a name inside with ..", fixed(with({.name = "animation-pack/../../escaped", .data = "x"})),
       malformed_archive},
      {"an absolute name", fixed(with({.name = "/tmp/escaped", .data = "x"})), malformed_archive},
      {"an empty component", fixed(with({.name = "animation-pack//x", .data = "x"})),
       malformed_archive},
      {"a . component", fixed(with({.name = "animation-pack/./x", .data = "x"})),
       malformed_archive},
      {"a control character", fixed(with({.name = "animation-pack/a\tb", .data = "x"})),
       malformed_archive},
      {"a symbolic link", fixed(with({.name = "link", .type = '2', .link = "/etc/passwd"})),
       malformed_archive},
      {"a hard link", fixed(with({.name = "hard", .type = '1', .link = "dravik"})),
       malformed_archive},
      {"a character device", fixed(with({.name = "device", .type = '3'})), malformed_archive},
      {"a FIFO", fixed(with({.name = "fifo", .type = '6'})), malformed_archive},
      {"an entry before its parent folder", fixed([] {
         std::vector<Member> members = with({.name = "late/file", .data = "x"});
         members.push_back({.name = "late/", .type = '5', .mode = 0755});
         return members;
       }()),
       malformed_archive},
      {"a name twice", fixed(with({.name = "dravik", .data = "second", .mode = 0755})),
       malformed_archive},
      {"a truncated member", truncated_member, malformed_archive},
      {"a size field past the archive's end",
       fixed(with({.name = "big.bin", .data = "b", .declared_size = 1u << 20})), malformed_archive},
      {"a bad header checksum", fixed(with({.name = "sum.bin", .data = "x", .checksum_error = 1})),
       malformed_archive},
      {"another archive format",
       fixed(with(
           {.name = "gnu.bin", .data = "x", .magic = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'}})),
       malformed_archive},
      {"no end blocks", [](const ScratchDir&) { return archive_of(good_members(), false); },
       malformed_archive},
      {"no VERSION", fixed(without("VERSION")), unexpected_contents},
      {"no dravik", fixed(without("dravik")), unexpected_contents},
      {"dravik a folder", fixed([] {
         std::vector<Member> members = without("dravik");
         members.push_back({.name = "dravik/", .type = '5', .mode = 0755});
         return members;
       }()),
       unexpected_contents},
      // The rollback mend: a genuinely signed older package offered as the newer version.
      {"VERSION naming an older version", released("1.0.4"), unexpected_contents},
      {"an offered version with a leading v", released("1.0.6"), unexpected_contents, "v1.0.6"},
      {"an offered version with a trailing blank", released("1.0.6"), unexpected_contents,
       "1.0.6 "},
      {"an install folder without VERSION", fixed(good_members()), not_installed, kOffered, nullptr,
       [](Site& site) { fs::remove(fs::path(site.install) / "VERSION"); }},
      {"a staging folder that cannot be created", fixed(good_members()), staging_failed, kOffered,
       [](ScriptedCalls& s) { s.make_directory_error = EACCES; }},
      {"an exchange that fails", fixed(good_members()), swap_failed, kOffered,
       [](ScriptedCalls& s) { s.exchange_error = EIO; }, nullptr, false},
      {"a fallback whose second rename fails", fixed(good_members()), swap_failed, kOffered,
       [](ScriptedCalls& s) {
         s.exchange_error = EINVAL;
         s.rename_errors[2] = EIO;
       },
       nullptr, false},
  };

  {
    // The hand-made archive every row starts from installs, so each refusal is its row's fault.
    Site site;
    ASSERT_TRUE(stage_and_swap(site.install, archive_of(good_members()), kOffered));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    if (c.prepare) {
      c.prepare(site);
    }
    const Bytes package = c.package(site.dir);
    const TreeDigest install_before = digest(site.install);
    const TreeDigest previous_before = digest(site.previous);
    ScriptedCalls scripted;
    if (c.script) {
      c.script(scripted);
    }

    const auto result = stage_and_swap(site.install, package, c.version, scripted.calls());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(digest(site.install), install_before);
    EXPECT_TRUE(site.staging_leftovers().empty());
    if (c.before_swap) {
      EXPECT_EQ(digest(site.previous), previous_before);
    }
  }
}

TEST_F(StageAndSwapTest, ADevelopmentFolderOrALinkIsNeverReplaced) {
  ScratchDir dir;
  const Bytes package = archive_of(good_members());
  // A build folder: the program, but no VERSION.
  write_tree(dir / "build", {{"dravik", "built", fs::perms(0755)}});
  // An install reached through a link.
  write_tree(dir / "real", {{"VERSION", "1.0.5\n"}, {"dravik", "old", fs::perms(0755)}});
  fs::create_directory_symlink(dir / "real", dir / "linked");
  const TreeDigest before = digest(dir.path());

  for (const std::string name : {"build", "linked", "missing"}) {
    SCOPED_TRACE(name);
    const auto result = stage_and_swap(dir / name, package, kOffered);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), InstallFailure::not_installed);
  }
  EXPECT_EQ(digest(dir.path()), before);
}

TEST_F(StageAndSwapTest, ThePackageToolWritesTheSameArchiveForTheSameTree) {
  ScratchDir dir;
  const std::string tree = dir / "tree";
  write_release_tree(tree, "program");
  const Bytes first = make_update_package(tree, "1.0.6", key_, dir / "first.tar").archive;
  // Times, owners' names and permission bits other than execute do not reach the archive.
  fs::last_write_time(fs::path(tree) / "dravik",
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  fs::permissions(fs::path(tree) / "animation-pack/worker-catalog.json", fs::perms(0640));
  const Bytes second = make_update_package(tree, "1.0.6", key_, dir / "second.tar").archive;
  EXPECT_EQ(first, second);

  // A link in the tree stops the tool: the installer would refuse the package.
  fs::create_symlink("dravik", fs::path(tree) / "link");
  EXPECT_NE(run_program({"/usr/bin/python3", "-B", std::string(kPackageTool), tree, "1.0.6",
                         key_.secret_key_file, dir / "third.tar"}),
            0);
}

}  // namespace
