// The catalog rules: a valid catalog and one mutation per rule, each written to a pack of its own
// and loaded with its own digest as the expected one (so the pinned digest never hides a rule).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "avatar_assets/avatar_catalog.h"
#include "avatar_pack_test_support.h"

namespace {

namespace avatar = client::avatar;
using avatar_test::catalog_entry;
using avatar_test::catalog_of;
using avatar_test::Json;
using avatar_test::TempPack;

// Sixty-four lower-case hex digits, the sha256 form the rules accept. The two values differ so the
// two entries do not share a digest.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Two entries; the first is the default.
Json base_catalog() {
  Json avatars = Json::array();
  avatars.push_back(catalog_entry("basic", 1, 1024, kDigestA));
  avatars.push_back(catalog_entry("second", 2, 2048, kDigestB, "0"));
  return catalog_of(std::move(avatars), "basic");
}

// `count` entries of `byte_length` bytes each, ids "a0", "a1", ...
Json catalog_of_size(std::size_t count, std::uint64_t byte_length) {
  // Every entry gets revision 1 and the same digest, and "a0" is the default. Only the count and
  // the sizes vary.
  Json avatars = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    avatars.push_back(catalog_entry("a" + std::to_string(i), 1, byte_length, kDigestA));
  }
  return catalog_of(std::move(avatars), "a0");
}

// Renames the first entry, keeping its path and the default in step with the id.
void rename_first(Json& c, const std::string& id) {
  // The path and the default follow the new id, so an id case fails on the id rule alone.
  c["avatars"][0]["assetId"] = id;
  c["avatars"][0]["vrm"]["relativePath"] = "avatars/" + id + "/1.vrm";
  c["defaultAssetId"] = id;
}

// Replaces the first occurrence of `what` in the text.
std::function<void(std::string&)> replace_text(std::string what, std::string with) {
  // If the text to replace is absent the case fails at this point rather than testing an unedited
  // catalog.
  return [what = std::move(what), with = std::move(with)](std::string& text) {
    const auto at = text.find(what);
    ASSERT_NE(at, std::string::npos) << what;
    text.replace(at, what.size(), with);
  };
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += unit;
  }
  return out;
}

// edit_json changes the parsed structure. edit_text changes the dumped text, for forms a Json
// value cannot hold: repeated keys, 1.0 or 1e0 for integers, a byte-order mark, trailing text.
struct CatalogCase {
  std::string name;
  std::function<Json()> make = base_catalog;
  std::function<void(Json&)> edit_json;
  std::function<void(std::string&)> edit_text;
  std::string reason;  // empty: the catalog loads
};

