// The embedded web assets: the table compiled into a program, and how a page request becomes an
// asset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform::shell {

// One file of the built interface as the generator (tools/web_assets) stores it: the key is its
// path below the build folder with a leading "/", the bytes are the whole file as one brotli
// stream.
struct StoredAsset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
  std::size_t unpacked_size = 0;
};

// The hashes of one page's own inline scripts, each a CSP source "'sha256-...'".
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// The generated table. `assets` and `pages` are sorted by path (bytewise), so that a lookup is a
// binary search and one comparison; `script_hashes` holds the hash source of every ".js" asset,
// ordered by file name without regard to case.
struct AssetTable {
  std::span<const StoredAsset> assets;
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> pages;
};

// The asset set as the shell serves it. Nothing is cached: every get unpacks anew.
class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(const AssetTable& table) : table_(table) {}

  const StoredAsset* find(std::string_view key) const;

  // The unpacked bytes of the asset at `key`; empty on a miss (or a stream that does not unpack
  // to its recorded size, which only a broken build produces).
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every (path, unpacked bytes) pair, in path order.
  void for_each(
      const std::function<void(std::string_view, const std::vector<std::uint8_t>&)>& visit) const;

  // The page's own inline-script hashes, then every script asset's hash.
  std::vector<std::string> hashes_for_page(std::string_view key) const;

 private:
  const AssetTable& table_;
};

// What a request of the web view is answered with.
struct ServedAsset {
  std::string key;
  std::vector<std::uint8_t> bytes;
  std::string content_type;
  std::string content_policy;  // the same for every asset but a page with inline scripts
};

// The asset key of a request path (without query and fragment): a trailing "/" removed,
// percent-decoded (invalid UTF-8 replaced), the empty path taken as "index.html", and the path's
// components joined by "/" behind a leading "/".
std::string asset_key(std::string_view url_path);

// Serves a request path: the key, then the key with ".html", the key with "/index.html", and
// "/index.html" itself, the first that exists. Every asset carries `policy` with the script
// hashes added (a page's own inline-script hashes first). Fails with "asset not found: " and the
// path when even "/index.html" is missing.
common::Expected<ServedAsset, std::string> serve_asset(const EmbeddedAssets& assets,
                                                       std::string_view url_path,
                                                       std::string_view policy);

// The policy a page is served under: for script-src, when there are hashes to add, 'self' is
// added if missing and then the hashes; every other directive is kept as written. Directives are
// joined by "; ".
std::string compose_page_policy(std::string_view policy, std::span<const std::string> hashes);

// "text/javascript", "text/css" or "text/html" by the key's extension; anything else is served as
// "application/octet-stream".
std::string_view content_type_of(std::string_view key);

}  // namespace platform::shell
