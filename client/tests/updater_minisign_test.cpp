// The minisign check of update packages: signatures made by the minisign tool pass, in both
// algorithms; every malformed, foreign or altered signature is refused for its own reason; key
// files of every key-id length parse, the product's key among them.
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.h"
#include "context/app_identity.h"
#include "update_package_test_support.h"

namespace {

using client::updater::MinisignFailure;
using client::updater::MinisignPublicKey;
using client::updater::parse_minisign_public_key;
using client::updater::verify_minisign_signature;
using namespace update_package_test;

// Throws instead of returning so that a case built from text that is not Base64 fails loudly; it
// yields the decoded signature or key file as a string of its raw bytes.
std::string decoded(std::string_view text) {
  const auto bytes = common::base64_decode(text);
  if (!bytes) {
    throw std::runtime_error("not Base64");
  }
  return std::string(bytes->begin(), bytes->end());
}

// The inverse of decoded: the Base64 of the file's raw bytes, which is the form the verifier and
// the key parser are given.
std::string encoded(std::string_view file) {
  return common::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
}

// The lines of a signature or key file, without their line feeds.
std::vector<std::string> lines_of(std::string_view file) {
  std::vector<std::string> lines;
  while (!file.empty()) {
    // With no final line feed, find gives npos: substr then takes the rest, and remove_prefix
    // drops the whole remainder, ending the loop. A trailing line feed adds no empty last line, so
    // "a\nb\n" gives {"a","b"}, while "a\n\n" gives {"a",""}.
    const std::size_t end = file.find('\n');
    lines.emplace_back(file.substr(0, end));
    file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
  }
  return lines;
}

// Appends `end` after every line, the last one too, so joined(lines_of(f)) gives back f when f
// ends with a line feed; passing "\r\n" turns every ending into CR LF.
std::string joined(const std::vector<std::string>& lines, std::string_view end = "\n") {
  std::string file;
  for (const std::string& line : lines) {
    file += line;
    file += end;
  }
  return file;
}

// The signature text with line `index` of its file replaced.
std::string with_line(std::string_view text, std::size_t index, std::string line) {
  // lines.at throws on an index past the file's lines, so a bad index fails the case rather than
  // writing out of range.
  std::vector<std::string> lines = lines_of(decoded(text));
  lines.at(index) = std::move(line);
  return encoded(joined(lines));
}

// The signature text with the bytes of its signature line (algorithm, key id, signature) changed.
std::string with_signature_bytes(std::string_view text, const std::function<void(Bytes&)>& change) {
  const std::vector<std::string> lines = lines_of(decoded(text));
  Bytes bytes = *common::base64_decode(lines.at(1));
  change(bytes);
  return with_line(text, 1, common::base64_encode(bytes));
}

// Throws on refusal so the fixture and the tests can take the key's fields directly.
MinisignPublicKey parsed(std::string_view text) {
  auto key = parse_minisign_public_key(text);
  if (!key) {
    throw std::runtime_error("key text refused");
  }
  return *key;
}

class MinisignTest : public ::testing::Test {
 protected:
  // Two key pairs, one package made by the package tool (its "ED" signature text), the same
  // package signed in the legacy "Ed" form and signed with the other key.
  static void SetUpTestSuite() {
    // Static members, built once in SetUpTestSuite and shared by every test of the suite; keys_
    // holds the scratch folder and is released in TearDownTestSuite.
    keys_ = std::make_unique<ScratchDir>(kKeyFolder);
    release_ = make_minisign_key_pair(keys_->path(), "release");
    other_ = make_minisign_key_pair(keys_->path(), "other");
    const std::string tree = *keys_ / "tree";
    std::filesystem::create_directories(tree);
    write_file(tree + "/dravik", "program");
    const std::string out = *keys_ / "package.tar";
    // The archive and its "ED" signature text come from the package tool for version 1.0.6, signed
    // with the release key.
    const UpdatePackage made = make_update_package(tree, "1.0.6", release_, out);
    package_ = made.archive;
    prehashed_ = made.signature_text;
    // The same archive file is signed again: with "-l" for the legacy form, then with the other
    // key. Each result is read back before the next call reuses the signature file.
    legacy_ = sign(release_, out, {"-l"});
    foreign_ = sign(other_, out, {});
  }
  static void TearDownTestSuite() { keys_.reset(); }

