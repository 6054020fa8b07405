// The token file itself: where it goes, how it is written, read and removed, and everything on its
// way or in its place that makes the store refuse and leave things as they were.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "credentials/dpapi_token_store.h"
#include "platform/secrets/protection.h"
#include "token_store_test_support.h"

namespace {

using namespace token_store_test;
using client::credentials::DpapiTokenStore;
using client::credentials::new_token_store;
using Kind = client::credentials::TokenStoreError;
using Clock = std::chrono::system_clock;

// Builds a store on the given path, by default with a fresh in-memory key provider and the real
// wall clock. A refusal is thrown as an exception carrying the error kind's number, so a test that
// expects a working store fails loudly instead of going on with an empty result.
std::unique_ptr<DpapiTokenStore> open_store(
    const std::string& path, std::shared_ptr<platform::secrets::KeyProvider> keys = memory_keys(),
    client::credentials::SystemNow now = Clock::now) {
  auto store = new_token_store(path, std::move(keys), std::move(now));
  if (!store) {
    throw std::runtime_error("store refused: " + std::to_string(static_cast<int>(store.error())));
  }
  return std::move(*store);
}

// The opposite of open_store: succeeds only when building the store fails, and hands back the
// refusal kind so each case can check it is path_refused. A store that does get built is thrown as
// an error naming the path.
Kind refusal_of(const std::string& path) {
  auto store = new_token_store(path, memory_keys());
  if (store) {
    throw std::runtime_error("store built for " + path);
  }
  return store.error();
}

// Seals a text with the same protect call the store uses, so a test can lay out a valid file or
// one that differs only in key, label or content. A sealing failure aborts the test through
// value().
Bytes sealed(const std::string& plaintext, std::string_view label,
             platform::secrets::KeyProvider& keys) {
  return platform::secrets::protect(keys, Bytes(plaintext.begin(), plaintext.end()), label).value();
}

// The token file as a test lays it out by hand.
void place_token_file(const DataHome& d, const Bytes& bytes) {
  fs::create_directories(d.auth());
  write_bytes(d.token_file(), bytes);
}

// Sorted because directory_iterator gives no fixed order, and the tests compare against exact
// vectors.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TokenStore, FirstRunSavesLoadsAndClears) {
  DataHome d;
  auto store = open_store(d.token_file());
  auto nothing = store->load();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  // load on a first run answers an empty optional inside a success, and must not create the
  // application's folder just by looking.
  EXPECT_FALSE(fs::exists(d.app()));  // looking makes nothing

  ASSERT_TRUE(store->save(kToken).has_value());
  // The first save creates the application and auth folders as 0700 and the file as 0600; names_in
  // then shows no temporary file is left beside it.
  EXPECT_EQ(mode_of(d.app()), 0700u);
  EXPECT_EQ(mode_of(d.auth()), 0700u);
  EXPECT_EQ(mode_of(d.token_file()), 0600u);
  EXPECT_EQ(names_in(d.auth()), std::vector<std::string>{"marlect-token.dpapi"});
  // The file holds the sealed token only, never the token itself.
  const Bytes file = read_bytes(d.token_file());
  // The sealed file is exactly the token length plus the envelope overhead, so no padding or extra
  // record is written.
  EXPECT_EQ(file.size(), kToken.size() + platform::secrets::kEnvelopeOverhead);
  // The first 20 bytes of the token must not appear anywhere in the file; search returning end()
  // means they were not found.
  EXPECT_EQ(std::search(file.begin(), file.end(), kToken.begin(), kToken.begin() + 20), file.end());

  // Each command builds a store of its own: another one reads what this one wrote.
  EXPECT_EQ(store->load().value(), kToken);
  // A second store on the same path, built separately as each command does, reads what the first
  // wrote.
  EXPECT_EQ(open_store(d.token_file())->load().value(), kToken);
  ASSERT_TRUE(store->save(kOtherToken).has_value());
  EXPECT_EQ(store->load().value(), kOtherToken);

  ASSERT_TRUE(store->clear().has_value());
  EXPECT_FALSE(fs::exists(d.token_file()));
  // Clearing when no file exists also succeeds, and the auth folder itself is kept, only empty.
  ASSERT_TRUE(store->clear().has_value());  // nothing there is cleared too
  EXPECT_FALSE(store->load().value().has_value());
  EXPECT_TRUE(fs::is_empty(d.auth()));
}

