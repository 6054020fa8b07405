// Lookup, unpacking and serving of the embedded web assets, and the per-page content policy.
#include "platform/shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "common/hex_digit.h"
#include "common/text_units.h"

namespace platform::shell {

namespace {

// Binary search over entries that must already be sorted ascending by the member that path points
// to. lower_bound lands on the first entry not below the key, so an exact match is still checked:
// with paths "/a.js" and "/b.css", the key "/b" lands on "/b.css", which differs, and the result
// is nullptr.
template <class Entry>
const Entry* find_sorted(std::span<const Entry> entries, std::string_view key,
                         std::string_view Entry::*path) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [path](const Entry& e, std::string_view k) { return e.*path < k; });
  if (it == entries.end() || (*it).*path != key) {
    return nullptr;
  }
  return &*it;
}

// "%XX" sequences become bytes; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The bound makes sure both digit positions exist: in "a%4" the "%" sits at index 1 of 3
    // bytes, 1 + 2 < 3 fails, and the "%" is copied as it is.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = common::hex_digit_value(in[i + 1]);
      const int lo = common::hex_digit_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Two hex digits make one byte: "%2F" gives 2 * 16 + 15 = 47, the byte of "/".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Whitespace-only or empty input gives an empty view. Otherwise the result is the slice from the
// first to the last non-space character.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Only the characters of s are lowered ('A' + 32 is 'a'), so suffix must be given in lower case:
// "APP.JS" matches ".js", but no text matches ".JS".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) {
    return false;
  }
  return std::equal(suffix.begin(), suffix.end(),
                    s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

}  // namespace

// The asset table must be sorted by path, because find_sorted searches it by bisection.
const StoredAsset* EmbeddedAssets::find(std::string_view key) const {
  return find_sorted(table_.assets, key, &StoredAsset::path);
}

// Missing keys and assets that fail to unpack both give nullopt, so a caller cannot tell the two
// apart.
std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  const StoredAsset* asset = find(key);
  if (asset == nullptr) {
    return std::nullopt;
  }
  // The buffer is exactly the recorded size. Output that would exceed it makes the decoder fail,
  // and a shorter output is rejected by the size check below.
  std::vector<std::uint8_t> out(asset->unpacked_size);
  std::size_t out_size = out.size();
  const BrotliDecoderResult r =
      BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &out_size, out.data());
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset->unpacked_size) {
    return std::nullopt;
  }
  return out;
}

// Each asset is unpacked in turn; those that fail to unpack are skipped without notice.
void EmbeddedAssets::for_each(
    const std::function<void(std::string_view, const std::vector<std::uint8_t>&)>& visit) const {
  for (const StoredAsset& asset : table_.assets) {
    if (auto bytes = get(asset.path)) {
      visit(asset.path, *bytes);
    }
  }
}

// The page's own hashes come first, then the hashes shared by every response. A key with no page
// entry still gets the shared ones.
std::vector<std::string> EmbeddedAssets::hashes_for_page(std::string_view key) const {
  std::vector<std::string> out;
  if (const PageHashes* page = find_sorted(table_.pages, key, &PageHashes::page)) {
    out.assign(page->hashes.begin(), page->hashes.end());
  }
  out.insert(out.end(), table_.script_hashes.begin(), table_.script_hashes.end());
  return out;
}

// Trace of "/docs/./a%20b/": the trailing slash goes, decoding gives "/docs/./a b", the leading
// slash goes, and the parts "docs", "." and "a b" become "/docs/a b". Only one trailing slash is
// removed here; further empty parts vanish in the loop.
std::string asset_key(std::string_view url_path) {
  if (url_path.ends_with('/')) {
    url_path.remove_suffix(1);
  }
  const std::string decoded = common::replace_invalid_utf8(percent_decode(url_path));
  std::string_view path = decoded;
  if (path.empty()) {
    return "/index.html";
  }
  if (path.front() == '/') {
    path.remove_prefix(1);
  }
  // Components as a path walk sees them: empty ones (repeated or trailing "/") and "." vanish.
  std::string key;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return key;
}

// Candidates are tried in order, so "/settings" tries "/settings", "/settings.html",
// "/settings/index.html", then "/index.html". Any unknown path falls back to the root page, and
// the failure is returned only when "/index.html" is absent or fails to unpack.
common::Expected<ServedAsset, std::string> serve_asset(const EmbeddedAssets& assets,
                                                       std::string_view url_path,
                                                       std::string_view policy) {
  const std::string key = asset_key(url_path);
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                 "/index.html"};
  for (const std::string& candidate : candidates) {
    auto bytes = assets.get(candidate);
    if (!bytes) {
      continue;
    }
    ServedAsset served;
    served.key = candidate;
    served.bytes = std::move(*bytes);
    // The type comes from the candidate actually served, not the requested path: "/settings"
    // served as "/settings.html" is sent as text/html.
    served.content_type = std::string(content_type_of(candidate));
    // Every response carries the policy, not only the pages: a worker runs under the policy of
    // its own script's response, and a script or stylesheet opened as a document under its own.
    served.content_policy = compose_page_policy(policy, assets.hashes_for_page(candidate));
    return served;
  }
  return common::fail("asset not found: " + std::string(url_path));
}

// Directives are split on ";", trimmed, emptied ones dropped, and rejoined with "; ". Only
// script-src changes, and only when hashes exist: "img-src data:;; script-src blob:" with hashes
// H1 and H2 becomes "img-src data:; script-src blob: 'self' H1 H2".
std::string compose_page_policy(std::string_view policy, std::span<const std::string> hashes) {
  std::string out;
  while (!policy.empty()) {
    const auto semi = policy.find(';');
    const std::string_view directive = trim(policy.substr(0, semi));
    policy.remove_prefix(semi == std::string_view::npos ? policy.size() : semi + 1);
    if (directive.empty()) {
      continue;
    }
    std::string text(directive);
    // The name runs to the first space or tab; a directive without sources is its own name.
    const std::string_view name = directive.substr(0, directive.find_first_of(" \t"));
    if (name == "script-src" && !hashes.empty()) {
      bool has_self = false;
      std::string_view rest = directive.substr(name.size());
      // Each source token is compared as written, so 'self' is added unless that exact token is
      // already in the list.
      while (!(rest = trim(rest)).empty()) {
        const std::string_view source = rest.substr(0, rest.find_first_of(" \t"));
        has_self = has_self || source == "'self'";
        rest.remove_prefix(source.size());
      }
      if (!has_self) {
        text += " 'self'";
      }
      for (const std::string& hash : hashes) {
        text += ' ';
        text += hash;
      }
    }
    if (!out.empty()) {
      out += "; ";
    }
    out += text;
  }
  return out;
}

// Matching ignores case in the key. Any other suffix, such as ".svg" or ".json", is sent as
// application/octet-stream.
std::string_view content_type_of(std::string_view key) {
  if (ends_with_ci(key, ".js")) {
    return "text/javascript";
  }
  if (ends_with_ci(key, ".css")) {
    return "text/css";
  }
  if (ends_with_ci(key, ".html")) {
    return "text/html";
  }
  return "application/octet-stream";
}

}  // namespace platform::shell
