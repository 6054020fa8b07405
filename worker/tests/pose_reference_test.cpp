// The pose math against an independent numpy rendering of the same formulas, on random frames
// and features: the encoder in all three modes, the strict and the fast decoder, and smoothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "pose/body_frame.h"
#include "pose/feature_decoder.h"
#include "pose/feature_encoder.h"
#include "pose/feature_frame.h"
#include "pose/rotation.h"
#include "pose/rotation_smoothing.h"
#include "pose_test_frames.h"

namespace morvek {
namespace {

namespace fs = std::filesystem;

// Random pose data from a fixed seed.
class RandomPoses {
 public:
  explicit RandomPoses(unsigned seed) : random_(seed) {}

  // Builds a fresh distribution on each call; only the generator state in random_ carries over, so
  // every draw moves the shared sequence forward.
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random_);
  }

  // Four independent normal draws, divided by their norm, give a direction spread evenly over the
  // unit 4-sphere, so each rotation is equally likely.
  Quatd unit_quat() {
    std::normal_distribution<double> normal;
    Quatd q = {normal(random_), normal(random_), normal(random_), normal(random_)};
    const double n = quat_norm(q);
    for (double& v : q) {
      v /= n;
    }
    return q;
  }

  // Frames that walk and turn, with random joint rotations (some of them half turns) and a root
  // facing within 2.5 radians of +z, so that the facing is always usable.
  std::vector<float> frames(std::size_t count) {
    // Frames are laid end to end in one flat vector, each starting as a copy of the rest frame.
    std::vector<float> out;
    for (std::size_t f = 0; f < count; ++f) {
      std::vector<float> frame = testing::rest_frame();
      frame[0] = static_cast<float>(uniform(-2, 2));
      frame[1] = static_cast<float>(uniform(0.5, 1.2));
      frame[2] = static_cast<float>(uniform(-2, 2));
      for (std::size_t i = 3; i < 183; ++i) {
        frame[i] = static_cast<float>(uniform(-0.3, 0.3));
      }
      out.insert(out.end(), frame.begin(), frame.end());
      // set_quat indexes frame f inside out, so it must run after the frame is appended. The root
      // rotation is a heading about the vertical, then a tilt of at most 0.3 radians about an axis
      // in the x-z plane.
      testing::set_quat(out, f, 0,
                        quat_multiply(heading_quat(uniform(-2.5, 2.5)),
                                      testing::axis_angle(uniform(-1, 1), 0, uniform(-1, 1), 0.3)));
      for (std::size_t j = 1; j < BodyFrame::kJoints; ++j) {
        Quatd q = unit_quat();
        // For joints 9, 18, 27 and so on, dropping w and renormalising leaves a rotation of
        // exactly pi about the remaining axis.
        if (j % 9 == 0) {
          q[0] = 0.0;  // a half turn
          const double n = quat_norm(q);
          for (double& v : q) {
            v /= n;
          }
        }
        // unit_quat is still drawn for these joints, so the random sequence stays the same. Only
        // its vector part is reused, as an axis with a 0.2 radian angle.
        if (j <= 3) {
          // Joints on the way to joint 3 stay near upright, so the blended facing stays usable.
          q = testing::axis_angle(q[1], q[2], q[3], 0.2);
        }
        testing::set_quat(out, f, j, q);
      }
    }
    return out;
  }

  // Denormalised features: root values of a plausible size, arbitrary (not orthonormal) rotation
  // pairs, arbitrary angular velocities.
  std::vector<float> features(std::size_t count) {
    std::vector<float> out(count * FeatureFrame::kValues);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::size_t k = i % FeatureFrame::kValues;
      // The first 9 values of each feature frame are drawn from [-3, 3]; the rest come from [-1,
      // 1].
      out[i] = static_cast<float>(k < 9 ? uniform(-3, 3) : uniform(-1, 1));
    }
    return out;
  }

 private:
  std::mt19937 random_;
};

// Parts are written back to back as raw native floats, with no lengths or header, so the reader
// must know how the file splits. For example, an encode input is frames, then mean, then
// deviation.
void write_floats(const fs::path& path, std::initializer_list<std::span<const float>> parts) {
  std::ofstream out(path, std::ios::binary);
  for (const std::span<const float> part : parts) {
    out.write(reinterpret_cast<const char*>(part.data()),
              static_cast<std::streamsize>(part.size_bytes()));
  }
}

std::vector<float> read_floats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty vector, which then fails the size check in expect_close.
  // Trailing bytes that do not fill a whole float are dropped.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// A scratch folder and one run of the numpy reference over a list of operations.
