// The real morvek program, driven through the scripted ANI2 client: replies, exit codes, stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "dispatch/worker_process.h"
#include "protocol/control_reply.h"
#include "protocol/packet_codec.h"
#include "protocol_test_packets.h"
#include "scripted_client_command.h"

namespace morvek {
namespace {

// Holds what one client run produced; client_status stays -1 when the pipe could not be opened or
// the client did not exit normally.
struct ClientRun {
  std::vector<std::string> lines;  // the client's output, one entry per line
  int client_status = -1;
};

// Runs the client with the script (one JSON object per line) and extra client options against the
// given worker program.
ClientRun run_client(const std::vector<std::string>& script, const std::string& options = "",
                     const std::string& worker = build_paths::kMorvekPath) {
  // mkstemp replaces the six X characters in place and creates the file, so the name is unique
  // among parallel runs; the descriptor is closed at once because the script is written again
  // through an ofstream by path.
  std::string path = ::testing::TempDir() + "ani2_script_XXXXXX";
  const int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  ::close(fd);
  {
    // The inner block closes the stream, flushing every script line before the client is started
    // and reads the file.
    std::ofstream out(path);
    for (const std::string& line : script) {
      out << line << "\n";
    }
  }
  // The script path and the extra options share one option string, so options are appended after
  // the script.
  const std::string command =
      testing::scripted_client_command(worker, "--script " + path + " " + options);
  ClientRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) {
    return run;
  }
  std::string output;
  char buffer[4096];
  std::size_t n;
  // Reads the client's whole output before pclose, so the client never blocks on a full pipe while
  // the test waits for it to exit.
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  // Only a normal exit gives a code; a client killed by a signal reports -1.
  run.client_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    run.lines.push_back(line);
  }
  ::unlink(path.c_str());
  return run;
}

// A control request line of the script.
std::string control(const std::string& json_literal, int context = 0, int epoch = 0,
                    int sequence = 0, int request = 0) {
  // Builds one script line for a control request (kind 1); json_literal must already be a quoted
  // JSON string, as kPing and kCreate are, since it is spliced in unquoted.
  return "{\"kind\":1,\"json\":" + json_literal + ",\"context\":" + std::to_string(context) +
         ",\"epoch\":" + std::to_string(epoch) + ",\"sequence\":" + std::to_string(sequence) +
         ",\"request\":" + std::to_string(request) + "}";
}

// The request text written as a JSON string literal, with its inner quotes escaped, so control()
// can embed it as the value of "json".
const std::string kPing = R"("{\"op\":\"ping\"}")";
const std::string kCreate =
    R"("{\"op\":\"create\",\"profileId\":\"tovik-speech-v1\",\"bindingId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}")";

// The client's line for a JSON reply.
std::string reply_line(PacketKind kind, int context, int epoch, int sequence, int request,
                       const std::string& text) {
  // Text replies carry zero in every sample and frame field, as the header rules for text kinds
  // require, and the length is the text's byte count, e.g. 44 for the ping reply below.
  return "reply kind=" + std::to_string(to_wire(kind)) +
         " version=1 context=" + std::to_string(context) + " epoch=" + std::to_string(epoch) +
         " sequence=" + std::to_string(sequence) + " request=" + std::to_string(request) +
         " sample_offset=0 sample_rate=0 channels=0 reserved=0 frame_count=0 values_per_frame=0"
         " length=" +
         std::to_string(text.size()) + " text=" + text;
}

// The text comes from error_reply_text, so these expectations follow the product's error wording
// rather than restating it.
std::string error_line(Error error, int context, int epoch, int sequence, int request) {
  return reply_line(PacketKind::kErrorReply, context, epoch, sequence, request,
                    error_reply_text(error));
}

using Lines = std::vector<std::string>;

// The reply echoes context 0 and epoch 7 but not the request's sequence 1: the expected lines
// throughout number each context's replies from 0, and the request id is echoed.
TEST(ProcessWorker, PingIsAnsweredAndEndOfInputExitsZero) {
  const ClientRun run = run_client({control(kPing, 0, 7, 1)});
  EXPECT_EQ(run.client_status, 0);
  EXPECT_EQ(run.lines, (Lines{reply_line(PacketKind::kOkReply, 0, 7, 0, 0,
                                         R"({"ok":true,"op":"ping","contextId":0})"),
                              "exit 0"}));
}