// ctest runs every case in a process of its own, so these are the process's first two saves.
TEST(TokenStore, TemporaryFilesAreNamedAfterProcessTimeAndCounter) {
  DataHome d;
  fs::create_directories(d.auth());
  // Non-blocking, so the read loop below stops when the queue is drained instead of waiting for
  // more events.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, d.auth().c_str(), IN_CREATE), 0);

  // The clock answers 1700000000123456789 ns since the epoch, and that exact number appears in
  // each temporary name.
  const auto at = Clock::time_point(std::chrono::nanoseconds(1700000000123456789));
  auto store = open_store(d.token_file(), memory_keys(), [at] { return at; });
  ASSERT_TRUE(store->save(kToken).has_value());
  ASSERT_TRUE(store->save(kOtherToken).has_value());

  std::vector<std::string> created;
  alignas(inotify_event) char buffer[4096];
  // read returns -1 once no events are left, ending the loop. Each record is a fixed header
  // followed by len bytes of name, so the cursor moves by both.
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      created.emplace_back(event->name);
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  // Temporary names are ".auth-token-", the pid, the clock in nanoseconds and a per-process
  // counter, ending ".tmp". The two saves give counters 0 and 1, and only the final file remains.
  const std::string stem = ".auth-token-" + std::to_string(::getpid()) + "-1700000000123456789-";
  EXPECT_EQ(created, (std::vector<std::string>{stem + "0.tmp", stem + "1.tmp"}));
  EXPECT_EQ(names_in(d.auth()), std::vector<std::string>{"marlect-token.dpapi"});
}

// Every case lays out a file that must load as stored_data_invalid while leaving the data home
// byte for byte as it was.
TEST(TokenStore, StoredDataThatIsNotASealedTokenIsRefused) {
  auto keys = memory_keys();
  // A second provider, so a file sealed with it cannot be opened with keys.
  auto other_keys = memory_keys(8);
  const Bytes good = sealed(kToken, client::credentials::kTokenEntropyLabel, *keys);
  struct Case {
    const char* name;
    std::function<void(const DataHome&)> lay_out;
  };
  const Case cases[] = {
      {"empty", [](const DataHome& d) { place_token_file(d, {}); }},
      {"65537 bytes", [](const DataHome& d) { place_token_file(d, Bytes(65537, 1)); }},
      {"1 GiB, sparse: refused by its size, nothing read",
       [](const DataHome& d) {
         place_token_file(d, {1});
         // resize_file extends the one-byte file to 2^30 bytes without writing data, so the test
         // uses no real disk. It passes only if the store refuses by size before reading.
         fs::resize_file(d.token_file(), std::uintmax_t{1} << 30);
       }},
      {"random bytes",
       [](const DataHome& d) {
         Bytes random(200);
         std::ifstream("/dev/urandom", std::ios::binary)
             .read(reinterpret_cast<char*>(random.data()), 200);
         place_token_file(d, random);
       }},
      {"sealed with another key",
       [&](const DataHome& d) {
         place_token_file(d, sealed(kToken, client::credentials::kTokenEntropyLabel, *other_keys));
       }},
      {"sealed with another label",
       [&](const DataHome& d) {
         place_token_file(d,
                          sealed(kToken, "veltaro token file sealing label, version 1.1", *keys));
       }},
      {"one byte flipped",
       [&](const DataHome& d) {
         Bytes flipped = good;
         // Flipping the lowest bit of the middle byte makes the envelope fail to open even though
         // key and label are right.
         flipped[flipped.size() / 2] ^= 0x01;
         place_token_file(d, flipped);
       }},
      {"a sealed text that is not a token",
       [&](const DataHome& d) {
         place_token_file(d, sealed("too short", client::credentials::kTokenEntropyLabel, *keys));
       }},
      {"a sealed token of 8193 bytes",
       [&](const DataHome& d) {
         // 4096 letters and 4097 '=' make 8193 bytes, one more than the largest token accepted at
         // the end of this test.
         place_token_file(d, sealed(std::string(4096, 'a') + std::string(4097, '='),
                                    client::credentials::kTokenEntropyLabel, *keys));
       }},
      {"a sealed text that is not UTF-8",
       [&](const DataHome& d) {
         place_token_file(d, sealed(std::string(30, 'a') + "\xff",
                                    client::credentials::kTokenEntropyLabel, *keys));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome d;
    c.lay_out(d);
    const auto before = snapshot(d.home());
    // The same provider that sealed the good file, so a refusal comes from the content and not
    // from a key mismatch.
    auto loaded = open_store(d.token_file(), keys)->load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), Kind::stored_data_invalid);
    EXPECT_EQ(snapshot(d.home()), before);
  }
  // The largest token the syntax allows comes back whole.
  DataHome d;
  // 4096 letters and 4096 '=' give 8192 bytes, loaded back unchanged.
  const std::string largest = std::string(4096, 'a') + std::string(4096, '=');
  place_token_file(d, sealed(largest, client::credentials::kTokenEntropyLabel, *keys));
  EXPECT_EQ(open_store(d.token_file(), keys)->load().value(), largest);
}

