// The worker program's entry: start checks, the packet loop over its standard streams, exit codes.
#pragma once

#include "dispatch/speech_session.h"
#include "protocol/packet.h"

namespace morvek {

// Exit codes of the worker program.
inline constexpr int kExitEndOfInput = 0;  // input ended at a frame boundary, nothing failed
inline constexpr int kExitRejected = 2;  // framing fault, refused request, or input cut in a frame
inline constexpr int kExitFailure = 3;   // bad start, read failure, output or internal failure

// Thrown by the packet handler to end the loop. RejectedRequest: the request was refused and its
// terminal reply, if any, has been written. OutputFailure: a reply could not be encoded or written.
struct RejectedRequest {};
struct OutputFailure {};

// The program's main: checks how it was started, then runs the packet loop on descriptors 0 and 1
// with a dispatcher whose sessions come from the factory.
int worker_main(int argc, char** argv, SessionFactory factory);

// Writes one whole frame, header then payload as it stands, until every byte is out; throws
// OutputFailure when the packet breaks the frame rules or the descriptor refuses the bytes.
void write_frame(int fd, const Packet& packet);

// Reads in_fd in chunks into the decoder, dispatches every packet and writes each reply as one
// whole frame to out_fd. Returns the exit code; on an internal failure it first writes the line
// "worker_unavailable" to standard error.
int run_packet_loop(int in_fd, int out_fd, SessionFactory factory);

}  // namespace morvek
