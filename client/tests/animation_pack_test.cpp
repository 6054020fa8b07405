// The animation pack check against packs laid out in scratch folders (their catalog digest passed
// in), and against the pack this build laid out beside the client (the built-in digest).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "animation_test_support.h"
#include "build_paths.h"
#include "common/sha256.h"
#include "morvek/animation_pack.h"

namespace {

using animation_test::Bytes;
using animation_test::read_file;
using animation_test::ScratchDir;
using animation_test::write_file;
using build_paths::kClientResourceDir;
using client::animation::verify_animation_pack;
using platform::files::open_held_file;
using platform::files::read_held_file;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// One mebibyte, 2^20 bytes, which the size rules below count in.
constexpr std::uint64_t kMiB = 1048576;

// Catalog order, and the index used by TestPack and the cases: 0 is the worker, 1 the runtime
// library, 2 to 10 the models, 11 the stats and 12 the codebook.
const std::vector<std::string> kPaths = {
    "morvek",
    "libonnxruntime.so",
    "speech-resources/v1/audio_proc.onnx",
    "speech-resources/v1/audio_enc.onnx",
    "speech-resources/v1/face_denoiser.onnx",
    "speech-resources/v1/body_embedding.onnx",
    "speech-resources/v1/body_prefix_pooler.onnx",
    "speech-resources/v1/body_denoiser.onnx",
    "speech-resources/v1/body_dec.onnx",
    "speech-resources/v1/body_enc.onnx",
    "speech-resources/v1/inbetween_c5.onnx",
    "speech-resources/v1/raduvuza_stats.bin",
    "speech-resources/v1/raduvuza_codebook.bin",
};

// Lists /proc/self/fd, which has one entry per open descriptor. The listing's own descriptor is
// counted in every call alike, so differences between calls hold.
int open_descriptor_count() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The SHA-256 of `size` zero bytes, remembered per size (large sparse files share it).
std::string zeros_sha256(std::uint64_t size) {
  // A function-local static, so it is kept across tests in the process. SizeRules hashes 18 MiB of
  // zeros nine times in one case, and all but the first of those are lookups.
  static std::map<std::uint64_t, std::string> known;
  auto it = known.find(size);
  if (it != known.end()) {
    return it->second;
  }
  common::Sha256 hash;
  const Bytes block(kMiB, 0);
  // Hashes in 1 MiB blocks with a short last one: 32 MiB + 1 is 32 full blocks, then one byte.
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    hash.update(std::span(block.data(), n));
    left -= n;
  }
  return known.emplace(size, common::to_hex(hash.finish())).first->second;
}

// A pack in a scratch folder: 13 small files of distinct content (stats and codebook at their
// exact sizes) and a catalog written the way the build writes it.
class TestPack {
 public:
  // File i gets 100 + 37 * i bytes (100 for the worker, 470 for index 10), while the stats and
  // codebook get sizes the checker accepts exactly. The byte pattern is offset by i * 13, so the
  // files differ.
  TestPack() {
    for (std::size_t i = 0; i < kPaths.size(); ++i) {
      std::size_t size = 100 + 37 * i;
      if (i == 11) {
        size = 4900;
      } else if (i == 12) {
        size = 2099220;
      }
      Bytes content(size);
      for (std::size_t k = 0; k < size; ++k) {
        content[k] = static_cast<std::uint8_t>(k * 7 + i * 13);
      }
      // Records the file's size and digest for the catalog, which is written once all files exist.
      set_file(i, content);
    }
    write_catalog(catalog_text());
  }

  // The folder handed to verify_animation_pack. The pack itself lies in its animation-pack
  // subfolder.
  std::string resource_dir() const { return dir_ / "resources"; }
  std::string pack_dir() const { return resource_dir() + "/animation-pack"; }
  std::string file_path(std::size_t i) const { return pack_dir() + "/" + kPaths[i]; }
  std::string catalog_path() const { return pack_dir() + "/worker-catalog.json"; }
  const ScratchDir& scratch() const { return dir_; }