TEST(TokenStore, PathsAreAbsoluteCleanUtf8AndBelowTheDataHome) {
  DataHome d;
  // 32766 UTF-16 units in all: long names below the application's folder.
  std::string longest = d.app();
  // Appends 201-byte segments while the total stays at or below 32764. After the loop the length
  // is between 32564 and 32764, so the last segment is between 1 and 202 bytes and the total is
  // exactly 32766.
  while (longest.size() + 201 <= 32764) {
    longest += "/" + std::string(200, 'n');
  }
  longest += "/" + std::string(32766 - longest.size() - 1, 'f');
  ASSERT_EQ(longest.size(), 32766u);
  EXPECT_TRUE(new_token_store(longest, memory_keys()).has_value());
  // One unit more; and the same length in UTF-16 with a four-byte character counting two.
  EXPECT_EQ(refusal_of(longest + "f"), Kind::path_refused);
  // Dropping one byte gives 32765 units, and the four-byte character counts as two UTF-16 units,
  // so the total is 32767, one over.
  EXPECT_EQ(refusal_of(longest.substr(0, longest.size() - 1) + "\U0001F600"), Kind::path_refused);

  const std::string home = d.home();
  // Refused in turn: a relative path, one with "..", an embedded NUL, a byte that is not UTF-8, a
  // path outside the data home, the data home itself with and without a slash, the root, and the
  // empty string.
  for (const std::string& path : {
           std::string("data/app.veltaro.desktop/auth/marlect-token.dpapi"),
           home + "/app.veltaro.desktop/../other/auth/marlect-token.dpapi",
           home + "/app.veltaro.desktop/auth/marlect-token.dpapi" + std::string(1, '\0') + "x",
           home + "/app.veltaro.desktop/auth/\xff",
           d.outside("elsewhere/auth/marlect-token.dpapi").string(),
           home,
           home + "/",
           std::string("/"),
           std::string(""),
       }) {
    SCOPED_TRACE(testing::PrintToString(path));
    EXPECT_EQ(refusal_of(path), Kind::path_refused);
  }
  // No refusal may leave folders behind.
  EXPECT_FALSE(fs::exists(d.app()));
}

