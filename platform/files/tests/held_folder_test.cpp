// Held folders, the safe replacement of a file in one, and where the application data folder is.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/application_data.h"
#include "platform/files/held_folder.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A fresh folder per test, named uniquely by mkdtemp; construction throws when none can be made,
// and destruction removes the whole tree while ignoring errors, so a failing test still leaves
// nothing behind.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "held-folder-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("no scratch folder");
    }
    root_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path operator/(const std::string& relative) const { return root_ / relative; }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports the entry itself rather than a link's target, and the 07777 mask drops the
// file-type bits so the result compares directly with 0700 or 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted so that a comparison does not depend on the order in which the directory lists its
// entries.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// This open follows links. A failed open stores -1, which the UniqueFd reports as false.
UniqueFd open_folder(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// With create, each missing prefix is made with mkdir, and existing ones give EEXIST, so both "a"
// and "a/b/c" come out 0700.
TEST(HeldFolder, FolderPathIsMadeWithItsParentsAndFollowsLinks) {
  Scratch s;
  auto made = open_folder_path((s / "a/b/c").string(), true);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(mode_of(s / "a"), 0700u);
  EXPECT_EQ(mode_of(s / "a/b/c"), 0700u);

  fs::create_directory_symlink(s / "a", s / "link");
  EXPECT_TRUE(open_folder_path((s / "link/b").string(), false).has_value());
  EXPECT_EQ(open_folder_path((s / "none").string(), false).error(), FolderFailure::missing);
  EXPECT_FALSE(fs::exists(s / "none"));
  write_text(s / "file", "x");
  // Opening a regular file as a folder fails with ENOTDIR rather than ENOENT, so create never
  // starts and the answer is refused.
  EXPECT_EQ(open_folder_path((s / "file").string(), true).error(), FolderFailure::refused);
  EXPECT_EQ(open_folder_path((s / "file/below").string(), true).error(), FolderFailure::refused);
  // A link into a folder that is not there: the path is missing, and cannot be made.
  fs::create_directory_symlink(s / "nowhere/deeper", s / "dangling");
  // The open fails with ENOENT. mkdir of "dangling" gives EEXIST because the link exists, and
  // mkdir of "dangling/x" resolves through the link into a folder that is not there, so it fails
  // and gives not_created.
  EXPECT_EQ(open_folder_path((s / "dangling/x").string(), true).error(),
            FolderFailure::not_created);
  EXPECT_EQ(open_folder_path("relative/path", true).error(), FolderFailure::refused);
}

TEST(HeldFolder, SubfolderIsTakenAsItselfOnly) {
  Scratch s;
  fs::create_directories(s / "real");
  write_text(s / "file", "x");
  fs::create_directory_symlink(s / "real", s / "link");
  fs::create_directory_symlink(s / "nowhere", s / "dangling");
  const UniqueFd parent = open_folder(s.path());
  ASSERT_TRUE(parent);

  EXPECT_TRUE(open_subfolder(parent.get(), "real", false).has_value());
  // Even with create, "link" and "dangling" fail on O_NOFOLLOW and "file" fails on O_DIRECTORY.
  // The last four names fail the single-component check before any open, so nothing is created for
  // any of them.
  for (const char* name : {"link", "dangling", "file", "..", ".", "a/b", ""}) {
    SCOPED_TRACE(name);
    auto opened = open_subfolder(parent.get(), name, true);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), FolderFailure::refused);
  }
  EXPECT_EQ(open_subfolder(parent.get(), "new", false).error(), FolderFailure::missing);
  EXPECT_FALSE(fs::exists(s / "new"));
  EXPECT_TRUE(open_subfolder(parent.get(), "new", true).has_value());
  EXPECT_EQ(mode_of(s / "new"), 0700u);
  // "real" stays empty, which shows that nothing was made through "link".
  EXPECT_TRUE(fs::is_empty(s / "real"));
}

TEST(HeldFolder, RegularFilesOnlyAndNeverAHang) {
  Scratch s;
  write_text(s / "file", "0123456789");
  fs::create_symlink(s / "file", s / "link");
  fs::create_directories(s / "folder");
  ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0600), 0);
  const UniqueFd folder = open_folder(s.path());

  auto file = open_regular_file(folder.get(), "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->attributes.st_size, 10);
  // Both reads continue from the descriptor's position: the first takes 4 bytes, and the second
  // stops at the end of the file after the other 6, well before its limit of 100.
  EXPECT_EQ(read_up_to(file->fd.get(), 4).value(), bytes_of("0123"));
  EXPECT_EQ(read_up_to(file->fd.get(), 100).value(), bytes_of("456789"));

  EXPECT_EQ(open_regular_file(folder.get(), "none").error(), FileFailure::missing);
  EXPECT_EQ(open_regular_file(folder.get(), "link").error(), FileFailure::link);
  EXPECT_EQ(open_regular_file(folder.get(), "folder").error(), FileFailure::not_regular);
  // A FIFO without a writer: a blocking open would never return.
  EXPECT_EQ(open_regular_file(folder.get(), "fifo").error(), FileFailure::not_regular);
}