std::vector<CatalogCase> catalog_cases() {
  using E = std::function<void(Json&)>;
  // Wraps an edit so that it applies to the first entry only.
  auto on_first = [](std::function<void(Json&)> f) -> E {
    return [f](Json& c) { f(c["avatars"][0]); };
  };
  // The value cases follow the checking order, and boundaries come in pairs. 65536 bytes loads and
  // 65537 does not; 16 avatars load and 17 do not. byteLength 20 loads while 19, 21 and 22 fail,
  // and 134217728 loads while 134217732 fails. Reserved names fail only as whole ids, so "com" and
  // "com10" pass.
  return {
      {"base", base_catalog, {}, {}, ""},
      // The file.
      {"65536 bytes",
       base_catalog,
       {},
       [](std::string& t) { t.append(65536 - t.size(), ' '); },
       ""},
      {"65537 bytes",
       base_catalog,
       {},
       [](std::string& t) { t.append(65537 - t.size(), ' '); },
       "catalog_unread"},
      {"byte-order mark",
       base_catalog,
       {},
       [](std::string& t) { t.insert(0, "\xef\xbb\xbf"); },
       "byte_order_mark"},
      {"trailing white space", base_catalog, {}, [](std::string& t) { t += " \n\t\r"; }, ""},
      {"trailing text", base_catalog, {}, [](std::string& t) { t += " x"; }, "decoding:syntax"},
      {"a second value", base_catalog, {}, [](std::string& t) { t += "{}"; }, "decoding:syntax"},
      // Keys at every level.
      {"repeated top key",
       base_catalog,
       {},
       replace_text(R"({"schemaVersion":1,)", R"({"schemaVersion":1,"schemaVersion":1,)"),
       "decoding:duplicate_key"},
      {"repeated asset key",
       base_catalog,
       {},
       replace_text(R"("assetRevision":1,)", R"("assetRevision":1,"assetRevision":1,)"),
       "decoding:duplicate_key"},
      {"repeated vrm key",
       base_catalog,
       {},
       replace_text(R"("metaVersion":"1")", R"("metaVersion":"1","metaVersion":"1")"),
       "decoding:duplicate_key"},
      {"repeated motion key",
       base_catalog,
       {},
       replace_text(R"("state":"unconfigured")",
                    R"("state":"unconfigured","state":"unconfigured")"),
       "decoding:duplicate_key"},
      {"extra top key",
       base_catalog,
       [](Json& c) { c["extra"] = 1; },
       {},
       "decoding:unexpected_key"},
      {"extra asset key",
       base_catalog,
       on_first([](Json& a) { a["extra"] = 1; }),
       {},
       "decoding:unexpected_key"},
      {"extra vrm key",
       base_catalog,
       on_first([](Json& a) { a["vrm"]["uri"] = "x"; }),
       {},
       "decoding:unexpected_key"},
      {"extra motion key",
       base_catalog,
       on_first([](Json& a) { a["motion"]["clip"] = "x"; }),
       {},
       "decoding:unexpected_key"},
      {"missing defaultAssetId",
       base_catalog,
       [](Json& c) { c.erase("defaultAssetId"); },
       {},
       "decoding:missing_key"},
      {"missing asset key",
       base_catalog,
       on_first([](Json& a) { a.erase("displayName"); }),
       {},
       "decoding:missing_key"},
      {"missing vrm key",
       base_catalog,
       on_first([](Json& a) { a["vrm"].erase("sha256"); }),
       {},
       "decoding:missing_key"},
      {"missing motion key",
       base_catalog,
       on_first([](Json& a) { a["motion"].erase("state"); }),
       {},
       "decoding:missing_key"},
      // Types: integers by their written form.
      {"schemaVersion 1.0",
       base_catalog,
       {},
       replace_text(R"("schemaVersion":1,)", R"("schemaVersion":1.0,)"),
       "decoding:not_integer"},
      {"assetRevision 1e0",
       base_catalog,
       {},
       replace_text(R"("assetRevision":1,)", R"("assetRevision":1e0,)"),
       "decoding:not_integer"},
      {"byteLength 1024.0",
       base_catalog,
       {},
       replace_text(R"("byteLength":1024,)", R"("byteLength":1024.0,)"),
       "decoding:not_integer"},
      {"schemaVersion 256",
       base_catalog,
       [](Json& c) { c["schemaVersion"] = 256; },
       {},
       "decoding:out_of_range"},
      {"assetRevision 2^32",
       base_catalog,
       on_first([](Json& a) { a["assetRevision"] = 4294967296ULL; }),
       {},
       "decoding:out_of_range"},
      {"byteLength 2^64",
       base_catalog,
       {},
       replace_text(R"("byteLength":1024,)", R"("byteLength":18446744073709551616,)"),
       "decoding:out_of_range"},
      {"avatars an object",
       base_catalog,
       [](Json& c) { c["avatars"] = Json::object(); },
       {},
       "decoding:wrong_type"},
      {"displayName a number",
       base_catalog,
       on_first([](Json& a) { a["displayName"] = 1; }),
       {},
       "decoding:wrong_type"},
      // Values, in the order they are checked.
      {"schemaVersion 2",
       base_catalog,
       [](Json& c) { c["schemaVersion"] = 2; },
       {},
       "schema_version"},
      {"16 avatars", [] { return catalog_of_size(16, 1024); }, {}, {}, ""},
      {"17 avatars", [] { return catalog_of_size(17, 1024); }, {}, {}, "too_many_avatars"},
      {"id com1", base_catalog, [](Json& c) { rename_first(c, "com1"); }, {}, "asset_id"},
      {"id lpt9", base_catalog, [](Json& c) { rename_first(c, "lpt9"); }, {}, "asset_id"},
      {"id nul", base_catalog, [](Json& c) { rename_first(c, "nul"); }, {}, "asset_id"},
      {"id 1abc", base_catalog, [](Json& c) { rename_first(c, "1abc"); }, {}, "asset_id"},
      {"id Abc", base_catalog, [](Json& c) { rename_first(c, "Abc"); }, {}, "asset_id"},
      {"id of 65 bytes",
       base_catalog,
       [](Json& c) { rename_first(c, std::string(65, 'a')); },
       {},
       "asset_id"},
      {"id of 64 bytes",
       base_catalog,
       [](Json& c) { rename_first(c, std::string(64, 'a')); },
       {},
       ""},
      {"id com", base_catalog, [](Json& c) { rename_first(c, "com"); }, {}, ""},
      {"id com10", base_catalog, [](Json& c) { rename_first(c, "com10"); }, {}, ""},
      {"assetRevision 0",
       base_catalog,
       on_first([](Json& a) { a["assetRevision"] = 0; }),
       {},
       "asset_revision"},
      {"empty displayName",
       base_catalog,
       on_first([](Json& a) { a["displayName"] = ""; }),
       {},
       "display_name_length"},
      {"displayName of 81 units",
       base_catalog,
       on_first([](Json& a) { a["displayName"] = std::string(81, 'x'); }),
       {},
       "display_name_length"},
      {"displayName of 41 characters beyond the BMP",
       base_catalog,
       on_first([](Json& a) { a["displayName"] = repeat("\xf0\x9f\x98\x80", 41); }),
       {},
       "display_name_length"},
      {"displayName of 80 units beyond the BMP",
       base_catalog,
       on_first([](Json& a) { a["displayName"] = repeat("\xf0\x9f\x98\x80", 40); }),
       {},
       ""},
      {"tab inside displayName",
       base_catalog,
       on_first([](Json& a) { a["displayName"] = "a\tb"; }),
       {},
       "display_name_control"},
      {"U+0085 inside displayName",
       base_catalog,
       on_first([](Json& a) { a["displayName"] = "a\xc2\x85z"; }),
       {},
       "display_name_control"},
      {"leading no-break space",
       base_catalog,
       on_first([](Json& a) { a["displayName"] = "\xc2\xa0name"; }),
       {},
       "display_name_space"},
      {"trailing no-break space",
       base_catalog,
       on_first([](Json& a) { a["displayName"] = "name\xc2\xa0"; }),
       {},
       "display_name_space"},
      {"trailing U+FEFF",
       base_catalog,
       on_first([](Json& a) { a["displayName"] = "name\xef\xbb\xbf"; }),
       {},
       "display_name_space"},
      {"inner space",
       base_catalog,
       on_first([](Json& a) { a["displayName"] = "two words"; }),
       {},
       ""},
      {"distribution",
       base_catalog,
       on_first([](Json& a) { a["distribution"] = "public"; }),
       {},
       "distribution"},
      {"upper-case sha256",
       base_catalog,
       on_first([](Json& a) { a["vrm"]["sha256"] = std::string(64, 'A'); }),
       {},
       "sha256"},
      {"short sha256",
       base_catalog,
       on_first([](Json& a) { a["vrm"]["sha256"] = std::string(63, 'a'); }),
       {},
       "sha256"},
      {"metaVersion 2",
       base_catalog,
       on_first([](Json& a) { a["vrm"]["metaVersion"] = "2"; }),
       {},
       "meta_version"},
      {"byteLength 19",
       base_catalog,
       on_first([](Json& a) { a["vrm"]["byteLength"] = 19; }),
       {},
       "byte_length"},
      {"byteLength 20",
       base_catalog,
       on_first([](Json& a) { a["vrm"]["byteLength"] = 20; }),
       {},
       ""},
      {"byteLength 21",
       base_catalog,
       on_first([](Json& a) { a["vrm"]["byteLength"] = 21; }),
       {},
       "byte_length"},
      {"byteLength 22",
       base_catalog,
       on_first([](Json& a) { a["vrm"]["byteLength"] = 22; }),
       {},
       "byte_length"},
      {"byteLength 134217728",
       base_catalog,
       on_first([](Json& a) { a["vrm"]["byteLength"] = 134217728; }),
       {},
       ""},
      {"byteLength 134217732",
       base_catalog,
       on_first([](Json& a) { a["vrm"]["byteLength"] = 134217732; }),
       {},
       "byte_length"},
      {"relativePath upper-case extension",
       base_catalog,
       on_first([](Json& a) { a["vrm"]["relativePath"] = "avatars/basic/1.VRM"; }),
       {},
       "relative_path"},
      {"relativePath of another revision",
       base_catalog,
       on_first([](Json& a) { a["vrm"]["relativePath"] = "avatars/basic/01.vrm"; }),
       {},
       "relative_path"},
      {"motion state",
       base_catalog,
       on_first([](Json& a) { a["motion"]["state"] = "ready"; }),
       {},
       "motion_state"},
      {"duplicate ids",
       base_catalog,
       [](Json& c) { c["avatars"][1] = catalog_entry("basic", 1, 1024, kDigestB); },
       {},
       "duplicate_asset_id"},
      {"total 536870912", [] { return catalog_of_size(4, 134217728); }, {}, {}, ""},
      {"total 536870912 + 4",
       [] { return catalog_of_size(4, 134217728); },
       [](Json& c) {
         // The last entry shrinks by 20 and an entry of 24 bytes is added. That gives 536870912 −
         // 20 + 24 = 536870916, four above the accepted total. Both lengths are still valid
         // multiples of 4, so only the total rule fails.
         c["avatars"][3]["vrm"]["byteLength"] = 134217708;
         c["avatars"].push_back(catalog_entry("extra", 1, 24, kDigestA));
       },
       {},
       "total_too_large"},
      {"defaultAssetId empty",
       base_catalog,
       [](Json& c) { c["defaultAssetId"] = ""; },
       {},
       "default_asset_id"},
      {"defaultAssetId naming no entry",
       base_catalog,
       [](Json& c) { c["defaultAssetId"] = "third"; },
       {},
       "default_asset_id"},
      {"defaultAssetId null with entries",
       base_catalog,
       [](Json& c) { c["defaultAssetId"] = nullptr; },
       {},
       "default_asset_id"},
      {"defaultAssetId with no entries",
       [] { return catalog_of(Json::array(), "basic"); },
       {},
       {},
       "default_asset_id"},
      {"empty defaultAssetId with no entries",
       [] { return catalog_of(Json::array(), ""); },
       {},
       {},
       "default_asset_id"},
      {"empty catalog", [] { return catalog_of(Json::array(), nullptr); }, {}, {}, ""},
  };
}