// With no frames at all, the worker reaches end of input at once and writes nothing before exiting
// 0.
TEST(ProcessWorker, EmptyInputExitsZeroWithNothingWritten) {
  EXPECT_EQ(run_client({}).lines, (Lines{"exit 0"}));
}

// Each case is a lone frame the codec refuses, so no reply line is written and the exit code is 2.
// Truncation 32 stops inside the 64-byte header; 70 stops 6 bytes into the 13-byte ping text.
TEST(ProcessWorker, FramingFaultsWriteNothingAndExitTwo) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"version 2", R"({"kind":1,"json":"{\"op\":\"ping\"}","version":2})"},
      {"wrong magic", R"({"kind":1,"json":"{\"op\":\"ping\"}","magic":"ANI1"})"},
      {"half a header", R"({"kind":1,"json":"{\"op\":\"ping\"}","truncate":32})"},
      {"cut inside the payload", R"({"kind":1,"json":"{\"op\":\"ping\"}","truncate":70})"},
      {"text not UTF-8", R"({"kind":1,"hex":"7bc0807d"})"},
      {"NaN sample", R"({"kind":3,"floats":[0.5,"nan"],"context":1,"epoch":7,"request":1})"},
      {"pcm at 7999 Hz", R"({"kind":3,"floats":[0.5],"sample_rate":7999})"},
      {"pcm at 0 Hz", R"({"kind":3,"floats":[0.5],"sample_rate":0})"},
      {"pcm at 192001 Hz", R"({"kind":3,"floats":[0.5],"sample_rate":192001})"},
  };
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run_client({frame}).lines, (Lines{"exit 2"}));
  }
}

// Rates of 0 and 192001 fall outside the 8000 to 192000 range the header rules accept, so the PCM
// frame is a framing fault even after a good ping.
TEST(ProcessWorker, ARateOutsideTheCodecsRangeAfterAPingGetsNoReply) {
  // A framing fault, not a refused request: the ping's reply stays, nothing is written for it.
  for (const char* rate : {"0", "192001"}) {
    SCOPED_TRACE(rate);
    const ClientRun run = run_client(
        {control(kPing, 0, 7, 1),
         std::string(
             R"({"kind":3,"floats":[0.5],"context":1,"epoch":7,"sequence":2,"request":3,)") +
             R"("sample_rate":)" + rate + "}"});
    EXPECT_EQ(run.lines, (Lines{reply_line(PacketKind::kOkReply, 0, 7, 0, 0,
                                           R"({"ok":true,"op":"ping","contextId":0})"),
                                "exit 2"}));
  }
}

// The end-of-stream frame is cut at 40 bytes, inside its 64-byte header, after the ping has
// already been answered.
TEST(ProcessWorker, RepliesBeforeAFramingFaultStayWritten) {
  const ClientRun run = run_client(
      {control(kPing, 0, 7, 1), R"({"kind":6,"context":1,"epoch":7,"request":1,"truncate":40})"});
  EXPECT_EQ(run.lines, (Lines{reply_line(PacketKind::kOkReply, 0, 7, 0, 0,
                                         R"({"ok":true,"op":"ping","contextId":0})"),
                              "exit 2"}));
}

