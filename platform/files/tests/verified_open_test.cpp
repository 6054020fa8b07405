// Tests of the verified no-follow opens against a small tree of real files, links and FIFOs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files/verified_open.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;

int open_fd_count() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  while (::readdir(dir) != nullptr) {
    ++count;
  }
  ::closedir(dir);
  return count;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// root/
//   dir/            a real directory holding data.bin ("0123456789")
//   dir/sub/        a real directory
//   link-dir ->     dir (symbolic link)
//   dangling ->     nowhere (symbolic link)
//   plain.txt       a regular file
//   dir/link.bin -> data.bin
//   dir/pipe        a FIFO
//   dir/twice.bin   a file with a second hard link root/twice-again.bin
class VerifiedOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real path: a link on the way to the temporary directory would be refused by design.
    std::string pattern =
        (fs::canonical(fs::temp_directory_path()) / "verified-open-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "dir" / "sub");
    write_file(root_ / "dir" / "data.bin", "0123456789");
    write_file(root_ / "plain.txt", "plain");
    write_file(root_ / "dir" / "twice.bin", "twice");
    fs::create_hard_link(root_ / "dir" / "twice.bin", root_ / "twice-again.bin");
    fs::create_directory_symlink(root_ / "dir", root_ / "link-dir");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    fs::create_symlink("data.bin", root_ / "dir" / "link.bin");
    ASSERT_EQ(::mkfifo((root_ / "dir" / "pipe").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(VerifiedOpenTest, WalksRealDirectoriesFromTheRoot) {
  const int before = open_fd_count();
  {
    const fs::path sub = root_ / "dir" / "sub";
    auto chain = DirectoryChain::open(sub.string());
    ASSERT_TRUE(chain.has_value());
    // "/" plus every component of the path stays open ("/" is the first element of a path).
    EXPECT_EQ(chain->depth(), static_cast<std::size_t>(std::distance(sub.begin(), sub.end())));
    EXPECT_EQ(open_fd_count(), before + static_cast<int>(chain->depth()));

    auto trailing = DirectoryChain::open((root_ / "dir").string() + "/");
    ASSERT_TRUE(trailing.has_value());
    ASSERT_TRUE(trailing->descend("sub").has_value());
    EXPECT_EQ(trailing->depth(), chain->depth());

    auto root_only = DirectoryChain::open("/");
    ASSERT_TRUE(root_only.has_value());
    EXPECT_EQ(root_only->depth(), 1u);
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(VerifiedOpenTest, DirectoryWalkOutcomes) {
  struct Case {
    std::string path;
    OpenFailure expected;
  };
  const std::string r = root_.string();
  const Case cases[] = {
      {r + "/absent", OpenFailure::missing},   {r + "/absent/deeper", OpenFailure::missing},
      {r + "/link-dir", OpenFailure::refused}, {r + "/link-dir/sub", OpenFailure::refused},
      {r + "/dangling", OpenFailure::refused}, {r + "/plain.txt", OpenFailure::refused},
      {r + "/dir/pipe", OpenFailure::refused}, {r + "/dir/../dir", OpenFailure::refused},
      {r + "/./dir", OpenFailure::refused},    {r + "//dir", OpenFailure::refused},
      {r + "/dir//", OpenFailure::refused},    {"//" + r, OpenFailure::refused},
      {"relative/path", OpenFailure::refused}, {"", OpenFailure::refused},
      {"/proc/sys", OpenFailure::refused},  // a pseudo file system, not a local volume
  };
  const int before = open_fd_count();
  for (const Case& c : cases) {
    auto chain = DirectoryChain::open(c.path);
    ASSERT_FALSE(chain.has_value()) << c.path;
    EXPECT_EQ(chain.error(), c.expected) << c.path;
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(VerifiedOpenTest, OpensOnlySingleNamedRegularFiles) {
  auto dir = DirectoryChain::open((root_ / "dir").string());
  ASSERT_TRUE(dir.has_value());
  const int before = open_fd_count();
  {
    auto file = open_verified_file(dir->innermost(), "data.bin");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size, 10u);
    EXPECT_EQ(fcntl(file->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  struct Case {
    const char* name;
    OpenFailure expected;
  };
  const Case cases[] = {
      {"absent.bin", OpenFailure::missing}, {"link.bin", OpenFailure::refused},
      {"sub", OpenFailure::refused},        {"twice.bin", OpenFailure::refused},
      {"..", OpenFailure::refused},         {"sub/../data.bin", OpenFailure::refused},
      {"", OpenFailure::refused},
  };
  for (const Case& c : cases) {
    auto file = open_verified_file(dir->innermost(), c.name);
    ASSERT_FALSE(file.has_value()) << c.name;
    EXPECT_EQ(file.error(), c.expected) << c.name;
  }
  // A second name is refused only when the opener asks for one name; links stay refused.
  {
    auto twice = open_verified_file(dir->innermost(), "twice.bin", LinkRule::any_count);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->size, 5u);
    auto link = open_verified_file(dir->innermost(), "link.bin", LinkRule::any_count);
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error(), OpenFailure::refused);
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(VerifiedOpenTest, FifoIsRefusedWithoutWaitingForAWriter) {
  auto dir = DirectoryChain::open((root_ / "dir").string());
  ASSERT_TRUE(dir.has_value());
  // Opening a FIFO without O_NONBLOCK would block here; the test runner's time limit reports it.
  auto file = open_verified_file(dir->innermost(), "pipe");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), OpenFailure::refused);
}

TEST(VolumeType, LocalFileSystemsOnly) {
  struct Case {
    const char* name;
    unsigned long type;
    bool local;
  };
  const Case cases[] = {
      {"ext4", 0xEF53, true},        {"xfs", 0x58465342, true},     {"btrfs", 0x9123683E, true},
      {"tmpfs", 0x01021994, true},   {"ramfs", 0x858458F6, true},   {"overlay", 0x794C7630, true},
      {"f2fs", 0xF2F52010, true},    {"vfat", 0x4D44, true},        {"exfat", 0x2011BAB0, true},
      {"nfs", 0x6969, false},        {"smb2", 0xFE534D42, false},   {"cifs", 0xFF534D42, false},
      {"fuse", 0x65735546, false},   {"iso9660", 0x9660, false},    {"udf", 0x15013346, false},
      {"proc", 0x9FA0, false},       {"sysfs", 0x62656572, false},  {"unknown", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_local_volume_type(c.type), c.local) << c.name;
  }
}

TEST_F(VerifiedOpenTest, VolumeAllowList) {
  auto dir = DirectoryChain::open(root_.string());
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(is_local_volume(dir->innermost()));

  UniqueFd proc(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(proc);
  EXPECT_FALSE(is_local_volume(proc.get()));
  EXPECT_FALSE(is_local_volume(-1));

  // /dev/shm is tmpfs wherever it exists, the usual home of RAM-backed folders.
  UniqueFd shm(::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (shm) {
    EXPECT_TRUE(is_local_volume(shm.get()));
  }
}

TEST(SingleComponent, Names) {
  EXPECT_TRUE(is_single_component("v1"));
  EXPECT_TRUE(is_single_component("a.b"));
  EXPECT_TRUE(is_single_component("..."));
  EXPECT_FALSE(is_single_component(""));
  EXPECT_FALSE(is_single_component("."));
  EXPECT_FALSE(is_single_component(".."));
  EXPECT_FALSE(is_single_component("a/b"));
  EXPECT_FALSE(is_single_component(std::string_view("a\0b", 3)));
}

TEST_F(VerifiedOpenTest, ReadsExactlyTheCheckedSizeInBoundedReads) {
  auto dir = DirectoryChain::open((root_ / "dir").string());
  ASSERT_TRUE(dir.has_value());

  auto whole = open_verified_file(dir->innermost(), "data.bin");
  ASSERT_TRUE(whole.has_value());
  auto bytes = read_exactly(whole->fd.get(), whole->size, 3);  // four reads: 3 + 3 + 3 + 1
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "0123456789");

  // A file that grew after its size was taken: only the checked bytes are read.
  auto prefix = open_verified_file(dir->innermost(), "data.bin");
  ASSERT_TRUE(prefix.has_value());
  auto head = read_exactly(prefix->fd.get(), 4, 65536);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(std::string(head->begin(), head->end()), "0123");

  // A file that shrank: the read ends early.
  auto shrunk = open_verified_file(dir->innermost(), "data.bin");
  ASSERT_TRUE(shrunk.has_value());
  auto too_long = read_exactly(shrunk->fd.get(), 11, 65536);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), ReadFailure::short_read);

  // A descriptor that cannot be read.
  auto failed = read_exactly(dir->innermost(), 1, 65536);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ReadFailure::io_error);

  auto empty = read_exactly(whole->fd.get(), 0, 65536);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace platform::files
