// Runs one whole voice conversation against the service double and prints every command with its
// reply, for watching what the page sees: ctest -R voice_conversation -V. Exits non-zero when a
// step did not go as the page expects.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "voice_conversation.h"

int main() {
  try {
    voice_conversation::Conversation conversation(
        [](const std::string& command, const std::string& reply) {
          // Audio and microphone frames are long: their first 160 bytes show what they are.
          const std::string shown = reply.size() > 160 ? reply.substr(0, 160) + " ..." : reply;
          std::printf("%-24s %s\n", command.c_str(), shown.c_str());
          std::fflush(stdout);
        });
    const std::vector<std::string> failures = conversation.run();
    for (const std::string& failure : failures) {
      std::printf("NOT AS EXPECTED: %s\n", failure.c_str());
    }
    std::printf("%s\n", failures.empty() ? "the conversation went as the page expects"
                                         : "the conversation went wrong");
    return failures.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
}
