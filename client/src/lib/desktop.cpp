// The desktop shell of the client: the policy its pages run under and the shell's construction.
#include "lib/desktop.h"

#include <utility>

#include "context/app_identity.h"
#include "platform/shell/app_origin.h"

namespace client {

// Every directive stays on 'self', with these exceptions: img-src also allows data: and blob:,
// connect-src allows blob:, ipc: and the origin from kAppOrigin, and object-src is 'none'.
std::string content_security_policy() {
  const std::string ipc_origin(platform::shell::kAppOrigin);
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "font-src 'self'; connect-src blob: ipc: " +
         ipc_origin + "; object-src 'none'; base-uri 'self'; frame-src 'self'";
}

platform::shell::DesktopOptions desktop_options(const platform::shell::AssetTable& assets) {
  platform::shell::DesktopOptions options;
  options.assets = &assets;
  options.content_policy = content_security_policy();
  // The program name is the application identifier, copied into an owned string.
  options.program_name = std::string(context::kApplicationIdentifier);
  return options;
}

std::unique_ptr<platform::shell::Shell> make_desktop_shell(
    const platform::shell::AssetTable& assets) {
  return platform::shell::DesktopShell::create(desktop_options(assets));
}

}  // namespace client