class Reference {
 public:
  Reference() {
    std::string pattern = (fs::temp_directory_path() / "pose-reference-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so it needs the string's own writable buffer. After it
    // succeeds, pattern holds the created path.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
  }
  ~Reference() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path file(const std::string& name) const { return dir_ / name; }
  // One operation per line; the script answers with outcome lines in the same order.
  void add(const std::string& operation) { operations_ += operation + "\n"; }

  // The outcome line of each operation, in order.
  std::vector<std::string> run() const {
    const fs::path script = file("operations.txt");
    // The temporary stream is flushed and closed at the end of this statement, before python reads
    // the file.
    std::ofstream(script) << operations_;
    // -B keeps python from writing bytecode files. The operations arrive on stdin through the
    // shell redirect.
    const std::string command = std::string("/usr/bin/python3 -B ") +
                                build_paths::kPoseReferenceScript + " < '" + script.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::vector<std::string> lines;
    if (pipe == nullptr) {
      // On failure the empty result fails the caller's outcome-count assertion.
      return lines;
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      text.append(buffer, n);
    }
    ::pclose(pipe);
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
      lines.push_back(line);
    }
    return lines;
  }

 private:
  fs::path dir_;
  std::string operations_;
};

std::string number(double v) {
  char text[64];
  // Seventeen significant digits let a double round-trip exactly, so the reference parses the same
  // root values the C++ decoder starts from.
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

void expect_close(std::span<const float> ours, std::span<const float> theirs, double tolerance) {
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // The tolerance is absolute for reference values up to 1 and relative above that. For example,
    // with a tolerance of 1e-6 and a reference value of 40, a gap up to 4e-5 passes.
    const double scale = std::max(1.0, std::fabs(static_cast<double>(theirs[i])));
    ASSERT_NEAR(ours[i], theirs[i], tolerance * scale) << "value " << i;
  }
}