// From the data home down nothing is followed and nothing but a folder passes; the store is
// refused when it is built and nothing behind a link is touched.
TEST(TokenStore, LinksAndOtherEntriesOnTheWayAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const DataHome&)> lay_out;
  };
  const Case cases[] = {
      {"auth links to another folder", link_auth_elsewhere},
      {"auth is a dangling link",
       [](const DataHome& d) {
         fs::create_directories(d.app());
         fs::create_directory_symlink(d.outside("nowhere"), d.auth());
       }},
      {"auth is a file",
       [](const DataHome& d) {
         fs::create_directories(d.app());
         write_bytes(d.auth(), {1});
       }},
      {"the application's folder links to another folder",
       [](const DataHome& d) {
         fs::create_directories(d.outside("elsewhere/auth"));
         fs::create_directory_symlink(d.outside("elsewhere"), d.app());
       }},
      {"the data home itself is a link",
       [](const DataHome& d) {
         fs::create_directories(d.outside("real-home/app.veltaro.desktop/auth"));
         fs::remove(d.home());
         fs::create_directory_symlink(d.outside("real-home"), d.home());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome d;
    c.lay_out(d);
    // The snapshot covers the whole test area outside the data home too, so a write through a link
    // to a target elsewhere would show up.
    const auto before = snapshot(d.outside(""));
    EXPECT_EQ(refusal_of(d.token_file()), Kind::path_refused);
    EXPECT_EQ(snapshot(d.outside("")), before);
  }
}

TEST(TokenStore, ADataHomeReachedThroughALinkAboveItServes) {
  DataHome d;
  fs::create_directories(d.outside("real/share"));
  fs::create_directory_symlink(d.outside("real"), d.outside("via"));
  ::setenv("XDG_DATA_HOME", d.outside("via/share").c_str(), 1);
  const std::string path = d.outside("via/share/app.veltaro.desktop/auth/marlect-token.dpapi");
  auto store = open_store(path);
  ASSERT_TRUE(store->save(kToken).has_value());
  EXPECT_EQ(store->load().value(), kToken);
  EXPECT_TRUE(fs::exists(d.outside("real/share/app.veltaro.desktop/auth/marlect-token.dpapi")));
}

// Anything but a regular file at the token path is left alone by all three operations; a FIFO
// never makes them wait for a writer.
TEST(TokenStore, WhatSitsAtTheTokenPathInsteadOfAFileIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const DataHome&)> lay_out;
  };
  const Case cases[] = {
      {"a folder", [](const DataHome& d) { fs::create_directories(d.token_file() + "/inside"); }},
      {"a link to a file",
       [](const DataHome& d) {
         write_bytes(d.outside("victim").string(), {1, 2, 3});
         fs::create_directories(d.auth());
         fs::create_symlink(d.outside("victim"), d.token_file());
       }},
      {"a FIFO",
       [](const DataHome& d) {
         fs::create_directories(d.auth());
         // A FIFO at the token path would block an open for reading until a writer came; load must
         // answer path_refused without waiting.
         ASSERT_EQ(::mkfifo(d.token_file().c_str(), 0600), 0);
       }},
      {"a socket",
       [](const DataHome& d) {
         fs::create_directories(d.auth());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // Checked before strcpy, because sun_path has a fixed size and a longer path would
         // overflow it.
         ASSERT_LT(d.token_file().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, d.token_file().c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome d;
    c.lay_out(d);
    // Building the store succeeds here; the refusal comes from each operation, and none of them
    // changes anything.
    const auto before = snapshot(d.outside(""));
    auto store = open_store(d.token_file());
    auto loaded = store->load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), Kind::path_refused);
    EXPECT_EQ(store->save(kToken).error(), Kind::path_refused);
    EXPECT_EQ(store->clear().error(), Kind::path_refused);
    EXPECT_EQ(snapshot(d.outside("")), before);
  }
}

// As root (as CI runs) the other user is made with chown; without root there is none to make.
TEST(TokenStore, AnotherUsersFolderOrFileIsRefused) {
  // chown to another owner needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give an entry to another user";
  }
  constexpr uid_t kNobody = 65534;
  {
    DataHome d;
    place_token_file(d, sealed(kToken, client::credentials::kTokenEntropyLabel, *memory_keys()));
    // An auth folder owned by another user is refused when the store is built. The second block
    // gives only the file to another user, which the store is built for but all three operations
    // refuse.
    ASSERT_EQ(::chown(d.auth().c_str(), kNobody, kNobody), 0);
    const auto before = snapshot(d.home());
    EXPECT_EQ(refusal_of(d.token_file()), Kind::path_refused);
    EXPECT_EQ(snapshot(d.home()), before);
  }
  {
    DataHome d;
    place_token_file(d, sealed(kToken, client::credentials::kTokenEntropyLabel, *memory_keys()));
    ASSERT_EQ(::chown(d.token_file().c_str(), kNobody, kNobody), 0);
    const auto before = snapshot(d.home());
    auto store = open_store(d.token_file());
    EXPECT_EQ(store->load().error(), Kind::path_refused);
    EXPECT_EQ(store->save(kOtherToken).error(), Kind::path_refused);
    EXPECT_EQ(store->clear().error(), Kind::path_refused);
    EXPECT_EQ(snapshot(d.home()), before);
  }
}

// A provider whose keyring fails, or breaks in a way nobody expected.
class BrokenKeys final : public platform::secrets::KeyProvider {
 public:
  // throws picks between an exception escaping key() and an ordinary keyring_failed result.
  explicit BrokenKeys(bool throws) : throws_(throws) {}
  common::Expected<platform::secrets::SecretKey, platform::secrets::KeyError> key(
      platform::secrets::KeyAccess) override {
    if (throws_) {
      throw std::runtime_error("keyring client broke");
    }
    // The keyring_failed result that turns a save into protection_failed without writing.
    return common::fail(
        platform::secrets::KeyError{platform::secrets::KeyFailure::keyring_failed, "no keyring"});
  }

 private:
  bool throws_;
};

