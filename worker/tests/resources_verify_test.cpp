// Tests of speech resource verification against a copy of the generated folder in a temporary
// directory.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "build_paths.h"
#include "common/sha256.h"
#include "resources/speech_resources.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;

// Counts every entry of /proc/self/fd, including the descriptor opendir holds and the . and ..
// entries. Only the difference between two calls means anything. It returns -1 when /proc cannot
// be opened, and then the before and after counts are equal anyway.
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

// True only when every model image and both data buffers are empty, which is the state a failed
// verification must leave.
bool is_empty(const SpeechResources& r) {
  for (const auto& model : r.models) {
    if (!model.empty()) {
      return false;
    }
  }
  return r.stats.empty() && r.codebook.empty();
}

// A worker folder "app" in a fresh temporary directory, with app/speech-resources/v1 holding real
// copies of the files this build generated.
class SpeechResourceFolder {
 public:
  // mkdtemp replaces XXXXXX in place and creates the directory. The files are copied rather than
  // linked, so each one starts with a single hard link.
  SpeechResourceFolder() {
    // The real path: a link on the way to the temporary directory would be refused by design.
    std::string pattern =
        (fs::canonical(fs::temp_directory_path()) / "speech-resources-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    fs::create_directories(folder());
    for (const auto& entry : kSpeechResourceTable) {
      fs::copy_file(fs::path(build_paths::kSpeechResourcesDir) / entry.name, folder() / entry.name);
    }
  }
  ~SpeechResourceFolder() {
    std::error_code ignored;
    // The error_code overload reports a failure instead of throwing it from the destructor.
    fs::remove_all(root_, ignored);
  }

  // Every path derives from root_: folder() is root/app/speech-resources/v1, and the arrange
  // lambdas rename or relink these pieces.
  fs::path root() const { return root_; }
  fs::path app() const { return root_ / "app"; }
  fs::path folder() const { return app() / "speech-resources" / "v1"; }
  fs::path file(std::string_view name) const { return folder() / name; }

 private:
  fs::path root_;
};

void append_byte(const fs::path& path) {
  // Append mode adds one zero byte at the end, so the file grows by exactly one byte.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.put('\0');
}

// Reads the byte at offset and writes it back with its lowest bit flipped, keeping the file size
// the same. The get moved the position past offset, which is why seekp comes before put.
void flip_byte(const fs::path& path, std::uintmax_t offset) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  io.get(c);
  io.seekp(static_cast<std::streamoff>(offset));
  io.put(static_cast<char>(c ^ 0x01));
}

TEST(SpeechResourceVerification, GeneratedFolderPasses) {
  SpeechResourceFolder fixture;
  // Counted after the fixture is built, so only descriptors left open by verification can change
  // the total.
  const int before = open_fd_count();
  SpeechResources resources;
  ASSERT_EQ(verify_speech_resources(fixture.folder().string(), resources), ResourceCheck::ok);
  EXPECT_EQ(open_fd_count(), before);

  // The images are the files' own bytes, in table order.
  for (std::size_t i = 0; i < kSpeechModelCount; ++i) {
    const auto& entry = kSpeechResourceTable[i];
    // Model images are matched to files by table index, in both size and digest.
    EXPECT_EQ(resources.models[i].size(), entry.size) << entry.name;
    EXPECT_EQ(common::sha256_hex(resources.models[i]), entry.sha256) << entry.name;
  }
  ASSERT_EQ(resources.stats.size(), 4900u);
  // The codebook's last byte is therefore at offset 2099219, the byte that CodebookOneChangedByte
  // flips.
  ASSERT_EQ(resources.codebook.size(), 2099220u);
  EXPECT_EQ(resources.stats[0], 4);  // the statistics file's table count
  EXPECT_EQ(std::string(resources.codebook.begin(), resources.codebook.begin() + 4), "CBKv");

  // A trailing "/" names the same folder.
  SpeechResources again;
  EXPECT_EQ(verify_speech_resources(fixture.folder().string() + "/", again), ResourceCheck::ok);
}

TEST(SpeechResourceVerification, BuildLaidOutTheRecordedFiles) {
  SpeechResources resources;
  // The worker finds its folder through /proc/self/exe, which gives the real path.
  const std::string folder = fs::canonical(build_paths::kSpeechResourcesDir).string();
  EXPECT_EQ(verify_speech_resources(folder, resources), ResourceCheck::ok);
}

