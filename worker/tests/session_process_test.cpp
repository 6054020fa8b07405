// A scripted session against the real morvek program: create, configure, history, reset and close
// answered in order, a negative seed accepted after a seed, and a history the session refuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "pose/default_history.h"
#include "protocol/ani2_frame.h"
#include "protocol/control_reply.h"
#include "scripted_client_command.h"

namespace morvek {
namespace {

using Lines = std::vector<std::string>;

// Runs the scripted client (one JSON frame description per line) against the built morvek and
// returns its output lines: one per reply, then "exit N".
Lines run_script(const Lines& script) {
  std::string path = ::testing::TempDir() + "session_script_XXXXXX";
  const int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream out(path);
    for (const std::string& line : script) {
      out << line << "\n";
    }
  }
  const std::string command =
      testing::scripted_client_command(build_paths::kMorvekPath, "--script " + path);
  Lines lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe != nullptr) {
    std::string output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      output.append(buffer, n);
    }
    EXPECT_EQ(::pclose(pipe), 0);
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
      lines.push_back(line);
    }
  }
  ::unlink(path.c_str());
  return lines;
}

struct Header {
  int context = 1;
  int epoch = 7;
  int sequence = 0;
  int request = 0;
};

std::string fields(const Header& h) {
  return ",\"context\":" + std::to_string(h.context) + ",\"epoch\":" + std::to_string(h.epoch) +
         ",\"sequence\":" + std::to_string(h.sequence) +
         ",\"request\":" + std::to_string(h.request) + "}";
}

// A control frame; `json` is the message text, written into the script as a JSON string.
std::string control(const std::string& json, const Header& h) {
  std::string escaped;
  for (const char c : json) {
    if (c == '"') {
      escaped += '\\';
    }
    escaped += c;
  }
  return "{\"kind\":1,\"json\":\"" + escaped + "\"" + fields(h);
}

std::string configure(int seed, const Header& h) {
  return control(
      R"({"op":"configure","bodySteps":4,"faceSteps":4,"bodyStyle":18,"faceStyle":28,"seed":)" +
          std::to_string(seed) + "}",
      h);
}

const char kCreate[] =
    R"({"op":"create","profileId":"tovik-speech-v1","bindingId":"0f8fad5b-d9cb-469f-a165-70867728950e"})";

// A history frame: 5 body frames, then 4 face frames.
std::string history(const std::vector<float>& body, const std::vector<float>& face,
                    const Header& h) {
  std::ostringstream floats;
  floats.precision(9);
  bool first = true;
  for (const std::vector<float>* part : {&body, &face}) {
    for (const float v : *part) {
      floats << (first ? "" : ",") << v;
      first = false;
    }
  }
  return "{\"kind\":7,\"floats\":[" + floats.str() + "]" + fields(h);
}

std::string reply(PacketKind kind, const Header& h, const std::string& text) {
  return "reply kind=" + std::to_string(to_wire(kind)) +
         " version=1 context=" + std::to_string(h.context) + " epoch=" + std::to_string(h.epoch) +
         " sequence=" + std::to_string(h.sequence) + " request=" + std::to_string(h.request) +
         " sample_offset=0 sample_rate=0 channels=0 reserved=0 frame_count=0 values_per_frame=0"
         " length=" +
         std::to_string(text.size()) + " text=" + text;
}

std::string ok(const std::string& op, const Header& h) {
  return reply(PacketKind::kOkReply, h, ok_reply_text(op, static_cast<std::uint32_t>(h.context)));
}

std::vector<float> default_body() {
  std::vector<float> body;
  fill_default_body_history(body);
  return body;
}

std::vector<float> default_face() {
  std::vector<float> face;
  fill_default_face_history(face);
  return face;
}

TEST(SessionProcess, CreateConfigureHistoryResetCloseAreAnsweredInOrder) {
  const Header ping{0, 7, 1, 0};
  const Lines replies = run_script({
      control(R"({"op":"ping"})", ping),
      control(kCreate, {1, 7, 1, 1}),
      configure(7, {1, 7, 2, 2}),
      history(default_body(), default_face(), {1, 7, 3, 3}),
      // A negative seed after seed 7 is accepted at any point; the generators run on.
      configure(-5, {1, 7, 4, 4}),
      control(R"({"op":"reset"})", {1, 8, 1, 5}),
      // After the reset the stream may start again from a new history.
      history(default_body(), default_face(), {1, 8, 2, 6}),
      control(R"({"op":"close"})", {1, 8, 3, 7}),
  });
  EXPECT_EQ(replies, (Lines{
                         ok("ping", {0, 7, 0, 0}),
                         ok("create", {1, 7, 0, 1}),
                         ok("configure", {1, 7, 1, 2}),
                         ok("initialize_history", {1, 7, 2, 3}),
                         ok("configure", {1, 7, 3, 4}),
                         // Each reset restarts the context's reply numbering.
                         ok("reset", {1, 8, 0, 5}),
                         ok("initialize_history", {1, 8, 1, 6}),
                         ok("close", {1, 8, 2, 7}),
                         "exit 0",
                     }));
}

TEST(SessionProcess, AHistoryWhoseRootFacesStraightBackIsRefused) {
  // The last history frame turned by pi: facing exactly -z, no heading to carry.
  std::vector<float> body = default_body();
  const std::size_t root = 4 * kBodyFrameValues + kBodyFrameQuaternionStart;
  body[root] = 0.0f;
  body[root + 2] = 1.0f;
  const Lines replies = run_script({
      control(R"({"op":"ping"})", {0, 7, 1, 0}),
      control(kCreate, {1, 7, 1, 1}),
      configure(7, {1, 7, 2, 2}),
      history(body, default_face(), {1, 7, 3, 3}),
  });
  EXPECT_EQ(
      replies,
      (Lines{
          ok("ping", {0, 7, 0, 0}),
          ok("create", {1, 7, 0, 1}),
          ok("configure", {1, 7, 1, 2}),
          reply(PacketKind::kErrorReply, {1, 7, 2, 3}, error_reply_text(Error::kInferenceFailed)),
          "exit 2",
      }));
}

}  // namespace
}  // namespace morvek