TEST(AvatarCatalog, EachRuleRefusesTheWholeFileAndNamesItself) {
  for (const CatalogCase& c : catalog_cases()) {
    SCOPED_TRACE(c.name);
    // The JSON edit comes before the dump and the text edit after it, so a case may use either.
    Json json = c.make();
    if (c.edit_json) {
      c.edit_json(json);
    }
    std::string text = json.dump();
    if (c.edit_text) {
      c.edit_text(text);
    }
    // Each case gets its own pack, loaded against that pack's own digest, so only the catalog
    // rules decide.
    TempPack pack;
    pack.write_catalog_text(text);
    // The expected reasons here come from loading, which reports an oversized file as
    // "catalog_unread". Parsing alone reports "too_large", as a later test shows.
    auto loaded = avatar::load_avatar_catalog(pack.location());
    if (c.reason.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().reason();
      // What was accepted goes back to the page as it stands in the file.
      EXPECT_EQ(avatar::serialize_avatar_catalog(*loaded), Json::parse(text));
    } else {
      // A refusal must name its own rule and always carry the shared catalog code.
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().reason(), c.reason);
      EXPECT_EQ(loaded.error().code().text(), "avatar_catalog_invalid");
    }
  }
}

TEST(AvatarCatalog, TheCatalogMustCarryTheExpectedDigest) {
  TempPack pack;
  pack.write_catalog(base_catalog());
  // The pack loads with its true digest first, so each refusal below comes from the digest alone.
  ASSERT_TRUE(avatar::load_avatar_catalog(pack.location()));
  for (const std::string& digest :
       {std::string(64, '0'), std::string(), [&] {
          // The pack's real digest in upper case is still refused, so the digest is compared as
          // exact text.
          std::string upper = pack.catalog_sha256();
          for (char& ch : upper) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          }
          return upper;
        }()}) {
    auto loaded =
        avatar::load_avatar_catalog(avatar::pack_location_in(pack.resource_dir(), digest));
    ASSERT_FALSE(loaded) << digest;
    EXPECT_EQ(loaded.error().reason(), "digest_mismatch");
  }
}