// Unlike framing faults, a refused request gets exactly one error reply, carrying the request's
// context and request id, and then the worker stops reading.
TEST(ProcessWorker, RefusedRequestGetsOneErrorReplyAndExitsTwo) {
  struct Case {
    const char* name;
    Lines script;
    Lines expected;
  };
  const std::string ping_ok =
      reply_line(PacketKind::kOkReply, 0, 7, 0, 0, R"({"ok":true,"op":"ping","contextId":0})");
  // In "a worker-only kind" the error reply has sequence 1 because it is the second reply in
  // context 0. In the last case epoch 8 differs from the ping's 7, so the second ping is stale and
  // the third is never read.
  const Case cases[] = {
      {"duplicate key",
       {control(R"("{\"op\":\"ping\",\"op\":\"ping\"}")", 0, 7, 1)},
       {error_line(Error::kInvalidPacket, 0, 7, 0, 0), "exit 2"}},
      {"create first",
       {control(kCreate, 1, 7, 1, 1)},
       {error_line(Error::kInvalidBinding, 1, 7, 0, 1), "exit 2"}},
      {"create with a wrong profile",
       {control(kPing, 0, 7, 1),
        control(
            R"("{\"op\":\"create\",\"profileId\":\"tovik-speech-v2\",\"bindingId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}")",
            1, 7, 1, 1)},
       {ping_ok, error_line(Error::kInvalidBinding, 1, 7, 0, 1), "exit 2"}},
      {"a worker-only kind",
       {control(kPing, 0, 7, 1), R"({"kind":2,"json":"{}","epoch":7,"sequence":2})"},
       {ping_ok, error_line(Error::kInvalidPacket, 0, 7, 1, 0), "exit 2"}},
      {"packets after the error are not read",
       {control(kPing, 0, 7, 1), control(kPing, 0, 8, 2), control(kPing, 0, 7, 3)},
       {ping_ok, error_line(Error::kStaleEpoch, 0, 8, 0, 0), "exit 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_client(c.script).lines, c.expected);
  }
}

// Context 1 was never created, so the only possible answer is context_closed; getting it shows
// that the whole 16448-byte frame was gathered and validated first.
TEST(ProcessWorker, FramesLargerThanOneReadArePiecedTogether) {
  // 4096 samples make a 16448-byte frame, read in 4096-byte chunks.
  std::string samples;
  for (int i = 0; i < 4096; ++i) {
    samples += (i ? "," : "") + std::to_string((i % 7) * 0.125);
  }
  const ClientRun run = run_client(
      {control(kPing, 0, 7, 1),
       R"({"kind":3,"context":1,"epoch":7,"sequence":2,"request":3,"floats":[)" + samples + "]}"});
  EXPECT_EQ(run.lines, (Lines{reply_line(PacketKind::kOkReply, 0, 7, 0, 0,
                                         R"({"ok":true,"op":"ping","contextId":0})"),
                              error_line(Error::kContextClosed, 1, 7, 0, 3), "exit 2"}));
}

// A frame larger than the pipe holds, written while signals keep interrupting the write: every
// interrupted write that got part of the frame out is continued from where it stopped.
TEST(ProcessWorker, AnInterruptedWriteOfAFrameGoesOnWhereItStopped) {
  // A handler that does nothing, installed without SA_RESTART, so each SIGUSR1 makes a blocked
  // write return early instead of being resumed by the kernel.
  struct sigaction interrupt {};
  interrupt.sa_handler = [](int) {};
  sigemptyset(&interrupt.sa_mask);
  struct sigaction previous {};
  // The previous action is kept and put back at the end so later tests see SIGUSR1 handled as
  // before.
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);  // no SA_RESTART
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Shrinking the pipe to 4096 bytes makes the tail-frames packet far larger than the pipe, so
  // write_frame blocks many times and each block is a chance for a signal to cut it short.
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);

  // Distinct values in every float make any lost, repeated or shifted byte show up in the final
  // comparison.
  Packet frames = testing::valid_packet(PacketKind::kTailFrames);
  for (std::size_t i = 0; i < frames.payload.size() / 4; ++i) {
    common::store_le<float>(frames.payload.data() + 4 * i, static_cast<float>(i) * 0.5f);
  }
  // Atomic because the writer thread sets it while the reading loop tests it.
  std::atomic<bool> written = false;
  std::thread writer([&] {
    write_frame(fds[1], frames);
    written = true;
    ::close(fds[1]);
  });
  std::vector<std::uint8_t> received;
  std::uint8_t buffer[1000];
  // Reading 1000 bytes at a time leaves room in the pipe in small steps, so the writer resumes and
  // blocks again repeatedly.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    received.insert(received.end(), buffer, buffer + n);
    // Signals are sent only while the writer may still be inside write_frame; once it has finished
    // there is no write left to interrupt.
    if (!written) {
      ::pthread_kill(writer.native_handle(), SIGUSR1);
      // The pause gives the signal time to land while the writer is blocked, before the next read
      // frees space.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Joined before comparing, so received holds everything written and the descriptor has been
  // closed.
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);
  // The bytes read must equal the encoded frame exactly, with nothing dropped or sent twice after
  // an interruption.
  EXPECT_EQ(received, encode_frame(frames).value());
}

// With output closed the reply cannot be written; the worker's diagnostic goes to stderr, which
// the client prints with a "stderr: " prefix, and the exit code is 3.
TEST(ProcessWorker, ClosedOutputEndsWithTheDiagnosticLineAndExitThree) {
  const ClientRun run = run_client({control(kPing, 0, 7, 1)}, "--close-output");
  EXPECT_EQ(run.lines, (Lines{"stderr: worker_unavailable", "exit 3"}));
}

// A start with an unexpected argument, an empty argument, or a terminal on stdin or stdout is
// refused before any frame is read, so nothing is written and the exit code is 3.
TEST(ProcessWorker, BadStartExitsThreeWithNothingWritten) {
  for (const char* options : {"--arg x", "--arg ''", "--tty stdin", "--tty stdout"}) {
    SCOPED_TRACE(options);
    EXPECT_EQ(run_client({control(kPing, 0, 7, 1)}, options).lines, (Lines{"exit 3"}));
  }
}

namespace fs = std::filesystem;

// The close request's text as a JSON string literal, for use with control().
const std::string kClose = R"("{\"op\":\"close\"}")";

// Uses ok_reply_text, the same function the worker's replies are built from, with the context id
// cast to its wire width.
std::string ok_line(int context, int epoch, int sequence, int request, const std::string& op) {
  return reply_line(PacketKind::kOkReply, context, epoch, sequence, request,
                    ok_reply_text(op, static_cast<std::uint32_t>(context)));
}

// Ping, then a create of context 1.
const Lines kPingThenCreate = {control(kPing, 0, 7, 1), control(kCreate, 1, 7, 1, 1)};

// The replies for context 1 are numbered 0 and 1, for create and close, separately from context
// 0's ping.
TEST(ProcessWorker, CreateWithTheGeneratedResourcesIsAnswered) {
  const ClientRun run = run_client(
      {control(kPing, 0, 7, 1), control(kCreate, 1, 7, 1, 1), control(kClose, 1, 7, 2, 2)});
  EXPECT_EQ(run.lines, (Lines{ok_line(0, 7, 0, 0, "ping"), ok_line(1, 7, 0, 1, "create"),
                              ok_line(1, 7, 1, 2, "close"), "exit 0"}));
  ASSERT_GE(run.lines.size(), 2u);
  // Spells the create reply out literally, so a change to ok_reply_text cannot silently change
  // both sides of the check above.
  EXPECT_EQ(run.lines[1], reply_line(PacketKind::kOkReply, 1, 7, 0, 1,
                                     R"({"ok":true,"op":"create","contextId":1})"));
}

// A worker folder laid out like the animation pack, in a fresh temporary directory: real copies
// of morvek, the runtime library and the generated speech resources.
class PackCopy {
 public:
  // Copies are used instead of links so the faults laid below touch only this folder and never the
  // build tree.
  PackCopy() {
    // The real path: a link on the way would be refused by verification.
    std::string pattern =
        (fs::canonical(fs::temp_directory_path()) / "morvek-pack-XXXXXX").string();
    // mkdtemp fills in the X characters and creates the directory, returning null on failure; the
    // constructor throws then, as a constructor cannot return an error.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    const fs::path built = fs::path(build_paths::kMorvekPath).parent_path();
    fs::copy_file(build_paths::kMorvekPath, worker());
    fs::copy_file(built / "libonnxruntime.so", library());
    fs::create_directories(resources());
    // Every file of the built v1 resources is copied, so the copy starts out as complete as the
    // build.
    for (const auto& entry : fs::directory_iterator(built / "speech-resources" / "v1")) {
      fs::copy_file(entry.path(), resources() / entry.path().filename());
    }
  }
  // Removal goes through an error_code so cleanup never throws from the destructor.
  ~PackCopy() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string worker() const { return (root_ / "morvek").string(); }
  fs::path library() const { return root_ / "libonnxruntime.so"; }
  fs::path resources() const { return root_ / "speech-resources" / "v1"; }
  // A path directly under the copy's root, used to park files and folders while a fault is laid.
  fs::path aside(const char* name) const { return root_ / name; }

 private:
  fs::path root_;
};

// Flipping the lowest bit of the first byte changes the file by one byte, and doing it a second
// time restores it, which is why the same call serves as both arrange and restore.
void flip_first_byte(const fs::path& path) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  char c = 0;
  io.get(c);
  io.seekp(0);
  io.put(static_cast<char>(c ^ 0x01));
}

// One fault laid into the pack copy and taken out again, and the code a create then answers.
struct PackFault {
  // Shows in the trace so a failure names its fault.
  const char* name;
  std::function<void(const PackCopy&)> arrange;
  std::function<void(const PackCopy&)> restore;
  // The error the create request must receive while this fault is in place.
  Error expected;
};

// Every case runs against the same copy, which is restored after each.
void expect_faults(const PackCopy& pack, const std::vector<PackFault>& faults) {
  // Each restore must undo its arrange exactly; otherwise a later case would run against two
  // faults and its expected code would no longer be its own.
  for (const PackFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    fault.arrange(pack);
    // The worker still starts and answers the ping; the create gets the one error reply.
    EXPECT_EQ(
        run_client(kPingThenCreate, "", pack.worker()).lines,
        (Lines{ok_line(0, 7, 0, 0, "ping"), error_line(fault.expected, 1, 7, 0, 1), "exit 2"}));
    fault.restore(pack);
  }
}

// Each fault gets a distinct code: a corrupted model file fails at loading, a linked folder is
// refused as a binding, and a missing folder is reported as missing.
TEST(ProcessWorker, ResourceFaultsInAPackCopyAnswerTheirCodes) {
  const PackCopy pack;
  // The intact copy serves, so that each failure below is its fault's own.
  ASSERT_EQ(run_client(kPingThenCreate, "", pack.worker()).lines,
            (Lines{ok_line(0, 7, 0, 0, "ping"), ok_line(1, 7, 0, 1, "create"), "exit 0"}));
  expect_faults(
      pack,
      {
          {"one flipped byte",
           [](const PackCopy& p) { flip_first_byte(p.resources() / "audio_proc.onnx"); },
           [](const PackCopy& p) { flip_first_byte(p.resources() / "audio_proc.onnx"); },
           Error::kModelLoadFailed},
          {"v1 a symbolic link to the real folder",
           [](const PackCopy& p) {
             // The real folder is moved aside under speech-resources, so the relative link target
             // "v1-real" resolves next to the link.
             fs::rename(p.resources(), p.aside("speech-resources/v1-real"));
             fs::create_directory_symlink("v1-real", p.resources());
           },
           [](const PackCopy& p) {
             // fs::remove deletes the link itself, not the folder it points to, so the rename can
             // then move the real folder back.
             fs::remove(p.resources());
             fs::rename(p.aside("speech-resources/v1-real"), p.resources());
           },
           Error::kInvalidBinding},
          {"v1 removed", [](const PackCopy& p) { fs::rename(p.resources(), p.aside("v1-away")); },
           [](const PackCopy& p) { fs::rename(p.aside("v1-away"), p.resources()); },
           Error::kResourceMissing},
      });
}

// Both faults end in worker_unavailable for the create while the ping is still answered, as
// expect_faults checks.
TEST(ProcessWorker, RuntimeLibraryFaultsInAPackCopyLeaveTheWorkerServing) {
  const PackCopy pack;
  // Renaming keeps the real library intact for put_back; the removed case restores by renaming
  // alone because nothing was put in its place.
  const auto put_aside = [](const PackCopy& p) {
    fs::rename(p.library(), p.aside("libonnxruntime.so.away"));
  };
  // The stub copied into the library's place must be deleted before the rename, since the real
  // file goes back under the same name.
  const auto put_back = [](const PackCopy& p) {
    fs::remove(p.library());
    fs::rename(p.aside("libonnxruntime.so.away"), p.library());
  };
  expect_faults(
      pack,
      {
          {"library removed", put_aside,
           [](const PackCopy& p) { fs::rename(p.aside("libonnxruntime.so.away"), p.library()); },
           Error::kWorkerUnavailable},
          {"library too old",
           [&](const PackCopy& p) {
             // The real library is parked first so the stub can take its file name without
             // overwriting it.
             put_aside(p);
             fs::copy_file(build_paths::kRuntimeStubTooOldPath, p.library());
           },
           put_back, Error::kWorkerUnavailable},
      });
}

}  // namespace
}  // namespace morvek
