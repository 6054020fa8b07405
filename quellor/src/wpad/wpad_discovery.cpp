// WPAD candidates from the public suffix list, probes on their own threads, and the downloads.
#include "wpad/wpad_discovery.h"

#include <libpsl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/blocking_channel.h"
#include "common/named_thread.h"
#include "common/white_space.h"
#include "log/log.h"

namespace quellor {

namespace {

// The length of the domain's public suffix by the built-in list, or 0 when the list has no
// answer. The list is matched in lower case; folding only ASCII letters keeps the lengths of
// the folded copy and the original equal.
std::size_t public_suffix_length(std::string_view domain) {
  const psl_ctx_t* psl = psl_builtin();
  if (psl == nullptr || domain.find('\0') != std::string_view::npos) {
    return 0;
  }
  std::string folded(domain);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  const char* suffix = psl_unregistrable_domain(psl, folded.c_str());
  return suffix == nullptr ? 0 : std::strlen(suffix);
}

std::vector<std::string_view> split_labels(std::string_view name) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    labels.push_back(name.substr(start, dot - start));
    if (dot == std::string_view::npos) {
      return labels;
    }
    start = dot + 1;
  }
}

void add_candidates(std::string_view suffix, std::vector<std::string>& out) {
  suffix = common::trim_white_space(suffix);
  while (!suffix.empty() && suffix.front() == '.') {
    suffix.remove_prefix(1);
  }
  while (!suffix.empty() && suffix.back() == '.') {
    suffix.remove_suffix(1);
  }
  const std::size_t public_length = public_suffix_length(suffix);
  if (public_length == 0 || public_length + 2 > suffix.size()) {
    return;
  }
  // What precedes the public part must end in one whole label and its dot: a public part that
  // starts at a dot, or an empty label before it, leaves no registrable domain.
  const std::size_t dot = suffix.size() - public_length - 1;
  if (suffix[dot] != '.' || suffix[dot + 1] == '.' || suffix[dot - 1] == '.') {
    return;
  }
  std::size_t minimum = 1;  // the label before the public part
  for (std::string_view label : split_labels(suffix.substr(dot + 1))) {
    minimum += label.empty() ? 0 : 1;
  }
  std::vector<std::string_view> labels = split_labels(suffix);
  for (std::size_t first = 0; labels.size() - first >= minimum; ++first) {
    std::string candidate = "wpad";
    for (std::size_t i = first; i < labels.size(); ++i) {
      candidate.push_back('.');
      candidate.append(labels[i]);
    }
    if (std::find(out.begin(), out.end(), candidate) == out.end()) {
      out.push_back(std::move(candidate));
    }
  }
}

// At most one failure is held: a download failure replaces anything; a probe failure only fills
// an empty slot, so the first probe failure stays and any download failure outranks it.
class RecordedFailure {
 public:
  void probe(std::string message) {
    if (!outcome_) {
      outcome_ = AutoConfigOutcome::lookup_failed(std::move(message));
    }
  }
  void download(std::string message) {
    outcome_ = AutoConfigOutcome::fetch_failed(std::move(message));
  }
  AutoConfigOutcome outcome() && {
    return outcome_ ? std::move(*outcome_) : AutoConfigOutcome::of(AutoConfigStatus::NothingFound);
  }

 private:
  std::optional<AutoConfigOutcome> outcome_;
};

// Starts the probe of one candidate and detaches it. Its answer arrives on the channel: whether
// at least one address came back. A lookup that throws ends the thread without an answer.
bool start_probe(const std::string& candidate, std::shared_ptr<const EndpointLookup> resolver,
                 common::BlockingSender<bool> answer) {
  try {
    common::NamedThread probe("quellor-wpad-dns", [candidate, resolver = std::move(resolver),
                                                   answer = std::move(answer)]() mutable {
      bool exists = false;
      try {
        const auto addresses = (*resolver)(candidate, 80);
        exists = addresses.has_value() && !addresses->empty();
      } catch (...) {
        return;
      }
      // Fails when the call gave up waiting: the answer is no longer wanted.
      (void)answer.try_send(exists);
    });
    probe.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::vector<std::string> wpad_candidates(const std::vector<std::string>& suffixes) {
  std::vector<std::string> candidates;
  for (const std::string& suffix : suffixes) {
    add_candidates(suffix, candidates);
  }
  return candidates;
}

AutoConfigOutcome discover_wpad(SystemProxyPlatform& platform, std::chrono::nanoseconds dns_timeout,
                                std::chrono::nanoseconds fetch_timeout,
                                const WpadOptions& options) {
  const std::vector<std::string> candidates = wpad_candidates(platform.dns_suffixes());
  if (candidates.empty()) {
    return AutoConfigOutcome::of(AutoConfigStatus::NothingFound);
  }
  std::shared_ptr<const EndpointLookup> resolver = options.resolver;
  if (!resolver) {
    resolver = std::make_shared<const EndpointLookup>(&system_endpoint_lookup);
  }
  RecordedFailure failure;
  for (const std::string& candidate : candidates) {
    auto [sender, receiver] = common::make_blocking_channel<bool>(1);
    if (!start_probe(candidate, resolver, std::move(sender))) {
      failure.probe("failed to start DNS probe");
      continue;
    }
    const auto answer = receiver.recv_for(dns_timeout);
    if (!answer) {
      failure.probe("DNS probe for " + candidate + " failed: " +
                    (answer.error() == common::RecvError::timed_out
                         ? "timed out waiting on channel"
                         : "channel is empty and sending half is closed"));
      continue;
    }
    if (!*answer) {
      continue;
    }
    const std::string url = "http://" + candidate + "/wpad.dat";
    auto script = fetch_pac_script(url, fetch_timeout, options.fetch);
    if (!script) {
      const std::string message = script.error().display();
      log::debug(log::Target::Wpad, "WPAD: " + message);
      failure.download(message);
      continue;
    }
    if (!looks_like_pac(*script)) {
      const std::string message = url + " does not look like a PAC script";
      log::warning(log::Target::Wpad, "WPAD: " + message);
      failure.download(message);
      continue;
    }
    log::info(log::Target::Wpad, "WPAD: using " + url);
    return AutoConfigOutcome::found_script(url, std::move(*script));
  }
  return std::move(failure).outcome();
}

}  // namespace quellor
