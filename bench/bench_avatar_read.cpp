// One avatar_read's file work on a 128 MiB character (a header-valid GLB with a zero-filled BIN
// chunk, listed by a catalog written to match) next to a bare read of the same file plus OpenSSL's
// SHA-256 of its bytes. The pack's checks are meant to cost at most a fifth more than that.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "avatar_pack_test_support.h"

namespace {

constexpr std::uint32_t kCharacterBytes = 134217728;

struct Fixture {
  Fixture() {
    avatar_test::Json avatars = avatar_test::Json::array();
    const avatar_test::Bytes bytes = avatar_test::make_glb(kCharacterBytes);
    request = {"large", 1, common::sha256_hex(bytes)};
    avatars.push_back(pack.add_asset("large", 1, bytes));
    pack.write_catalog(avatar_test::catalog_of(std::move(avatars), "large"));
    file = pack.path("avatars/large/1.vrm");
  }
  avatar_test::TempPack pack;
  client::avatar::ReadRequest request;
  std::string file;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ReadAvatarAsset(benchmark::State& state) {
  Fixture& f = fixture();
  const client::avatar::AvatarPackLocation location = f.pack.location();
  for (auto _ : state) {
    auto bytes = client::avatar::read_avatar_asset(location, f.request);
    if (!bytes) {
      state.SkipWithError("the read was refused");
      return;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kCharacterBytes);
}
BENCHMARK(BM_ReadAvatarAsset)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes read by name into one buffer and hashed, with no check at all.
void BM_BareReadAndSha256(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::vector<std::uint8_t> bytes(kCharacterBytes);
    const int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got <= 0) {
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (done != bytes.size()) {
      state.SkipWithError("the bare read failed");
      return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kCharacterBytes);
}
BENCHMARK(BM_BareReadAndSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
