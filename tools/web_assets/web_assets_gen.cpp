// web_assets_gen: turns a built web folder into the compressed asset table compiled into a program.
//
//   web_assets_gen --dist DIR --out FILE.cpp --function NAMESPACE::NAME
//
// Writes a C++ source that defines `const platform::shell::AssetTable& NAME()` in NAMESPACE:
// every file below DIR under the key "/" + its relative path, as one brotli stream; the CSP hash
// source ("'sha256-' + base64 of SHA-256 + "'") of every ".js" file, ordered by file name without
// regard to case; and for every ".html" page the hash sources of its inline scripts. The output
// depends only on the files' names and bytes, so the same folder always gives the same source.
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/sha256.h"

namespace fs = std::filesystem;

namespace {

// Quality 9 packs nearly as tight as 11 at a fraction of its time, which keeps builds quick.
constexpr int kBrotliQuality = 9;

struct Asset {
  std::string key;   // "/assets/main-x.js"
  std::string name;  // "main-x.js"
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> packed;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::string hash_source(std::span<const std::uint8_t> bytes) {
  const common::Sha256Digest digest = common::sha256(bytes);
  return "'sha256-" + common::base64_encode(digest) + "'";
}

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
}

std::optional<std::vector<std::uint8_t>> pack(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t out_size = out.size();
  if (BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            bytes.size(), bytes.data(), &out_size, out.data()) != BROTLI_TRUE) {
    return std::nullopt;
  }
  out.resize(out_size);
  return out;
}

// The bodies of the page's inline scripts (script elements without a src attribute), in document
// order, exactly as written between the tags: the text a browser hashes.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t after_name = pos + 7;
    if (after_name < low.size() && !std::isspace(static_cast<unsigned char>(low[after_name])) &&
        low[after_name] != '>' && low[after_name] != '/') {
      pos = after_name;  // "<scripts" or the like: not a script element
      continue;
    }
    // The tag ends at the first ">" outside a quoted attribute value.
    std::size_t i = after_name;
    char quote = 0;
    for (; i < low.size(); ++i) {
      const char c = low[i];
      if (quote != 0) {
        if (c == quote) {
          quote = 0;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= low.size()) {
      break;
    }
    const std::string_view tag = std::string_view(low).substr(after_name, i - after_name);
    bool has_src = false;
    for (std::size_t at = tag.find("src"); at != std::string_view::npos;
         at = tag.find("src", at + 3)) {
      const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(tag[at - 1]));
      std::size_t after = at + 3;
      while (after < tag.size() && std::isspace(static_cast<unsigned char>(tag[after]))) {
        ++after;
      }
      const bool ends = after >= tag.size() || tag[after] == '=' || tag[after] == '/';
      if (starts && ends) {
        has_src = true;
        break;
      }
    }
    const std::size_t body_start = i + 1;
    const std::size_t close = low.find("</script", body_start);
    if (close == std::string::npos) {
      break;
    }
    if (!has_src) {
      out.emplace_back(html.substr(body_start, close - body_start));
    }
    pos = close + 8;
  }
  return out;
}

void write_bytes(std::ostream& out, std::string_view name, const std::vector<std::uint8_t>& bytes) {
  out << "alignas(8) constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) {
      out << "\n   ";
    }
    out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  out << "\n};\n";
}

// A C++ string literal of text that holds no control characters (keys and hash sources).
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

