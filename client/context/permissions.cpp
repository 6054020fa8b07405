// The permission manifests, the capabilities of "main" and "developer", and grant resolution.
#include "context/permissions.h"

#include <algorithm>

namespace client::context {

namespace {

// The prefix marks a capability reference as one into the event manifest: window_capabilities adds
// it, and resolve_grants strips it before the lookup.
constexpr std::string_view kEventPrefix = "event:";

// For "probe_bytes" this gives identifier "allow-probe-bytes", an allow list holding the
// underscored command name, and an empty deny list; deny_permission mirrors it.
Permission allow_permission(std::string_view command) {
  return Permission{permission_name("allow-", command), {std::string(command)}, {}};
}

Permission deny_permission(std::string_view command) {
  return Permission{permission_name("deny-", command), {}, {std::string(command)}};
}

}  // namespace

// A linear scan that returns the first permission with an equal identifier, or null when there is
// none.
const Permission* PermissionManifest::find(std::string_view identifier) const {
  for (const Permission& p : permissions) {
    if (p.identifier == identifier) {
      return &p;
    }
  }
  return nullptr;
}

bool ResolvedGrants::allows(std::string_view command, std::string_view window,
                            ExecutionContext ctx) const {
  // A grant matches only when one of its window entries equals the label exactly; no pattern
  // matching is done.
  auto names = [window](const std::vector<Grant>& grants) {
    return std::any_of(grants.begin(), grants.end(), [window](const Grant& g) {
      return std::find(g.windows.begin(), g.windows.end(), window) != g.windows.end();
    });
  };
  const Key key{std::string(command), ctx};
  // A matching denial wins over any allowance for the same command and context.
  if (auto d = denied.find(key); d != denied.end() && names(d->second)) {
    return false;
  }
  auto a = allowed.find(key);
  // A command with no allowed entry for this context is refused.
  return a != allowed.end() && names(a->second);
}

// For example, "allow-" with "event_emit_to" gives "allow-event-emit-to".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  for (char c : command) {
    out.push_back(c == '_' ? '-' : c);
  }
  return out;
}

PermissionManifest app_permission_manifest() {
  PermissionManifest m;
  m.name = "app";
  // Two permissions per command: 83 commands give 166.
  m.permissions.reserve(kManifestCommands.size() * 2);
  for (std::string_view command : kManifestCommands) {
    m.permissions.push_back(allow_permission(command));
    m.permissions.push_back(deny_permission(command));
  }
  return m;
}

PermissionManifest event_permission_manifest() {
  PermissionManifest m;
  m.name = "event";
  for (std::string_view command : {kEventListen, kEventUnlisten, kEventEmitTo, kEventEmit}) {
    m.permissions.push_back(allow_permission(command));
    m.permissions.push_back(deny_permission(command));
  }
  return m;
}

std::vector<Capability> window_capabilities() {
  // Each reference gets the "event:" prefix, as in "event:allow-event-emit-to", and event_emit is
  // left out.
  const std::vector<std::string> events = {
      std::string(kEventPrefix) + permission_name("allow-", kEventEmitTo),
      std::string(kEventPrefix) + permission_name("allow-", kEventListen),
      std::string(kEventPrefix) + permission_name("allow-", kEventUnlisten),
  };

  Capability main{"main-local", {"main"}, ExecutionContext::local, {}};
  for (std::string_view command : kManifestCommands) {
    // Main gets the allow permission of every application command except this one, so 82
    // references.
    if (command != "platform_probe_report") {
      main.permissions.push_back(permission_name("allow-", command));
    }
  }
  main.permissions.insert(main.permissions.end(), events.begin(), events.end());

  // Developer gets only the three event permissions and runtime_capabilities.
  Capability developer{"developer-local", {"developer"}, ExecutionContext::local, events};
  developer.permissions.push_back(permission_name("allow-", "runtime_capabilities"));

  return {std::move(main), std::move(developer)};
}

common::Expected<ResolvedGrants, std::string> resolve_grants(
    const PermissionManifest& app, const PermissionManifest& events,
    const std::vector<Capability>& capabilities) {
  ResolvedGrants out;
  // Each reference appends one Grant for each command it allows or denies, keyed by the
  // capability's context. A repeated reference appends another grant and does not merge with the
  // first.
  for (const Capability& cap : capabilities) {
    for (const std::string& reference : cap.permissions) {
      const Permission* p = nullptr;
      if (reference.starts_with(kEventPrefix)) {
        p = events.find(std::string_view(reference).substr(kEventPrefix.size()));
      } else {
        p = app.find(reference);
      }
      // The first unknown reference ends resolution, and no partial table is returned.
      if (p == nullptr) {
        return common::fail("capability " + cap.identifier + " names unknown permission " +
                            reference);
      }
      for (const std::string& command : p->allow) {
        out.allowed[{command, cap.context}].push_back(Grant{cap.windows});
      }
      for (const std::string& command : p->deny) {
        out.denied[{command, cap.context}].push_back(Grant{cap.windows});
      }
    }
  }
  return out;
}

// This only checks the names and ignores grants, so a command that no window is granted still
// counts.
bool is_known_command(std::string_view command) {
  if (std::find(kManifestCommands.begin(), kManifestCommands.end(), command) !=
      kManifestCommands.end()) {
    return true;
  }
  for (std::string_view event : {kEventListen, kEventUnlisten, kEventEmitTo, kEventEmit}) {
    if (command == event) {
      return true;
    }
  }
  return false;
}

}  // namespace client::context
