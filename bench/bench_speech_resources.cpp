// Speed of speech resource verification next to plain reading and OpenSSL's raw SHA-256 on the same
// bytes.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "build_paths.h"
#include "resources/speech_resources.h"

namespace {

std::uint64_t total_bytes() {
  std::uint64_t total = 0;
  for (const auto& entry : morvek::kSpeechResourceTable) {
    total += entry.size;
  }
  return total;
}

// The real path of the generated folder: verification refuses a link anywhere on the way.
std::string folder() {
  return std::filesystem::canonical(build_paths::kSpeechResourcesDir).string();
}

std::string path_of(std::string_view name) {
  return folder() + "/" + std::string(name);
}

// Reads a whole file by name in 64 KiB reads, with no checks at all.
std::vector<std::uint8_t> plain_read(const std::string& path, std::uint64_t size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::abort();
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t want = std::min<std::size_t>(65536, bytes.size() - done);
    const ssize_t got = ::read(fd, bytes.data() + done, want);
    if (got <= 0) {
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return bytes;
}

void raw_sha256(const std::vector<std::uint8_t>& bytes, unsigned char* out) {
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

// The whole check of the eleven files: path, directory walk, opens, reads, digests.
void BM_VerifySpeechResources(benchmark::State& state) {
  const std::string path = folder();
  for (auto _ : state) {
    morvek::SpeechResources resources;
    if (morvek::verify_speech_resources(path, resources) != morvek::ResourceCheck::ok) {
      state.SkipWithError("the generated speech resources do not verify");
      return;
    }
    benchmark::DoNotOptimize(resources.codebook.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_VerifySpeechResources)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor verification is measured against: read each file into a buffer of its own, kept like
// the verified images are kept for the models, and hash it; no checks at all.
void BM_ReadThenRawSha256(benchmark::State& state) {
  std::vector<std::string> paths;
  for (const auto& entry : morvek::kSpeechResourceTable) {
    paths.push_back(path_of(entry.name));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    std::vector<std::vector<std::uint8_t>> kept;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      kept.push_back(plain_read(paths[i], morvek::kSpeechResourceTable[i].size));
      raw_sha256(kept.back(), digest);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_ReadThenRawSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

// OpenSSL's SHA-256 alone over the same bytes, already in memory.
void BM_RawSha256(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> files;
  for (const auto& entry : morvek::kSpeechResourceTable) {
    files.push_back(plain_read(path_of(entry.name), entry.size));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    for (const auto& bytes : files) {
      raw_sha256(bytes, digest);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_RawSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