  static std::string sign(const MinisignKeyPair& key, const std::string& file,
                          std::vector<std::string> extra) {
    // Every call writes this same path; sign reads it back straight away, so a later call
    // overwriting it does not change an earlier result.
    const std::string signature_file = file + ".extra.minisig";
    std::vector<std::string> argv = {"minisign", "-S",          "-s", key.secret_key_file,
                                     "-m",       file,          "-x", signature_file,
                                     "-t",       "test comment"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // A nonzero exit throws, so a missing or failing minisign fails the suite's set-up rather than
    // leaving empty texts.
    if (run_program(argv) != 0) {
      throw std::runtime_error("minisign -S failed");
    }
    const Bytes bytes = read_file(signature_file);
    return common::base64_encode(bytes);
  }

  static std::unique_ptr<ScratchDir> keys_;
  static MinisignKeyPair release_;
  static MinisignKeyPair other_;
  static Bytes package_;
  static std::string prehashed_;
  static std::string legacy_;
  static std::string foreign_;
};

std::unique_ptr<ScratchDir> MinisignTest::keys_;
MinisignKeyPair MinisignTest::release_;
MinisignKeyPair MinisignTest::other_;
Bytes MinisignTest::package_;
std::string MinisignTest::prehashed_;
std::string MinisignTest::legacy_;
std::string MinisignTest::foreign_;

TEST_F(MinisignTest, VerifiesOnlyWhatTheKeySignedUnchanged) {
  Bytes changed_package = package_;
  // Flips the lowest bit of the middle byte, e.g. byte 500 of a 1000-byte archive; the length
  // stays the same.
  changed_package[changed_package.size() / 2] ^= 0x01;
  Bytes longer_package = package_;
  longer_package.push_back(0);
  // The other key's signature under the release key's id: only the signature check can refuse.
  const auto release_key_id = parsed(release_.public_key_text).key_id;
  const std::string foreign_under_release_id = with_signature_bytes(foreign_, [&](Bytes& line) {
    // Overwrites bytes 2 to 9, the key id, with the release key's id, so the key-id match passes.
    std::copy(release_key_id.begin(), release_key_id.end(), line.begin() + 2);
  });

  std::vector<std::string> first_lines = lines_of(decoded(prehashed_));
  // Dropping the last of the four lines leaves three.
  first_lines.pop_back();

  struct Case {
    std::string_view name;
    std::string signature;
    const Bytes* package;
    std::optional<MinisignFailure> expected;  // none: valid
  };
  using enum MinisignFailure;
  // Line indexes used below: 0 is the untrusted comment, 1 the signature line, 2 the trusted
  // comment, 3 the global signature. "five lines" adds an empty line after the last, and the
  // global signature of 63 bytes is one short of 64. Changing byte 1 to 'd' turns "ED" into "Ed".
  const std::vector<Case> cases = {
      {"prehashed ED from the package tool", prehashed_, &package_, std::nullopt},
      {"legacy Ed", legacy_, &package_, std::nullopt},
      {"lines ended by CR LF", encoded(joined(lines_of(decoded(prehashed_)), "\r\n")), &package_,
       std::nullopt},
      {"not Base64", "not Base64!", &package_, malformed_signature},
      {"Base64 with a line feed after it", prehashed_ + "\n", &package_, malformed_signature},
      {"empty", "", &package_, malformed_signature},
      {"three lines", encoded(joined(first_lines)), &package_, malformed_signature},
      {"five lines", encoded(decoded(prehashed_) + "\n"), &package_, malformed_signature},
      {"no line feed after the last line",
       encoded(decoded(prehashed_).substr(0, decoded(prehashed_).size() - 1)), &package_,
       malformed_signature},
      {"no untrusted comment", with_line(prehashed_, 0, "comment: x"), &package_,
       malformed_signature},
      {"no trusted comment", with_line(prehashed_, 2, "comment: x"), &package_,
       malformed_signature},
      {"a signature line a byte short",
       with_signature_bytes(prehashed_, [](Bytes& line) { line.pop_back(); }), &package_,
       malformed_signature},
      {"a global signature line a byte short",
       with_line(prehashed_, 3, common::base64_encode(Bytes(63, 0))), &package_,
       malformed_signature},
      {"an unknown algorithm", with_signature_bytes(prehashed_, [](Bytes& line) { line[1] = 'X'; }),
       &package_, unknown_algorithm},
      {"another key", foreign_, &package_, other_key},
      {"another key's signature under this key's id", foreign_under_release_id, &package_,
       invalid_signature},
      {"a changed byte, prehashed", prehashed_, &changed_package, invalid_signature},
      {"a changed byte, legacy", legacy_, &changed_package, invalid_signature},
      {"a byte more", prehashed_, &longer_package, invalid_signature},
      {"prehashed relabelled legacy",
       with_signature_bytes(prehashed_, [](Bytes& line) { line[1] = 'd'; }), &package_,
       invalid_signature},
      {"a changed trusted comment",
       with_line(prehashed_, 2, "trusted comment: Veltaro update package 9.9.9"), &package_,
       invalid_trusted_comment},
  };

  const MinisignPublicKey key = parsed(release_.public_key_text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is checked against the release key; only the signature text and the package bytes
    // vary.
    const auto result = verify_minisign_signature(key, c.signature, *c.package);
    if (!c.expected) {
      EXPECT_TRUE(result);
    } else {
      // An assertion rather than an expectation, so error() is never read from a success.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.expected);
    }
  }
}

// Key files as the key tool writes them: the comment names the key id in hexadecimal without
// leading zeros, so one key in sixteen has a 15-digit id and one in 256 a 14-digit one. Each file
// is the Base64 text the product reads.
struct KeyFile {
  // The file's Base64 text length, asserted first. The 14-digit file is 54 + 57 = 111 bytes,
  // giving 37 groups × 4 = 148 characters. The 15- and 16-digit files are 112 and 113 bytes,
  // giving 38 × 4 = 152.
  std::string_view name;
  std::string_view file;
  std::size_t text_size;
  // The comment's hex digits in reverse byte order: 838C9635703D4638 gives 38 46 3d 70 35 96 8c
  // 83, and the 14-digit id reads as if padded with a leading 00.
  Bytes key_id;
};

const KeyFile kKeyFiles[] = {
    {"a 14-digit key id",
     "untrusted comment: minisign public key BE45F5DF3DE1C8\n"
     "RWTI4T3f9UW+AHW0D0npZdGtqv2jUsPosvcFFDywLSQilvZTk7IS6wqr\n",
     148, {0xc8, 0xe1, 0x3d, 0xdf, 0xf5, 0x45, 0xbe, 0x00}},
    {"a 15-digit key id",
     "untrusted comment: minisign public key 99430774855A2DB\n"
     "RWTbolVIdzCUCfh5tLdtVlHeRO837NRxA647rIrmIMFEjus2jjG/7kFt\n",
     152, {0xdb, 0xa2, 0x55, 0x48, 0x77, 0x30, 0x94, 0x09}},
    {"a 16-digit key id",
     "untrusted comment: minisign public key 838C9635703D4638\n"
     "RWQ4Rj1wNZaMg/C9siX33puhPYNUu/ygYCj/gbidYkAZdPlAkzvTu0rw\n",
     152, {0x38, 0x46, 0x3d, 0x70, 0x35, 0x96, 0x8c, 0x83}},
};

TEST_F(MinisignTest, ReadsKeyFilesOfEveryKeyIdLength) {
  for (const KeyFile& k : kKeyFiles) {
    SCOPED_TRACE(k.name);
    const std::string text = encoded(k.file);
    // Catches an edited file text before the parse is judged.
    ASSERT_EQ(text.size(), k.text_size);
    const auto key = parse_minisign_public_key(text);
    ASSERT_TRUE(key);
    EXPECT_EQ(Bytes(key->key_id.begin(), key->key_id.end()), k.key_id);
  }
}

TEST_F(MinisignTest, ReadsWellFormedKeyTextsAndRefusesTheRest) {
  const std::string comment = "untrusted comment: minisign public key 0123456789ABCDEF";
  // Algorithm "Ed", key id 1 to 8, then padding with 0x5a up to 42 bytes, which leaves 32 key
  // bytes (42 − 2 − 8); both are checked after the cases.
  Bytes key_line = {'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
  key_line.resize(42, 0x5a);
  // 42 bytes encode to 56 Base64 characters without padding, so the file is 55 + 1 + 56 + 1 = 113
  // bytes, as the "113 bytes" case names.
  const std::string line = common::base64_encode(key_line);
  Bytes ed_key_line = key_line;
  // "ED" is refused in a key although the signature test accepts it in a signature.
  ed_key_line[1] = 'D';
  std::string not_base64_line = line;
  // '*' is outside the Base64 alphabet.
  not_base64_line[10] = '*';
  // The key tool's limit for a comment line is 1024 bytes.
  const std::string longest_comment = comment + std::string(1024 - comment.size(), 'x');

  struct Case {
    std::string_view name;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a fresh key pair", release_.public_key_text, true},
      {"the product's key", std::string(client::context::kUpdaterPublicKey), true},
      {"113 bytes", encoded(comment + "\n" + line + "\n"), true},
      {"CR LF after the comment", encoded(comment + "\r\n" + line + "\n"), true},
      {"a longer comment", encoded(comment + "ABC\n" + line + "\n"), true},
      {"a shorter comment", encoded(comment.substr(0, 52) + "\n" + line + "\n"), true},
      {"an empty comment", encoded("untrusted comment: \n" + line + "\n"), true},
      {"the longest comment", encoded(longest_comment + "\r\n" + line + "\r\n"), true},
      {"a comment a byte too long", encoded(longest_comment + "x\n" + line + "\n"), false},
      {"a character short", release_.public_key_text.substr(1), false},
      {"a character more", release_.public_key_text + "=", false},
      {"empty", "", false},
      {"not Base64", std::string(152, '*'), false},
      {"no untrusted comment", encoded("Untrusted" + comment.substr(9) + "\n" + line + "\n"),
       false},
      {"algorithm ED", encoded(comment + "\n" + common::base64_encode(ed_key_line) + "\n"), false},
      {"a key line that is not Base64", encoded(comment + "\n" + not_base64_line + "\n"), false},
      {"a key line a byte short",
       encoded(comment + "\n" + common::base64_encode(Bytes(key_line.begin(), key_line.end() - 1)) +
               "\n"),
       false},
      {"no line feed after the key line", encoded(comment + "X\n" + line), false},
      {"one line", encoded(comment + "X" + line + "\n"), false},
      {"a third line", encoded(comment + "\n" + line + "\n\n"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = parse_minisign_public_key(c.text);
    if (c.valid) {
      EXPECT_TRUE(key);
    } else {
      ASSERT_FALSE(key);
      // Every refused key text gives malformed_key, whatever the reason.
      EXPECT_EQ(key.error(), MinisignFailure::malformed_key);
    }
  }

  // With known bytes, the key id must come from bytes 2 to 9 and the key from bytes 10 to 41.
  const auto made = parse_minisign_public_key(encoded(comment + "\n" + line + "\n"));
  ASSERT_TRUE(made);
  EXPECT_EQ(Bytes(made->key_id.begin(), made->key_id.end()), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Bytes(made->key.begin(), made->key.end()), Bytes(32, 0x5a));
}

}  // namespace