TEST(PoseReference, MatchesTheNumpyRendering) {
  // Every later input depends on the order of draws from this one generator, so adding or moving a
  // draw changes all the data after it.
  RandomPoses random(20240607);
  Reference reference;
  const std::vector<float> mean = testing::spread_mean();
  const std::vector<float> deviation = testing::spread_deviation();

  // Encoder, every mode, three draws each.
  struct EncodeRun {
    int mode;
    std::vector<float> frames;
    std::string out;
  };
  std::vector<EncodeRun> encodes;
  // Modes 0, 1 and 2 use 5, 13 and 4 frames. The output names run from encode-0 to encode-8,
  // because encodes.size() is read before each push.
  for (const auto& [mode, count] : {std::pair{0, 5}, std::pair{1, 13}, std::pair{2, 4}}) {
    for (int draw = 0; draw < 3; ++draw) {
      EncodeRun run{mode, random.frames(static_cast<std::size_t>(count)),
                    "encode-" + std::to_string(encodes.size())};
      write_floats(reference.file(run.out + ".in"), {run.frames, mean, deviation});
      reference.add("encode " + std::to_string(mode) + " " +
                    reference.file(run.out + ".in").string() + " " +
                    reference.file(run.out + ".out").string());
      encodes.push_back(std::move(run));
    }
  }

  // Strict decoder from a random root state, and the fast decoder from the origin.
  const std::vector<float> decode_features = random.features(12);
  std::vector<float> offsets(180);
  for (float& v : offsets) {
    v = static_cast<float>(random.uniform(-0.3, 0.3));
  }
  RootState root;
  root.root_x = random.uniform(-5, 5);
  root.root_z = random.uniform(-5, 5);
  root.heading = random.uniform(-3, 3);
  // The 180 random offsets go into the root state here and are also written after the features in
  // decode.in, so both sides start from the same state.
  std::copy(offsets.begin(), offsets.end(), root.bone_offsets.begin());
  write_floats(reference.file("decode.in"), {decode_features, offsets});
  reference.add("decode 12 " + number(root.root_x) + " " + number(root.root_z) + " " +
                number(root.heading) + " " + reference.file("decode.in").string() + " " +
                reference.file("decode.out").string());
  const std::vector<float> origin_features = random.features(12);
  write_floats(reference.file("origin.in"), {origin_features});
  reference.add("origin 12 " + reference.file("origin.in").string() + " " +
                reference.file("origin.out").string());

  // Smoothing: frames that wander around one rotation per joint, a random target.
  std::vector<float> smooth_input = random.frames(1);
  for (std::size_t f = 1; f < 20; ++f) {
    // Each new frame starts as a copy of frame 0, taken as its first 427 values. It is appended
    // before set_quat writes into index f.
    std::vector<float> frame(smooth_input.begin(), smooth_input.begin() + 427);
    smooth_input.insert(smooth_input.end(), frame.begin(), frame.end());
    for (std::size_t j = 0; j < 61; ++j) {
      const Quatd wobble = testing::axis_angle(random.uniform(-1, 1), random.uniform(-1, 1),
                                               random.uniform(-1, 1), random.uniform(0, 0.4));
      // Each joint wanders at most 0.4 radians from its rotation in frame 0.
      Quatd q = quat_multiply(testing::get_quat(smooth_input, 0, j), wobble);
      // About 30% of the quaternions are negated. This stands for the same rotation with the
      // opposite sign, so the smoothing must handle both signs.
      if (random.uniform(0, 1) < 0.3) {
        for (double& v : q) {
          v = -v;  // the same rotation written the other way
        }
      }
      testing::set_quat(smooth_input, f, j, q);
    }
  }
  std::vector<float> target;
  for (std::size_t j = 0; j < 61; ++j) {
    const Quatf q = testing::to_float(random.unit_quat());
    target.insert(target.end(), q.begin(), q.end());
  }
  // Keeps bit j, for j below 61, when j mod 8 is 0 to 3. That gives bits 0-3, 8-11, and so on up
  // to 56-59; bit 60 is clear.
  const std::uint64_t mask = 0x0F0F0F0F0F0F0F0Full & ((std::uint64_t{1} << 61) - 1);
  write_floats(reference.file("smooth.in"), {smooth_input, target});
  reference.add("smooth 5 " + std::to_string(mask) + " 7 " + reference.file("smooth.in").string() +
                " " + reference.file("smooth.out").string());

  // A single python run does all operations. It gives 9 encode outcomes, then one each for decode,
  // origin and smooth, hence encodes.size() + 3.
  const std::vector<std::string> outcomes = reference.run();
  ASSERT_EQ(outcomes.size(), encodes.size() + 3);

  // Each encode run is checked first on its result code, printed as an integer to match the
  // reference's outcome line, then on its output values.
  for (std::size_t i = 0; i < encodes.size(); ++i) {
    SCOPED_TRACE("encode mode " + std::to_string(encodes[i].mode) + " run " + std::to_string(i));
    std::vector<float> ours;
    const EncodeResult result =
        body_frames_to_features(encodes[i].mode, encodes[i].frames, mean, deviation, ours);
    ASSERT_EQ(std::to_string(static_cast<int>(result)), outcomes[i]);
    expect_close(ours, read_floats(reference.file(encodes[i].out + ".out")), 1e-6);
  }
  {
    SCOPED_TRACE("strict decoder");
    // The copy is advanced by the decoder, while root stays the input. The reference line holds
    // "ok" and then the final x, z and heading.
    RootState ours_root = root;
    std::vector<float> ours;
    ASSERT_TRUE(feature_frames_to_body_frames(decode_features, 12, ours_root, ours));
    std::istringstream line(outcomes[encodes.size()]);
    std::string ok;
    double x, z, h;
    line >> ok >> x >> z >> h;
    ASSERT_EQ(ok, "ok");
    // Root state is kept in doubles, so it is held to 1e-12 rather than the float tolerance.
    EXPECT_NEAR(ours_root.root_x, x, 1e-12);
    EXPECT_NEAR(ours_root.root_z, z, 1e-12);
    EXPECT_NEAR(ours_root.heading, h, 1e-12);
    expect_close(ours, read_floats(reference.file("decode.out")), 1e-6);
  }
  {
    SCOPED_TRACE("fast decoder from the origin");
    ASSERT_EQ(outcomes[encodes.size() + 1], "ok");
    std::vector<float> ours;
    features_to_body_frames_from_origin(origin_features, 12, ours);
    // The fast decoder gets a tolerance of 1e-5, ten times the 1e-6 used elsewhere.
    expect_close(ours, read_floats(reference.file("origin.out")), 1e-5);
  }
  {
    SCOPED_TRACE("smoothing");
    ASSERT_EQ(outcomes[encodes.size() + 2], "ok");
    std::vector<float> ours;
    // The arguments 5, mask and 7 match the numbers written into the smooth operation line.
    ASSERT_TRUE(smooth_frames(smooth_input, target, 5, mask, 7, ours));
    expect_close(ours, read_floats(reference.file("smooth.out")), 1e-6);
  }
}

}  // namespace
}  // namespace morvek