int usage() {
  std::cerr << "usage: web_assets_gen --dist DIR --out FILE.cpp --function NAMESPACE::NAME\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dist;
  std::string out_path;
  std::string function;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--dist") {
      dist = argv[i + 1];
    } else if (flag == "--out") {
      out_path = argv[i + 1];
    } else if (flag == "--function") {
      function = argv[i + 1];
    } else {
      return usage();
    }
  }
  const auto split = function.rfind("::");
  if (argc % 2 == 0 || dist.empty() || out_path.empty() || split == std::string::npos ||
      split == 0) {
    return usage();
  }
  const std::string ns = function.substr(0, split);
  const std::string name = function.substr(split + 2);

  std::vector<Asset> assets;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dist, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_regular_file()) {
      continue;
    }
    Asset asset;
    const fs::path relative = fs::relative(it->path(), dist);
    asset.key = "/" + relative.generic_string();
    asset.name = relative.filename().string();
    auto bytes = read_file(it->path());
    if (!bytes) {
      std::cerr << "web_assets_gen: cannot read " << it->path() << "\n";
      return 1;
    }
    asset.bytes = std::move(*bytes);
    auto packed = pack(asset.bytes);
    if (!packed) {
      std::cerr << "web_assets_gen: cannot compress " << it->path() << "\n";
      return 1;
    }
    asset.packed = std::move(*packed);
    assets.push_back(std::move(asset));
  }
  if (error) {
    std::cerr << "web_assets_gen: cannot list " << dist << ": " << error.message() << "\n";
    return 1;
  }
  if (assets.empty()) {
    std::cerr << "web_assets_gen: " << dist << " holds no file\n";
    return 1;
  }
  std::sort(assets.begin(), assets.end(),
            [](const Asset& a, const Asset& b) { return a.key < b.key; });

  std::vector<const Asset*> scripts;
  for (const Asset& a : assets) {
    if (ends_with_ci(a.key, ".js")) {
      scripts.push_back(&a);
    }
  }
  std::sort(scripts.begin(), scripts.end(), [](const Asset* a, const Asset* b) {
    const std::string la = lower(a->name);
    const std::string lb = lower(b->name);
    return la != lb ? la < lb : a->key < b->key;
  });

  std::ostringstream out;
  out << "// Generated by tools/web_assets/web_assets_gen from the built web folder; do not edit.\n"
      << "#include <cstdint>\n#include <string_view>\n\n"
      << "#include \"platform/shell/asset_table.h\"\n\n"
      << "namespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    write_bytes(out, "kPacked" + std::to_string(i), assets[i].packed);
  }
  out << "\nconstexpr platform::shell::StoredAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    {" << literal(assets[i].key) << ", kPacked" << i << ", " << assets[i].bytes.size()
        << "},\n";
  }
  out << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const Asset* s : scripts) {
    out << "    " << literal(hash_source(s->bytes)) << ",  // " << s->key << "\n";
  }
  if (scripts.empty()) {
    out << "    \"\",  // no script: the span below is empty\n";
  }
  out << "};\n\n";
  std::vector<std::string> page_entries;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (!ends_with_ci(assets[i].key, ".html")) {
      continue;
    }
    const std::vector<std::string> bodies = inline_scripts(std::string_view(
        reinterpret_cast<const char*>(assets[i].bytes.data()), assets[i].bytes.size()));
    std::string hashes = "{}";
    if (!bodies.empty()) {
      const std::string array = "kPageHashes" + std::to_string(i);
      out << "constexpr std::string_view " << array << "[] = {\n";
      for (const std::string& body : bodies) {
        out << "    "
            << literal(hash_source(
                   std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())))
            << ",\n";
      }
      out << "};\n";
      hashes = array;
    }
    page_entries.push_back("    {" + literal(assets[i].key) + ", " + hashes + "},\n");
  }
  out << "constexpr platform::shell::PageHashes kPages[] = {\n";
  for (const std::string& entry : page_entries) {
    out << entry;
  }
  if (page_entries.empty()) {
    out << "    {\"\", {}},  // no page: the span below is empty\n";
  }
  out << "};\n\n}  // namespace\n\nnamespace " << ns << " {\n\n"
      << "const platform::shell::AssetTable& " << name << "() {\n"
      << "  static const platform::shell::AssetTable table{\n"
      << "      kAssets,\n"
      << "      std::span(kScriptHashes, " << scripts.size() << "),\n"
      << "      std::span(kPages, " << page_entries.size() << "),\n"
      << "  };\n  return table;\n}\n\n}  // namespace " << ns << "\n";

  // Written only when different, so that an unchanged interface recompiles nothing.
  const std::string text = out.str();
  if (auto old = read_file(out_path); old && std::string(old->begin(), old->end()) == text) {
    return 0;
  }
  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) {
    std::cerr << "web_assets_gen: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}
