// Scripted sessions against the real morvek program through the ANI2 test client: script lines
// and the replies read back, binary payloads as floats.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "inference_test_support.h"
#include "scripted_client_command.h"

namespace morvek::testing {

// Appends the common fields and the closing brace. Callers therefore open the JSON object
// themselves and leave it unclosed.
inline std::string header(int context, int epoch, std::uint64_t sequence, std::uint64_t request) {
  return ",\"context\":" + std::to_string(context) + ",\"epoch\":" + std::to_string(epoch) +
         ",\"sequence\":" + std::to_string(sequence) + ",\"request\":" + std::to_string(request) +
         "}";
}

// Wraps a control JSON as the string value of a kind-1 line. Only double quotes are escaped, and
// every other character is copied as it is.
inline std::string control(const std::string& json, int context, int epoch, std::uint64_t sequence,
                           std::uint64_t request) {
  std::string escaped;
  for (const char c : json) {
    escaped += c == '"' ? "\\\"" : std::string(1, c);
  }
  // Example: {"op":"ping"} becomes "{\"op\":\"ping\"}" inside the json field, followed by the
  // header fields.
  return "{\"kind\":1,\"json\":\"" + escaped + "\"" + header(context, epoch, sequence, request);
}

// Always addresses context 1 and uses the sequence as the request number too.
inline std::string configure(int seed, int epoch, std::uint64_t sequence) {
  return control(
      R"({"op":"configure","bodySteps":4,"faceSteps":4,"bodyStyle":18,"faceStyle":28,"seed":)" +
          std::to_string(seed) + "}",
      1, epoch, sequence, sequence);
}

// The rest-pose history packet.
inline std::string rest_history(int epoch, std::uint64_t sequence) {
  std::vector<float> values = default_body_history();
  const std::vector<float> face = default_face_history();
  values.insert(values.end(), face.begin(), face.end());
  std::ostringstream floats;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The stream uses its default precision of six significant digits, and the values are
    // separated by commas with none before the first.
    floats << (i == 0 ? "" : ",") << values[i];
  }
  return "{\"kind\":7,\"floats\":[" + floats.str() + "]" + header(1, epoch, sequence, sequence);
}

// Parsed from one "reply" line of the client. `kind` is always set, and either `text` or `sha256`
// with its `payload` floats is filled.
struct ReplyLine {
  int kind = 0;
  std::string sha256;  // of a binary payload
  std::string text;    // of a text payload
  std::vector<float> payload;
};

// `exit` keeps the last output line that does not start with "reply ".
struct ScriptRun {
  std::vector<ReplyLine> replies;
  std::string exit;
};

// Runs the scripted client against the built morvek; binary payloads are read back as floats.
inline ScriptRun run_script(const std::vector<std::string>& script, const std::string& name) {
  // The name and process id keep the directories of runs going side by side apart. One such pair
  // is the "a" and "b" runs of the process test.
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) /
      ("inference_process_" + name + "_" + std::to_string(::getpid()));
  // Clears whatever an earlier run with the same name and process id left behind before the client
  // writes payload files.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "payloads");
  {
    std::ofstream out(dir / "script");
    for (const std::string& line : script) {
      out << line << "\n";
    }
  }
  const std::string command = scripted_client_command(
      build_paths::kMorvekPath, "--script '" + (dir / "script").string() + "' --payload-dir '" +
                                    (dir / "payloads").string() + "'");
  ScriptRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start the client";
    return run;
  }
  std::string output;
  char buffer[4096];
  std::size_t n;
  // Reads the client's whole standard output until end of file before parsing any of it.
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, n);
  }
  // The client must exit with status 0, and on failure its output is printed with the check.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("reply ", 0) != 0) {
      run.exit = line;
      continue;
    }
    ReplyLine reply;
    reply.kind = std::stoi(line.substr(line.find("kind=") + 5));
    if (const auto at = line.find(" text="); at != std::string::npos) {
      reply.text = line.substr(at + 6);
    } else if (const auto hash = line.find(" sha256="); hash != std::string::npos) {
      reply.sha256 = line.substr(hash + 8);
      char file[16];
      // Payload files are named by the reply's position among all replies so far, text ones
      // included. For example, the fourth reply reads "0003.bin".
      std::snprintf(file, sizeof file, "%04zu.bin", run.replies.size());
      const std::vector<std::uint8_t> bytes = read_bytes(dir / "payloads" / file);
      reply.payload.resize(bytes.size() / 4);
      // Bytes are copied as they lie, in host order, and any remainder under four bytes is
      // dropped.
      std::memcpy(reply.payload.data(), bytes.data(), reply.payload.size() * 4);
    }
    run.replies.push_back(std::move(reply));
  }
  // The directory is removed only on this path. The early return above leaves nothing to remove
  // because the client never started.
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace morvek::testing
