// The PAC script the proxy benchmarks evaluate: fifty rules of the kinds real scripts use.
#pragma once

#include <string>

namespace bench_pac {

// Fifty rules in three kinds (shExpMatch, dnsDomainIs, isPlainHostName); a host that none of them
// matches walks through all of them.
inline std::string fifty_rule_script() {
  std::string script = "function FindProxyForURL(url, host) {\n";
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        script += "  if (shExpMatch(host, '*.zone" + n + ".example')) return 'PROXY p" + n +
                  ".example:8080';\n";
        break;
      case 1:
        script += "  if (dnsDomainIs(host, '.corp" + n + ".example')) return 'PROXY p" + n +
                  ".example:3128; DIRECT';\n";
        break;
      default:
        script += "  if (isPlainHostName(host) || shExpMatch(url, 'http://intra" + n +
                  ".example/*')) return 'DIRECT';\n";
        break;
    }
  }
  script += "  return 'PROXY fallback.example:3128; DIRECT';\n}\n";
  return script;
}

}  // namespace bench_pac