  // Only the file and the recorded size and digest change; the catalog on disk stays as it was
  // until write_catalog is called again. FileRules relies on this by spoiling files under an
  // unchanged catalog.
  void set_file(std::size_t i, const Bytes& content) {
    write_file(file_path(i), content);
    sizes_[i] = content.size();
    digests_[i] = common::sha256_hex(content);
  }

  // A sparse file of zeros: large sizes without writing them.
  void set_zero_file(std::size_t i, std::uint64_t size) {
    // The file is emptied and then extended, so it reads as zeros without the bytes being stored.
    fs::remove(file_path(i));
    write_file(file_path(i), Bytes{});
    fs::resize_file(file_path(i), size);
    sizes_[i] = size;
    digests_[i] = zeros_sha256(size);
  }

  // An ordered_json keeps the insertion order of the keys, so the dumped text, and with it the
  // digest, is the same for every pack with the same files.
  Json catalog() const {
    Json files = Json::array();
    for (std::size_t i = 0; i < kPaths.size(); ++i) {
      files.push_back(
          Json{{"relativePath", kPaths[i]}, {"byteLength", sizes_[i]}, {"sha256", digests_[i]}});
    }
    return Json{{"schemaVersion", 1},
                {"profileId", "tovik-speech-v1"},
                {"platform", "linux-x64"},
                {"workerAbi", 1},
                {"files", files}};
  }
  // Two-space indentation and a final line feed. The text edits in CatalogRules depend on this
  // layout, for example "\n  " and "\"workerAbi\": 1".
  std::string catalog_text() const { return catalog().dump(2) + "\n"; }

  // Writes the catalog and returns its digest.
  std::string write_catalog(const std::string& text) {
    write_file(catalog_path(), text);
    return common::sha256_hex(text);
  }

  // Read back from disk, so it is the digest of what the checker reads.
  std::string digest() const { return common::sha256_hex(read_file(catalog_path())); }

  bool verifies(const std::string& expected_digest) const {
    return verify_animation_pack(resource_dir(), expected_digest).has_value();
  }

 private:
  // Owns the scratch folder, whose lifetime bounds the pack's.
  ScratchDir dir_;
  std::uint64_t sizes_[13] = {};
  std::string digests_[13];
};

// Throws when the pattern is absent, so an edit that does not apply fails loudly instead of
// testing the catalog unchanged.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) {
    throw std::runtime_error("test catalog lacks " + from);
  }
  return text.replace(at, from.size(), to);
}