// One failure scenario. arrange damages a freshly built fixture and returns the path to verify,
// expected is the outcome, and code is the protocol error name that outcome must map to.
struct BadInput {
  const char* name;
  // Changes the fixture and returns the folder path to verify.
  std::function<std::string(const SpeechResourceFolder&)> arrange;
  ResourceCheck expected;
  const char* code;
};

std::string folder_of(const SpeechResourceFolder& f) {
  return f.folder().string();
}

const BadInput kBadInputs[] = {
    {"MissingSpeechResourcesDirectory",
     [](const SpeechResourceFolder& f) {
       // Renaming speech-resources removes both levels of the path, and the outcome is missing,
       // not refused.
       fs::rename(f.app() / "speech-resources", f.app() / "elsewhere");
       return folder_of(f);
     },
     ResourceCheck::missing, "resource_missing"},
    {"MissingV1Directory",
     [](const SpeechResourceFolder& f) {
       fs::rename(f.folder(), f.app() / "v0");
       return folder_of(f);
     },
     ResourceCheck::missing, "resource_missing"},
    {"MissingFile",
     [](const SpeechResourceFolder& f) {
       fs::remove(f.file("body_dec.onnx"));
       return folder_of(f);
     },
     ResourceCheck::missing, "resource_missing"},
    {"V1IsSymlinkToRealFolder",
     [](const SpeechResourceFolder& f) {
       // v1 becomes a relative link to an intact sibling folder, so the refusal can come only from
       // the link.
       fs::rename(f.folder(), f.app() / "speech-resources" / "v1-real");
       fs::create_directory_symlink("v1-real", f.folder());
       return folder_of(f);
     },
     ResourceCheck::refused, "invalid_binding"},
    {"SymlinkHigherUpThePath",
     [](const SpeechResourceFolder& f) {
       // The link sits on app, two levels above v1, so components above the last one are checked
       // as well.
       fs::rename(f.app(), f.root() / "app-real");
       fs::create_directory_symlink(f.root() / "app-real", f.app());
       return folder_of(f);
     },
     ResourceCheck::refused, "invalid_binding"},
    {"DanglingSymlinkFolder",
     [](const SpeechResourceFolder& f) {
       // The link's target does not exist, yet the outcome is refused rather than missing.
       fs::remove_all(f.folder());
       fs::create_directory_symlink(f.root() / "nowhere", f.folder());
       return folder_of(f);
     },
     ResourceCheck::refused, "invalid_binding"},
    {"FileIsSymlink",
     [](const SpeechResourceFolder& f) {
       fs::rename(f.file("audio_enc.onnx"), f.app() / "audio_enc.onnx");
       fs::create_symlink(f.app() / "audio_enc.onnx", f.file("audio_enc.onnx"));
       return folder_of(f);
     },
     ResourceCheck::refused, "invalid_binding"},
    {"FileIsDirectory",
     [](const SpeechResourceFolder& f) {
       fs::remove(f.file("raduvuza_stats.bin"));
       fs::create_directory(f.file("raduvuza_stats.bin"));
       return folder_of(f);
     },
     ResourceCheck::refused, "invalid_binding"},
    {"FileHasSecondHardLink",
     [](const SpeechResourceFolder& f) {
       // The second name lies outside the folder and the bytes are unchanged, so only the link
       // count can cause the refusal.
       fs::create_hard_link(f.file("raduvuza_codebook.bin"), f.root() / "codebook-copy");
       return folder_of(f);
     },
     ResourceCheck::refused, "invalid_binding"},
    {"FileIsFifo",
     [](const SpeechResourceFolder& f) {
       fs::remove(f.file("face_denoiser.onnx"));
       // A failed mkfifo would leave the file missing and give resource_missing, so it throws
       // instead.
       if (::mkfifo(f.file("face_denoiser.onnx").c_str(), 0600) != 0) {
         throw std::runtime_error("mkfifo failed");
       }
       return folder_of(f);
     },
     ResourceCheck::refused, "invalid_binding"},
    {"FolderIsAFile",
     [](const SpeechResourceFolder& f) { return f.file("audio_proc.onnx").string(); },
     ResourceCheck::refused, "invalid_binding"},
    {"ModelOneByteLonger",
     [](const SpeechResourceFolder& f) {
       append_byte(f.file("body_enc.onnx"));
       return folder_of(f);
     },
     ResourceCheck::mismatch, "model_load_failed"},
    {"ModelOneByteShorter",
     [](const SpeechResourceFolder& f) {
       fs::resize_file(f.file("inbetween_c5.onnx"), fs::file_size(f.file("inbetween_c5.onnx")) - 1);
       return folder_of(f);
     },
     ResourceCheck::mismatch, "model_load_failed"},
    {"ModelOneChangedByte",
     [](const SpeechResourceFolder& f) {
       flip_byte(f.file("body_denoiser.onnx"), 12345);
       return folder_of(f);
     },
     ResourceCheck::mismatch, "model_load_failed"},
    {"CodebookOneChangedByte",
     [](const SpeechResourceFolder& f) {
       // 2099219 is the last byte of the 2099220-byte codebook.
       flip_byte(f.file("raduvuza_codebook.bin"), 2099219);
       return folder_of(f);
     },
     ResourceCheck::mismatch, "model_load_failed"},
    {"StatsOneByteLonger",
     [](const SpeechResourceFolder& f) {
       append_byte(f.file("raduvuza_stats.bin"));
       return folder_of(f);
     },
     ResourceCheck::mismatch, "model_load_failed"},
    // Two faults: the outcome is that of the file first in the table, whichever check finds it.
    {"AnEarlierChangedByteOutranksALaterMissingFile",
     [](const SpeechResourceFolder& f) {
       flip_byte(f.file("audio_enc.onnx"), 777);
       fs::remove(f.file("body_dec.onnx"));
       return folder_of(f);
     },
     ResourceCheck::mismatch, "model_load_failed"},
    {"AnEarlierMissingFileOutranksALaterChangedByte",
     [](const SpeechResourceFolder& f) {
       fs::remove(f.file("face_denoiser.onnx"));
       flip_byte(f.file("body_enc.onnx"), 99);
       return folder_of(f);
     },
     ResourceCheck::missing, "resource_missing"},
    // Path shapes are refused before anything is opened, even where the target exists.
    {"PathWithDotDot",
     [](const SpeechResourceFolder& f) {
       // The dot-dot resolves back to the same real folder, so only the path's shape can be
       // refused.
       return (f.app() / "speech-resources" / ".." / "speech-resources" / "v1").string();
     },
     ResourceCheck::refused, "invalid_binding"},
    {"ComponentWithTrailingDot",
     [](const SpeechResourceFolder& f) {
       // After this rename the folder really exists under the new name, so only the trailing dot
       // can cause the refusal.
       fs::rename(f.folder(), f.app() / "speech-resources" / "v1.");
       return folder_of(f) + ".";
     },
     ResourceCheck::refused, "invalid_binding"},
    {"ComponentWithTrailingSpace",
     [](const SpeechResourceFolder& f) {
       fs::rename(f.folder(), f.app() / "speech-resources" / "v1 ");
       return folder_of(f) + " ";
     },
     ResourceCheck::refused, "invalid_binding"},
    {"ComponentWithQuestionMark",
     [](const SpeechResourceFolder& f) {
       fs::rename(f.folder(), f.app() / "speech-resources" / "v1?");
       return folder_of(f) + "?";
     },
     ResourceCheck::refused, "invalid_binding"},
    {"RelativePath",
     [](const SpeechResourceFolder&) { return std::string("app/speech-resources/v1"); },
     ResourceCheck::refused, "invalid_binding"},
    {"PathTooLong",
     [](const SpeechResourceFolder& f) {
       std::string path = folder_of(f);
       // Adding 9-byte components until the size passes 30000 leaves the path between 30001 and
       // 30009 bytes long.
       while (path.size() <= 30000) {
         path += "/abcdefgh";
       }
       return path;
     },
     ResourceCheck::refused, "invalid_binding"},
    {"PseudoFileSystem", [](const SpeechResourceFolder&) { return std::string("/proc/sys"); },
     ResourceCheck::refused, "invalid_binding"},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const BadInput& input, std::ostream* out) {
  *out << input.name;
}

class SpeechResourceBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(SpeechResourceBadInput, GivesItsOutcomeAndHandsNothingOn) {
  const BadInput& input = GetParam();
  SpeechResourceFolder fixture;
  const std::string folder = input.arrange(fixture);

  // Counted after arrange, so only descriptors that verification leaves open can change the total.
  const int before = open_fd_count();
  // A FIFO case that blocked in open would hang here; the test runner's time limit reports it.
  SpeechResources resources;
  const ResourceCheck check = verify_speech_resources(folder, resources);

  EXPECT_EQ(check, input.expected);
  const MaybeError error = resource_check_error(check);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error_name(*error), input.code);
  // Every failure must leave nothing loaded and no descriptor open.
  EXPECT_TRUE(is_empty(resources));
  EXPECT_EQ(open_fd_count(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeechResourceBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput>& info) {
                           // Each case name becomes the test's parameter suffix, so the names must
                           // be unique and use only characters that gtest accepts.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace morvek