TEST(TokenStore, ARefusedTokenOrAFailedSealWritesNothing) {
  DataHome d;
  auto store = open_store(d.token_file());
  // Too short, with a trailing space, and empty: each is refused as a token before any key is
  // asked for or folder made.
  for (const std::string& token :
       {std::string(19, 'a'), std::string(30, 'a') + " ", std::string()}) {
    EXPECT_EQ(store->save(token).error(), Kind::token_refused) << token;
  }
  auto without_keyring = open_store(d.token_file(), std::make_shared<BrokenKeys>(false));
  EXPECT_EQ(without_keyring->save(kToken).error(), Kind::protection_failed);
  EXPECT_FALSE(fs::exists(d.app()));

  // With a file there, opening it fails the same way and the file stays.
  place_token_file(d, sealed(kToken, client::credentials::kTokenEntropyLabel, *memory_keys()));
  const auto before = snapshot(d.home());
  // A load whose key cannot be had reports stored_data_invalid, not protection_failed, and the
  // file is kept.
  EXPECT_EQ(without_keyring->load().error(), Kind::stored_data_invalid);
  EXPECT_EQ(without_keyring->save(kToken).error(), Kind::protection_failed);
  EXPECT_EQ(snapshot(d.home()), before);
}

TEST(TokenStore, AFailureWhileHoldingTheLockPoisonsTheStore) {
  DataHome d;
  auto store = open_store(d.token_file(), std::make_shared<BrokenKeys>(true));
  // The exception from key() escapes save while the store's lock is held. From then on every
  // operation answers store_lock_poisoned instead of running.
  EXPECT_THROW((void)store->save(kToken), std::runtime_error);
  EXPECT_EQ(store->load().error(), Kind::store_lock_poisoned);
  EXPECT_EQ(store->save(kToken).error(), Kind::store_lock_poisoned);
  EXPECT_EQ(store->clear().error(), Kind::store_lock_poisoned);
}

// A save that fails on the way leaves the previous file as it was and no temporary file behind.
TEST(TokenStore, AClockBefore1970FailsTheSaveAndKeepsThePreviousFile) {
  DataHome d;
  auto store = open_store(d.token_file());
  ASSERT_TRUE(store->save(kToken).has_value());
  const auto before = snapshot(d.home());

  // The clock answers one second before the epoch, so no temporary name can be made. The save
  // fails as write_failed, and the earlier file and its token stay as they were.
  auto before_1970 = open_store(d.token_file(), memory_keys(),
                                [] { return Clock::time_point(std::chrono::seconds(-1)); });
  EXPECT_EQ(before_1970->save(kOtherToken).error(), Kind::write_failed);
  EXPECT_EQ(snapshot(d.home()), before);
  EXPECT_EQ(store->load().value(), kToken);
}

// The path is walked again once the temporary file is written: if it no longer leads to the
// folder that holds it, or the target became something else, nothing is renamed. The wall clock
// is read between the first walk and the temporary file, which is where these changes are made.
TEST(TokenStore, APathThatChangesDuringTheSaveIsNotWrittenThrough) {
  struct Case {
    const char* name;
    std::function<void(const DataHome&)> change;
    Kind kind;
  };
  const Case cases[] = {
      {"auth replaced by another folder",
       [](const DataHome& d) {
         fs::rename(d.auth(), d.app() + "/auth-old");
         fs::create_directory(d.auth());
       },
       Kind::write_failed},
      {"auth replaced by a link to itself",
       [](const DataHome& d) {
         fs::rename(d.auth(), d.app() + "/auth-old");
         fs::create_directory_symlink(d.app() + "/auth-old", d.auth());
       },
       Kind::path_refused},
      {"auth removed", [](const DataHome& d) { fs::rename(d.auth(), d.outside("auth-gone")); },
       Kind::write_failed},
      {"a FIFO put at the token path",
       [](const DataHome& d) {
         fs::remove(d.token_file());
         ASSERT_EQ(::mkfifo(d.token_file().c_str(), 0600), 0);
       },
       Kind::path_refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome d;
    ASSERT_TRUE(open_store(d.token_file())->save(kToken).has_value());
    // The callback runs the case's change and then answers the real time. Because the store reads
    // the clock between its first walk of the path and writing the temporary file, the change
    // lands in the middle of the save.
    auto store = open_store(d.token_file(), memory_keys(), [&] {
      c.change(d);
      return Clock::now();
    });
    // A swapped or removed folder gives write_failed, while a link or FIFO found on the second
    // walk gives path_refused.
    EXPECT_EQ(store->save(kOtherToken).error(), c.kind);
    // No temporary file anywhere; the token stored before is where it was moved to, unchanged.
    for (const auto& [name, what] : snapshot(d.outside(""))) {
      EXPECT_EQ(name.find(".auth-token-"), std::string::npos) << name;
    }
  }
}

}  // namespace
