// The animation pack check: the catalog against its built-in digest, then every listed file opened
// without following links, read within its bound and hashed, and all of them held open.
//
// The pack is the folder "animation-pack" in the resource directory. Its catalog
// "worker-catalog.json" is one JSON object with exactly the keys schemaVersion (1), profileId
// ("tovik-speech-v1"), platform ("linux-x64"), workerAbi (1) and files: exactly these 13 entries,
// in this order, each an object with exactly relativePath, byteLength (not 0) and sha256 (64
// lower-case hexadecimal characters):
//
//   #   relativePath                                  kind      size rule
//   1   morvek                                        program   at most 32 MiB
//   2   libonnxruntime.so                             program   at most 32 MiB
//   3   speech-resources/v1/audio_proc.onnx           model     at most 64 MiB
//   4   speech-resources/v1/audio_enc.onnx            model     at most 64 MiB
//   5   speech-resources/v1/face_denoiser.onnx        model     at most 64 MiB
//   6   speech-resources/v1/body_embedding.onnx       model     at most 64 MiB
//   7   speech-resources/v1/body_prefix_pooler.onnx   model     at most 64 MiB
//   8   speech-resources/v1/body_denoiser.onnx        model     at most 64 MiB
//   9   speech-resources/v1/body_dec.onnx             model     at most 64 MiB
//   10  speech-resources/v1/body_enc.onnx             model     at most 64 MiB
//   11  speech-resources/v1/inbetween_c5.onnx         model     at most 64 MiB
//   12  speech-resources/v1/raduvuza_stats.bin        stats     exactly 4900 bytes
//   13  speech-resources/v1/raduvuza_codebook.bin     codebook  exactly 2099220 bytes
//
// The models may hold 160 MiB together, all 13 files 224 MiB.
//
// The files cannot be locked against replacement here, so what the check proves is tied to the
// descriptors it holds: the worker is later started from the verified program's descriptor, never
// by its name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/files/held_file.h"

namespace client::animation {

inline constexpr std::string_view kAnimationPackFolder = "animation-pack";
inline constexpr std::string_view kWorkerCatalogName = "worker-catalog.json";
inline constexpr std::string_view kWorkerProgramName = "morvek";
inline constexpr std::uint64_t kCatalogByteLimit = 16384;

// One verified file and the folders on its way from "/", all held open.
using platform::files::HeldFile;

// The proven pack: the worker program's path and every file the check opened, the catalog first,
// then the 13 listed files in catalog order. Dropping it closes them all.
struct VerifiedAnimationPack {
  std::string worker_path;
  std::vector<HeldFile> held_files;

  // The descriptor of the verified worker program, to start it from.
  int worker_fd() const { return held_files.at(1).file.get(); }
};

// The check tells nothing but that the pack is not the one this build was made with.
enum class PackFailure : std::uint8_t { invalid };

constexpr std::string_view pack_failure_name(PackFailure) {
  return "Invalid";
}

// The catalog digest this build laid out, 64 lower-case hexadecimal characters.
std::string_view built_in_catalog_sha256();

// Checks the pack in `resource_dir` against the built-in catalog digest.
common::Expected<VerifiedAnimationPack, PackFailure> verify_animation_pack(
    std::string_view resource_dir);

// The same against a given catalog digest (packs laid out by tests).
common::Expected<VerifiedAnimationPack, PackFailure> verify_animation_pack(
    std::string_view resource_dir, std::string_view expected_catalog_sha256);

}  // namespace client::animation