TEST(AnimationPack, AWellFormedPackIsVerifiedAndHeldOpen) {
  TestPack pack;
  // Counted after the pack is laid out, so only the check's descriptors make the difference.
  const int before = open_descriptor_count();
  {
    auto verified = verify_animation_pack(pack.resource_dir(), pack.digest());
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->worker_path, pack.pack_dir() + "/morvek");
    // 14 is the catalog plus the 13 listed files.
    ASSERT_EQ(verified->held_files.size(), 14u);

    // The descriptors are those of the files checked: the catalog first, then catalog order.
    struct stat held {
    }, named{};
    ASSERT_EQ(fstat(verified->worker_fd(), &held), 0);
    ASSERT_EQ(stat(pack.file_path(0).c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    ASSERT_EQ(fstat(verified->held_files[0].file.get(), &held), 0);
    ASSERT_EQ(stat(pack.catalog_path().c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    ASSERT_EQ(fstat(verified->held_files[13].file.get(), &held), 0);
    // Entry 13 is the codebook (index 12, shifted by one for the catalog), with its 2099220 bytes.
    EXPECT_EQ(held.st_size, 2099220);
    // Every file holds its folders from "/" down: the speech files lie two levels deeper.
    EXPECT_EQ(verified->held_files[3].folders.depth(), verified->held_files[1].folders.depth() + 2);
    // More than 14 extra descriptors, because the folders are held as well as the files.
    EXPECT_GT(open_descriptor_count(), before + 14);
  }
  // Dropping the result closes everything it held.
  EXPECT_EQ(open_descriptor_count(), before);
}

// Each case lays out a fresh pack, writes the edited catalog text, and checks it against either
// the edited text's digest or the original one.
TEST(AnimationPack, CatalogRules) {
  struct Case {
    const char* name;
    // From the catalog as laid out (text and structure) to the text to write.
    std::function<std::string(const std::string& text, Json catalog)> edit;
    // Cases with false show that the digest binds the exact text: a change in spacing or key order
    // alone is refused.
    bool expect_own_digest;  // false: the digest of the unchanged catalog is expected
    bool accepted;
  };
  // Parses, edits and dumps again in the same layout, so only the edited values differ from the
  // text as laid out.
  auto with = [](std::function<void(Json&)> change) {
    return [change](const std::string&, Json catalog) {
      change(catalog);
      return catalog.dump(2) + "\n";
    };
  };
  // The same members in reverse order. With their own digest they are accepted, so the checker
  // does not fix the key order.
  auto reorder = [](Json& c) {
    c = Json{{"files", c["files"]},
             {"workerAbi", 1},
             {"platform", "linux-x64"},
             {"profileId", "tovik-speech-v1"},
             {"schemaVersion", 1}};
  };
  // Sets or adds one key of the i-th file entry.
  auto entry = [with](std::size_t i, const char* key, Json value) {
    return with([i, key, value](Json& c) { c["files"][i][key] = value; });
  };
  // The two padding cases put the limit on the catalog's text between 16384 bytes, which is
  // accepted, and 16385 bytes, which is refused.
  const std::vector<Case> cases = {
      {"as laid out", [](const std::string& t, Json) { return t; }, true, true},
      {"padded with whitespace to 16384 bytes",
       [](const std::string& t, Json) { return t + std::string(16384 - t.size(), ' '); }, true,
       true},
      {"padded to 16385 bytes",
       [](const std::string& t, Json) { return t + std::string(16385 - t.size(), ' '); }, true,
       false},
      {"empty", [](const std::string&, Json) { return std::string(); }, true, false},
      {"one space changed, the old digest",
       [](const std::string& t, Json) { return replace_once(t, "\n  ", "\n   "); }, false, false},
      {"keys reordered, the old digest", with(reorder), false, false},
      {"keys reordered, their own digest", with(reorder), true, true},
      {"an unknown key", with([](Json& c) { c["comment"] = "x"; }), true, false},
      {"an unknown entry key", entry(4, "mode", "0644"), true, false},
      {"a missing key", with([](Json& c) { c.erase("workerAbi"); }), true, false},
      {"a missing entry key", with([](Json& c) { c["files"][2].erase("sha256"); }), true, false},
      {"a repeated key",
       [](const std::string& t, Json) {
         // The key is repeated with the same value and is still refused.
         return replace_once(t, "\"workerAbi\": 1", "\"workerAbi\": 1,\n  \"workerAbi\": 1");
       },
       true, false},
      {"text after the object", [](const std::string& t, Json) { return t + "x"; }, true, false},
      {"an array at the top", [](const std::string&, Json c) { return Json::array({c}).dump(); },
       true, false},
      {"schemaVersion as text", with([](Json& c) { c["schemaVersion"] = "1"; }), true, false},
      {"schemaVersion 2", with([](Json& c) { c["schemaVersion"] = 2; }), true, false},
      {"schemaVersion past 32 bits", with([](Json& c) { c["schemaVersion"] = 4294967297ull; }),
       true, false},
      {"workerAbi 2", with([](Json& c) { c["workerAbi"] = 2; }), true, false},
      {"another profile", with([](Json& c) { c["profileId"] = "tovik-speech-v2"; }), true, false},
      {"the Windows platform", with([](Json& c) { c["platform"] = "windows-x64"; }), true, false},
      {"a 14th entry", with([](Json& c) { c["files"].push_back(c["files"][12]); }), true, false},
      {"12 entries", with([](Json& c) { c["files"].erase(12); }), true, false},
      {"two entries swapped", with([](Json& c) { std::swap(c["files"][3], c["files"][4]); }), true,
       false},
      {"a path with backslashes", entry(2, "relativePath", "speech-resources\\v1\\audio_proc.onnx"),
       true, false},
      {"a path in another case", entry(0, "relativePath", "Morvek"), true, false},
      {"a path through ..", entry(2, "relativePath", "speech-resources/v1/../v1/audio_proc.onnx"),
       true, false},
      {"an upper-case sha256", with([](Json& c) {
         // The hex digest in upper case is refused; only lower case is accepted.
         std::string d = c["files"][5]["sha256"];
         for (char& ch : d) {
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         }
         c["files"][5]["sha256"] = d;
       }),
       true, false},
      {"a sha256 of 63 characters", with([](Json& c) {
         std::string d = c["files"][5]["sha256"];
         c["files"][5]["sha256"] = d.substr(1);
       }),
       true, false},
      {"byteLength 0", entry(6, "byteLength", 0), true, false},
      {"byteLength negative", entry(6, "byteLength", -1), true, false},
      {"byteLength with a fraction", entry(6, "byteLength", 137.5), true, false},
      {"byteLength past 64 bits",
       [](const std::string&, Json c) {
         // 2^64 cannot be held as an unsigned 64-bit Json number, so it is put into the dumped
         // text directly.
         std::string t = c.dump(2);
         // Entry 6 is 100 + 37 * 6 = 322 bytes, so "\"byteLength\": 322" is replaced.
         const std::string length = std::to_string(c["files"][6]["byteLength"].get<int>());
         return replace_once(t, "\"byteLength\": " + length,
                             "\"byteLength\": 18446744073709551616");
       },
       true, false},
  };
  // A fresh pack for each case, so no edit carries over.
  for (const Case& c : cases) {
    TestPack pack;
    const std::string original = pack.digest();
    const std::string own = pack.write_catalog(c.edit(pack.catalog_text(), pack.catalog()));
    // The case name is added to the message to tell apart the failing cases in one test.
    EXPECT_EQ(pack.verifies(c.expect_own_digest ? own : original), c.accepted) << c.name;
  }
}

// Each case changes sizes and then rewrites the catalog to match, so only a size rule can refuse
// it.
TEST(AnimationPack, SizeRules) {
  struct Case {
    const char* name;
    std::function<void(TestPack&)> lay_out;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"stats of 4901 bytes", [](TestPack& p) { p.set_zero_file(11, 4901); }, false},
      {"stats of 4899 bytes", [](TestPack& p) { p.set_zero_file(11, 4899); }, false},
      {"codebook of 2099221 bytes", [](TestPack& p) { p.set_zero_file(12, 2099221); }, false},
      {"a program of 32 MiB + 1", [](TestPack& p) { p.set_zero_file(1, 32 * kMiB + 1); }, false},
      {"a model of 64 MiB + 1", [](TestPack& p) { p.set_zero_file(4, 64 * kMiB + 1); }, false},
      {"models of 162 MiB together",
       [](TestPack& p) {
         // Nine models of 18 MiB, each within the 64 MiB cap per model, together make 162 MiB.
         for (std::size_t i = 2; i <= 10; ++i) {
           p.set_zero_file(i, 18 * kMiB);
         }
       },
       false},
      {"files of more than 224 MiB together, models within theirs",
       [](TestPack& p) {
         // 64 MiB in the two programs plus 160 MiB of models is already 224 MiB, and the stats,
         // codebook and catalog push the total over it.
         p.set_zero_file(0, 32 * kMiB);
         p.set_zero_file(1, 32 * kMiB);
         for (std::size_t i = 2; i <= 9; ++i) {
           p.set_zero_file(i, 17 * kMiB);
         }
         p.set_zero_file(10, 24 * kMiB);  // 160 MiB of models in all
       },
       false},
      {"a program of exactly 32 MiB", [](TestPack& p) { p.set_zero_file(0, 32 * kMiB); }, true},
  };
  for (const Case& c : cases) {
    TestPack pack;
    c.lay_out(pack);
    const std::string own = pack.write_catalog(pack.catalog_text());
    EXPECT_EQ(pack.verifies(own), c.accepted) << c.name;
  }
}

// Each case is checked unspoiled first, then spoiled, against the same catalog digest.
TEST(AnimationPack, FileRules) {
  struct Case {
    const char* name;
    std::function<void(TestPack&)> spoil;
  };
  // Moves the entry aside and puts a symbolic link to it in its place, so the content reached
  // through the path is unchanged and only the link can cause the refusal.
  auto relink = [](const std::string& path) {
    const std::string moved = path + ".real";
    fs::rename(path, moved);
    fs::create_symlink(moved, path);
  };
  const std::vector<Case> cases = {
      {"a file one byte longer",
       [](TestPack& p) {
         Bytes b = read_file(p.file_path(3));
         b.push_back(0);
         write_file(p.file_path(3), b);
       }},
      {"a file one byte shorter",
       [](TestPack& p) {
         Bytes b = read_file(p.file_path(12));
         b.pop_back();
         write_file(p.file_path(12), b);
       }},
      {"a file with one byte changed",
       [](TestPack& p) {
         Bytes b = read_file(p.file_path(0));
         // Flips one bit of byte 10 of the 100-byte worker, so the size holds and only the digest
         // can refuse it.
         b[10] ^= 0x40;
         write_file(p.file_path(0), b);
       }},
      {"a file missing", [](TestPack& p) { fs::remove(p.file_path(7)); }},
      {"no pack folder", [](TestPack& p) { fs::remove_all(p.pack_dir()); }},
      {"a listed file that is a symbolic link", [relink](TestPack& p) { relink(p.file_path(5)); }},
      {"a catalog that is a symbolic link", [relink](TestPack& p) { relink(p.catalog_path()); }},
      {"a folder on the way that is a symbolic link",
       [relink](TestPack& p) { relink(p.pack_dir() + "/speech-resources"); }},
      {"the pack folder a symbolic link", [relink](TestPack& p) { relink(p.pack_dir()); }},
      {"a listed file with a second hard link",
       [](TestPack& p) { fs::create_hard_link(p.file_path(9), p.scratch() / "elsewhere"); }},
      {"a catalog with a second hard link",
       [](TestPack& p) { fs::create_hard_link(p.catalog_path(), p.pack_dir() + "/copy.json"); }},
      {"a FIFO in place of a file",
       [](TestPack& p) {
         fs::remove(p.file_path(2));
         // mkfifo replaces the regular file with a FIFO at the same path.
         ASSERT_EQ(mkfifo(p.file_path(2).c_str(), 0600), 0);
       }},
      {"a folder in place of a file",
       [](TestPack& p) {
         fs::remove(p.file_path(1));
         fs::create_directory(p.file_path(1));
       }},
  };
  for (const Case& c : cases) {
    TestPack pack;
    const std::string digest = pack.digest();
    // Makes sure that the refusal below comes from the spoiling and not from the layout.
    ASSERT_TRUE(pack.verifies(digest)) << c.name << " (before)";
    c.spoil(pack);
    EXPECT_FALSE(pack.verifies(digest)) << c.name;
  }
}

// The same pack, reached through a linked resource folder, is refused, while the real path is
// accepted.
TEST(AnimationPack, AResourceFolderReachedThroughALinkIsRefused) {
  TestPack pack;
  const std::string link = pack.scratch() / "linked-resources";
  fs::create_directory_symlink(pack.resource_dir(), link);
  EXPECT_FALSE(verify_animation_pack(link, pack.digest()));
  EXPECT_TRUE(verify_animation_pack(pack.resource_dir(), pack.digest()));
}

TEST(AnimationPack, APackInMemoryIsAcceptedAndPseudoFileSystemsAreRefused) {
  // /dev/shm is tmpfs, the RAM disk of this platform.
  if (access("/dev/shm", W_OK) == 0) {
    // The old value is copied before setenv, since setenv can invalidate the pointer getenv
    // returned.
    const char* saved = std::getenv("TMPDIR");
    const std::string previous = saved != nullptr ? saved : "";
    setenv("TMPDIR", "/dev/shm", 1);
    {
      TestPack pack;
      // Shows that the scratch folder follows TMPDIR, so the pack really lies on /dev/shm.
      EXPECT_EQ(pack.resource_dir().rfind("/dev/shm/", 0), 0u);
      EXPECT_TRUE(pack.verifies(pack.digest()));
    }
    if (saved != nullptr) {
      setenv("TMPDIR", previous.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  // procfs is no local file system: refused while walking, even where the file exists.
  auto proc = open_held_file("/proc/self", "status");
  ASSERT_FALSE(proc);
  // A path into /proc that exists is reported as refused, not as missing.
  EXPECT_EQ(proc.error(), platform::files::OpenFailure::refused);
}

TEST(AnimationPack, TheBuiltInDigestOnlyAcceptsThePackOfThisBuild) {
  TestPack pack;
  // Without a digest the built-in one is used, and the scratch pack's catalog does not match it.
  EXPECT_FALSE(verify_animation_pack(pack.resource_dir()));

  auto built = verify_animation_pack(kClientResourceDir);
  ASSERT_TRUE(built) << "the pack laid out under " << kClientResourceDir;
  EXPECT_EQ(built->worker_path, std::string(kClientResourceDir) + "/animation-pack/morvek");
  const Bytes catalog =
      read_file(std::string(kClientResourceDir) + "/animation-pack/worker-catalog.json");
  // The catalog laid out by this build hashes to the built-in digest.
  EXPECT_EQ(common::sha256_hex(catalog), client::animation::built_in_catalog_sha256());
  const Json parsed = Json::parse(catalog.begin(), catalog.end());
  EXPECT_EQ(parsed["platform"], "linux-x64");
  EXPECT_EQ(parsed["files"][0]["relativePath"], "morvek");
  EXPECT_EQ(parsed["files"][1]["relativePath"], "libonnxruntime.so");
}

// Each path is opened under the pack folder. Only plain relative paths of slash-separated ASCII
// names without "." or ".." components open.
TEST(AnimationPack, RelativePathRules) {
  TestPack pack;
  const struct {
    std::string path;
    bool opens;
  } cases[] = {
      {"speech-resources/v1/audio_proc.onnx", true},
      {"morvek", true},
      {"", false},
      {"/morvek", false},
      {"morvek/", false},
      {"speech-resources//v1/audio_proc.onnx", false},
      {"./morvek", false},
      {"speech-resources/../morvek", false},
      {"speech-resources\\v1\\audio_proc.onnx", false},
      {"speech resources", false},
      {"c:morvek", false},
      {"morv\xc3\xa9k", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_held_file(pack.pack_dir(), c.path).has_value(), c.opens) << c.path;
  }
  // The base folder must be absolute.
  EXPECT_FALSE(open_held_file("relative/animation-pack", "morvek"));
  // A path that is well formed but absent reports missing, not refused.
  auto missing = open_held_file(pack.pack_dir(), "speech-resources/v2/audio_proc.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), platform::files::OpenFailure::missing);
}

TEST(AnimationPack, ReadLimitedFile) {
  TestPack pack;
  auto held = open_held_file(pack.pack_dir(), "speech-resources/v1/raduvuza_stats.bin");
  ASSERT_TRUE(held);
  // A limit equal to the file's 4900 bytes reads it whole.
  auto whole = read_held_file(*held, 4900);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, read_file(pack.file_path(11)));
  // Read again through the same descriptor: from the start once more.
  auto again = read_held_file(*held, 10000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 4900u);
  // A limit one byte below the size is refused, and no partial read is returned.
  auto over = read_held_file(*held, 4899);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), platform::files::HeldReadFailure::refused);
}

}  // namespace
