// PAC script download: the choice between file and HTTP, URL checks, name lookup on its own
// thread, redirects, and the size and UTF-8 checks of the text.
#include "pac/pac_fetch.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/named_thread.h"
#include "common/parsed_url.h"
#include "common/percent_decode.h"
#include "common/text_units.h"
#include "pac/pac_fetch_http.h"
#include "tls/verifying_context.h"
#include "types/invalid_url.h"

namespace quellor {

namespace {

using common::ParsedUrl;
using pac_fetch_detail::HttpFailure;
using Addresses = common::Expected<std::vector<SocketAddress>, std::string>;

// Read one byte past the limit, so that an oversized script is known without reading it whole.
constexpr std::size_t kReadAllowance = kPacScriptLimit + 1;
constexpr int kMaxRedirects = 10;

// The operating system's message for an error code, as "message (os error N)".
std::string system_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Where the bytes stop being UTF-8, in the words of the download's messages; empty for valid
// text.
std::optional<std::string> utf8_error(std::string_view text) {
  const std::optional<common::Utf8Fault> fault = common::find_utf8_fault(text);
  if (!fault) {
    return std::nullopt;
  }
  if (fault->length == 0) {
    return "incomplete UTF-8 byte sequence from index " + std::to_string(fault->valid_up_to);
  }
  return "invalid UTF-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
         std::to_string(fault->valid_up_to);
}

// The checks every script passes, whichever way it came.
common::Expected<std::string, ProxyError> accept_text(const std::string& label, std::string text) {
  if (text.size() > kPacScriptLimit) {
    return common::fail(ProxyError::fetch(label + ": PAC script exceeds 1 MiB"));
  }
  if (auto error = utf8_error(text)) {
    return common::fail(ProxyError::fetch(label + ": " + *error));
  }
  return text;
}

// ---- file URLs ----

// The percent-decoded path of a parsed file URL, unless it does not decode to UTF-8 without NUL
// bytes: no path this system writes looks like that.
std::optional<std::string> decoded_file_path(const ParsedUrl& url) {
  auto path = common::percent_decode(url.path());
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return path;
}

bool is_localhost(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  return host.size() == kLocalhost.size() &&
         std::equal(host.begin(), host.end(), kLocalhost.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// A file URL names a local file only when its host is empty or "localhost": here a remote host
// names no network share, and reading its name as a path would read a file relative to the
// working directory. The path is the percent-decoded URL path; when the URL does not parse or
// its path does not decode, the raw text from the first "/" after "file://" on.
common::Expected<std::string, ProxyError> read_file(std::string_view url) {
  const std::string_view after_scheme = url.substr(7);
  const std::size_t slash = after_scheme.find('/');
  const auto parsed = ParsedUrl::parse(url);
  const std::string_view host =
      parsed ? parsed->host() : after_scheme.substr(0, std::min(slash, after_scheme.size()));
  if (!host.empty() && !is_localhost(host)) {
    return common::fail(
        ProxyError::fetch(url_text_without_password(url) + ": unsupported file URL host"));
  }
  std::optional<std::string> decoded;
  if (parsed) {
    decoded = decoded_file_path(*parsed);
  }
  const std::string path = decoded ? std::move(*decoded)
                           : slash == std::string_view::npos
                               ? std::string()
                               : std::string(after_scheme.substr(slash));
  // Non-blocking, so that a FIFO at the path cannot hold the caller: reading one without data
  // fails instead of waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return common::fail(ProxyError::fetch(path + ": " + system_error_text(errno)));
  }
  std::string text;
  std::array<char, 64 * 1024> buf;
  int read_error = 0;
  while (text.size() < kReadAllowance) {
    const std::size_t want = std::min(buf.size(), kReadAllowance - text.size());
    const ssize_t got = ::read(fd, buf.data(), want);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      read_error = errno;
      break;
    }
    if (got == 0) {
      break;
    }
    text.append(buf.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (read_error != 0) {
    return common::fail(ProxyError::fetch(path + ": read: " + system_error_text(read_error)));
  }
  return accept_text(path, std::move(text));
}

// ---- name lookup ----

struct LookupState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Addresses> result;
};

// Owns the lookup threads that outlived their limit: each is joined by a later download once it
// has finished. The holder is never destroyed, so that a lookup still stuck when the process
// ends cannot hold its exit up.
class OverrunLookups {
 public:
  static OverrunLookups& instance() {
    static auto* holder = new OverrunLookups();
    return *holder;
  }

  void adopt(common::NamedThread thread, std::shared_ptr<LookupState> state) {
    std::lock_guard lock(mu_);
    reap_locked();
    threads_.push_back({std::move(thread), std::move(state)});
  }

  void reap() {
    std::lock_guard lock(mu_);
    reap_locked();
  }

 private:
  struct Entry {
    common::NamedThread thread;
    std::shared_ptr<LookupState> state;
  };

  // A finished lookup has handed over its answer and only returns from its body: its join
  // does not wait.
  void reap_locked() {
    std::erase_if(threads_, [](Entry& entry) {
      bool finished = false;
      {
        std::lock_guard state_lock(entry.state->mu);
        finished = entry.state->done;
      }
      if (finished) {
        entry.thread.join();
      }
      return finished;
    });
  }

  std::mutex mu_;
  std::vector<Entry> threads_;
};

Addresses lookup_with_limit(const EndpointLookup& lookup, const std::string& host,
                            std::uint16_t port, const pac_fetch_detail::StepLimits& limits) {
  OverrunLookups::instance().reap();
  auto state = std::make_shared<LookupState>();
  common::NamedThread thread;
  try {
    thread = common::NamedThread("quellor-pac-dns", [state, lookup, host, port] {
      Addresses result = common::fail(std::string("name lookup failed: unexpected failure"));
      try {
        result = lookup(host, port);
        if (!result) {
          result = common::fail("name lookup failed: " + result.error());
        }
      } catch (const std::exception& e) {
        // A thread edge: what the lookup threw becomes its answer.
        result = common::fail("name lookup failed: " + std::string(e.what()));
      } catch (...) {
      }
      std::lock_guard lock(state->mu);
      state->result = std::move(result);
      state->done = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return common::fail("name lookup failed: cannot start a lookup thread: " +
                        std::string(e.what()));
  }
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_until(lock, limits.expiry(), [&] { return state->done; })) {
    lock.unlock();
    OverrunLookups::instance().adopt(std::move(thread), std::move(state));
    return common::fail("name lookup timed out after " + std::to_string(limits.step.count()) +
                        " ms");
  }
  Addresses result = std::move(*state->result);
  lock.unlock();
  thread.join();
  return result;
}

// ---- HTTP ----

bool is_followed_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL a Location header names, resolved against the URL that answered with it.
std::optional<ParsedUrl> redirect_target(const ParsedUrl& current, std::string_view location) {
  namespace urls = boost::urls;
  auto base = urls::parse_uri(current.text());
  auto reference = urls::parse_uri_reference(urls::string_view(location.data(), location.size()));
  if (!base || !reference) {
    return std::nullopt;
  }
  urls::url resolved;
  if (!urls::resolve(*base, *reference, resolved)) {
    return std::nullopt;
  }
  const urls::string_view text = resolved.buffer();
  auto parsed = ParsedUrl::parse(std::string_view(text.data(), text.size()));
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

common::Expected<std::string, ProxyError> download(std::string_view url,
                                                   std::chrono::milliseconds limit,
                                                   const PacFetchOptions& options) {
  // The limit bounds every step and the download as a whole, redirects included: a server that
  // trickles its answer must not hold the caller (and whoever waits for its script) any longer.
  const pac_fetch_detail::StepLimits limits{limit, std::chrono::steady_clock::now() + limit};
  // The error text goes to logs: a password in the script's URL is never shown.
  const std::string label = url_text_without_password(url);
  const auto failure = [&label](std::string_view message) {
    return common::fail(ProxyError::fetch(label + ": " + std::string(message)));
  };

  auto parsed = ParsedUrl::parse(url);
  if (!parsed) {
    return failure(common::url_error_text(parsed.error()));
  }
  ParsedUrl current = std::move(*parsed);
  if (current.scheme() != "http" && current.scheme() != "https") {
    return failure("unsupported PAC URL scheme");
  }
  if (!current.has_host()) {
    return failure("missing host");
  }

  common::tls::SslCtxPtr tls_context;
  const EndpointLookup& lookup = options.lookup ? options.lookup : system_endpoint_lookup;
  for (int redirects = 0;; ++redirects) {
    const bool https = current.scheme() == "https";
    if (https && !tls_context) {
      auto made = common::tls::make_verifying_client_context(options.extra_trusted_pem);
      if (!made) {
        return failure("TLS setup failed: " + made.error());
      }
      tls_context = std::move(*made);
    }

    pac_fetch_detail::HttpTarget target;
    target.tls = https ? tls_context.get() : nullptr;
    const std::string_view host = current.host();
    const bool host_is_ip = current.host_kind() == common::UrlHostKind::Ipv4 ||
                            current.host_kind() == common::UrlHostKind::Ipv6;
    target.host = current.host_kind() == common::UrlHostKind::Ipv6
                      ? std::string(host.substr(1, host.size() - 2))
                      : std::string(host);
    target.host_is_ip = host_is_ip;
    target.host_header = std::string(host);
    if (current.port()) {
      target.host_header += ":" + std::to_string(*current.port());
    }
    target.target = std::string(current.path());
    if (current.query()) {
      target.target += "?" + std::string(*current.query());
    }
    const std::uint16_t port = *current.port_or_known_default();
    if (host_is_ip) {
      target.addresses.push_back({target.host, port});
    } else {
      auto addresses = lookup_with_limit(lookup, target.host, port, limits);
      if (!addresses) {
        return failure("HTTP request failed: " + addresses.error());
      }
      target.addresses = std::move(*addresses);
    }

    auto reply = pac_fetch_detail::http_get(target, limits);
    if (!reply) {
      switch (reply.error().stage) {
        case HttpFailure::Stage::Request:
          return failure("HTTP request failed: " + reply.error().detail);
        case HttpFailure::Stage::Read:
          return failure("read: " + reply.error().detail);
        case HttpFailure::Stage::TooLarge:
          return failure("PAC script exceeds 1 MiB");
      }
    }
    const unsigned status = reply->status;
    if (status >= 200 && status <= 299) {
      return accept_text(label, std::move(reply->body));
    }
    const auto refused = [&] { return failure("HTTP status " + std::to_string(status)); };
    if (!is_followed_redirect(status) || !reply->location || redirects == kMaxRedirects) {
      return refused();
    }
    auto next = redirect_target(current, *reply->location);
    // Only to http or https, and never from a verified connection down to a plain one.
    if (!next || (next->scheme() != "http" && next->scheme() != "https") || !next->has_host() ||
        (https && next->scheme() == "http")) {
      return refused();
    }
    current = std::move(*next);
  }
}

}  // namespace

common::Expected<std::vector<SocketAddress>, std::string> system_endpoint_lookup(
    const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) {
      return common::fail(system_error_text(errno));
    }
    return common::fail(std::string(::gai_strerror(rc)));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* info = found; info != nullptr; info = info->ai_next) {
    std::array<char, NI_MAXHOST> text{};
    if (::getnameinfo(info->ai_addr, info->ai_addrlen, text.data(), text.size(), nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      SocketAddress address{text.data(), port};
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
        addresses.push_back(std::move(address));
      }
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

common::Expected<std::string, ProxyError> fetch_pac_script(std::string_view url,
                                                           std::chrono::nanoseconds time_limit,
                                                           const PacFetchOptions& options) {
  if (url.size() >= 7 && url.substr(0, 7) == "file://") {
    return read_file(url);
  }
  // Whole milliseconds, the rest dropped; never more than 2^31 - 1 ms, never negative.
  constexpr std::int64_t kMaxMillis = 2'147'483'647;
  const std::int64_t millis = std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time_limit).count(), 0, kMaxMillis);
  return download(url, std::chrono::milliseconds(millis), options);
}

bool looks_like_pac(std::string_view text) {
  return text.find("FindProxyForURL") != std::string_view::npos;
}

}  // namespace quellor