TEST(AvatarCatalog, TheDocumentLimitIsCheckedBeforeParsing) {
  // Whatever the text, more than 65536 bytes is refused by size alone.
  const std::vector<std::uint8_t> large(65537, '[');
  // Refused by size alone: 65537 bytes of '[' never reach the JSON reader.
  auto parsed = avatar::parse_avatar_catalog(large);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().reason(), "too_large");
}

TEST(AvatarCatalog, WrittenInDeclaredKeyOrderWithANullDefault) {
  // A catalog with no entries and no default writes its default as null, with keys in the declared
  // order.
  avatar::Catalog catalog;
  catalog.schema_version = 1;
  EXPECT_EQ(avatar::serialize_avatar_catalog(catalog).dump(),
            R"({"schemaVersion":1,"defaultAssetId":null,"avatars":[]})");
  // The Asset fields are given in declaration order: id, revision, display name, distribution, vrm
  // and motion.
  avatar::Asset asset{"basic",
                      3,
                      "B",
                      "private-local-only",
                      avatar::Vrm{"avatars/basic/3.vrm", 20, kDigestA, "0"},
                      avatar::Motion{"unconfigured"}};
  catalog.avatars.push_back(asset);
  catalog.default_asset_id = "basic";
  EXPECT_EQ(avatar::serialize_avatar_catalog(catalog).dump(),
            R"({"schemaVersion":1,"defaultAssetId":"basic","avatars":[{"assetId":"basic",)"
            R"("assetRevision":3,"displayName":"B","distribution":"private-local-only",)"
            R"("vrm":{"relativePath":"avatars/basic/3.vrm","byteLength":20,"sha256":")" +
                kDigestA + R"(","metaVersion":"0"},"motion":{"state":"unconfigured"}}]})");
}

// Reserved device names are refused only as whole ids, so "com", "coma" and "com10" pass. An id
// must start with a lower-case letter, may be up to 64 characters, and may not hold dots, spaces,
// upper case or non-ASCII letters.
TEST(AvatarCatalog, AssetIdRule) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {"a-b_c9", true},
      {"con", false},
      {"prn", false},
      {"aux", false},
      {"nul", false},
      {"com0", false},
      {"lpt5", false},
      {"com", true},
      {"lpt", true},
      {"com10", true},
      {"coma", true},
      {"conx", true},
      {"", false},
      {"-a", false},
      {"_a", false},
      {"a.b", false},
      {"a b", false},
      {"aB", false},
      {std::string(64, 'z'), true},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  // Each id is reported in the failure message so a failing case names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(avatar::is_valid_asset_id(c.id), c.valid) << c.id;
  }
}

}  // namespace