TEST(HeldFolder, ReplaceLeavesTheNewBytesOwnerOnlyAndNoTemporary) {
  Scratch s;
  write_text(s / "target", "old");
  ::chmod((s / "target").c_str(), 0644);
  const UniqueFd folder = open_folder(s.path());
  // The mode is set after creation, so even a umask that takes the owner's write bit away does
  // not change it.
  const mode_t old_mask = ::umask(0277);
  auto replaced = replace_file(folder.get(), "target.tmp", "target", bytes_of("new bytes"));
  ::umask(old_mask);
  ASSERT_TRUE(replaced.has_value());
  // The rename puts the temporary's inode in the target's place, so the old 0644 mode does not
  // carry over, and the temporary's name is gone from the folder.
  EXPECT_EQ(read_text(s / "target"), "new bytes");
  EXPECT_EQ(mode_of(s / "target"), 0600u);
  EXPECT_EQ(names_in(s.path()), std::vector<std::string>{"target"});
}

TEST(HeldFolder, StagedFileIsRemovedUnlessCommitted) {
  Scratch s;
  const UniqueFd folder = open_folder(s.path());
  {
    auto staged = StagedFile::write(folder.get(), "stage", bytes_of("x"));
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(read_text(s / "stage"), "x");
  }
  // Leaving the scope destroys the StagedFile, whose discard unlinks "stage".
  EXPECT_TRUE(fs::is_empty(s.path()));

  // A taken temporary name is never overwritten, nor removed.
  write_text(s / "stage", "someone's");
  // O_EXCL makes the open fail on the existing name. The StagedFile is built only after a
  // successful open, so this failure unlinks nothing.
  auto taken = StagedFile::write(folder.get(), "stage", bytes_of("x"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), ReplaceFailure::staging_failed);
  EXPECT_EQ(read_text(s / "stage"), "someone's");

  // A target that cannot take the rename (a folder that is not empty) keeps its place.
  fs::create_directories(s / "busy/inside");
  auto staged = StagedFile::write(folder.get(), "other", bytes_of("x"));
  ASSERT_TRUE(staged.has_value());
  // Renaming a file over a folder fails. commit then discards "other", so only "busy" and the
  // earlier "stage" remain.
  EXPECT_EQ(std::move(*staged).commit("busy").error(), ReplaceFailure::rename_failed);
  EXPECT_EQ(names_in(s.path()), (std::vector<std::string>{"busy", "stage"}));
}

// Restores the file-size limit and the SIGXFSZ disposition when the test ends.
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ makes a write past the limit return an error instead of ending the process.
  // Only the soft limit is lowered; the hard limit is kept from old_.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// The write that crosses the limit succeeds in part; only the next one fails. A writer that took
// the short write for the whole would put a cut file in the target's place.
TEST(HeldFolder, AWriteCutShortByAFileSizeLimitFailsTheReplace) {
  Scratch s;
  write_text(s / "target", "old");
  const UniqueFd folder = open_folder(s.path());
  std::optional<common::Expected<void, ReplaceFailure>> replaced;
  {
    FileSizeLimit limit(100);
    // With the limit at 100 and 300 bytes to write, the first write returns 100 and the next one
    // fails. write_all returns false, so staging_failed comes back and the destructor removes
    // "target.tmp". The scope also ends before the checks, so the limit is lifted before they run.
    replaced = replace_file(folder.get(), "target.tmp", "target", Bytes(300, 'n'));
  }
  ASSERT_FALSE(replaced->has_value());
  EXPECT_EQ(replaced->error(), ReplaceFailure::staging_failed);
  EXPECT_EQ(read_text(s / "target"), "old");
  EXPECT_EQ(names_in(s.path()), std::vector<std::string>{"target"});
}

// Sets (or, for nullptr, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  // The old value is copied into a string, because setenv may invalidate the pointer that getenv
  // returned; name_ is kept as a pointer, so the name must outlive this object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ApplicationDataDirectory, FollowsTheXdgRules) {
  struct Case {
    const char* data_home;
    const char* home;
    std::optional<std::string> folder;
  };
  // A trailing slash on the data home is dropped. An empty or relative data home falls back to
  // HOME, "/" stays the root, and an unset or relative HOME yields nothing.
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/app.veltaro.desktop"},
      {"/x/data/", "/home/u", "/x/data/app.veltaro.desktop"},
      {"relative", "/home/u", "/home/u/.local/share/app.veltaro.desktop"},
      {"", "/home/u", "/home/u/.local/share/app.veltaro.desktop"},
      {nullptr, "/home/u", "/home/u/.local/share/app.veltaro.desktop"},
      {nullptr, "/home/u/", "/home/u/.local/share/app.veltaro.desktop"},
      {"/", "/home/u", "/app.veltaro.desktop"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "relative", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data_home ? c.data_home : "(unset)") + " " +
                 (c.home ? c.home : "(unset)"));
    // Both variables are set anew and restored on each pass, so one case never sees the
    // environment of another.
    ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(application_data_directory("app.veltaro.desktop"), c.folder);
  }
  ScopedEnv data_home("XDG_DATA_HOME", "/x/");
  EXPECT_EQ(data_home_directory(), "/x");
  // "../escape" contains "/" and "" is empty, so both fail the single-component check before the
  // environment is read.
  EXPECT_EQ(application_data_directory("../escape"), std::nullopt);
  EXPECT_EQ(application_data_directory(""), std::nullopt);
}

}  // namespace
}  // namespace platform::files
