// The desktop shell as the client runs in it: its pages, their content-security policy, its name.
#pragma once

#include <memory>
#include <string>

#include "platform/shell/asset_table.h"
#include "platform/shell/desktop_shell.h"
#include "platform/shell/shell.h"

namespace client {

// The policy of every page before its script hashes are added: the application's own origin
// only, no inline script or style, and connections only to blobs and the shell's command channel
// (the application's own origin, where calls are POSTed).
std::string content_security_policy();

// The desktop shell's options as the program sets them, serving `assets` (which must outlive the
// shell). Test programs start from these and add their own.
platform::shell::DesktopOptions desktop_options(const platform::shell::AssetTable& assets);

// The desktop shell serving `assets` (which must outlive it); empty, with the reason on standard
// error, when no display can be opened.
std::unique_ptr<platform::shell::Shell> make_desktop_shell(
    const platform::shell::AssetTable& assets);

}  // namespace client
