// What the benchmarks that time the page's calls through the dispatcher share: one call as the
// "main" window makes it, and a percentile of the timings they collect.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_test_support.h"

namespace bench_calls {

inline platform::shell::Reply invoke(client::App& app, std::string command,
                                     const nlohmann::json& args) {
  return client_test::call(app, "main", std::move(command), client_test::json_payload(args.dump()));
}

// Nearest-rank on the sorted copy; 0 for no samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0.0;
  }
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace bench_calls
