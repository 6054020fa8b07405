// The process environment as a list of name and value pairs, and the lookup of one proxy variable
// in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellor {

// One environment entry: its name as written and its value exactly as found.
struct EnvVariable {
  std::string name;
  std::string value;
  friend bool operator==(const EnvVariable&, const EnvVariable&) = default;
};

// The environment in its own order. Tests build one by hand so that they never touch the
// process's own variables.
using EnvironmentBlock = std::vector<EnvVariable>;

// A copy of the process environment, taken once. Each entry is split at its first "="; an entry
// without one carries no value and is left out.
EnvironmentBlock snapshot_environment();

// The first entry, in environment order, whose name equals `wanted` with ASCII letters compared
// without regard to case (every other byte exactly, lengths equal). Entries whose name or value is
// not valid UTF-8 are passed over, as if they were not there. The name keeps its spelling.
std::optional<EnvVariable> find_env_variable(const EnvironmentBlock& environment,
                                             std::string_view wanted);

}  // namespace quellor
