// Reading one listed file of a pack on disk, and the permit of the two commands.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "avatar_assets/avatar_commands.h"
#include "avatar_pack_test_support.h"
#include "kit/cancel_signal.h"
#include "kit/runtime.h"
#include "kit/time.h"

namespace {

namespace avatar = client::avatar;
namespace fs = std::filesystem;
using animation_test::write_file;
using avatar_test::Bytes;
using avatar_test::catalog_of;
using avatar_test::Json;
using avatar_test::make_glb;
using avatar_test::TempPack;
using platform::shell::Reply;

// Matches the path `catalog_entry` builds from id "basic" and revision 1 ("avatars/" + id + "/" +
// revision + ".vrm"), so `file()` and the last `open_pack_file` check point at the listed asset.
constexpr std::string_view kRelative = "avatars/basic/1.vrm";

// A pack listing one 64-byte character "basic" (revision 1); `doctor` changes the file's bytes
// before it is listed, so that the catalog pins whatever lies on disk.
struct OneAssetPack {
  // `doctor` runs before `add_asset`, so the catalog's byteLength and sha256 describe the doctored
  // bytes; `write_catalog` then records the catalog text's digest, which `pack.location()`
  // expects.
  explicit OneAssetPack(const std::function<void(Bytes&)>& doctor = {}) {
    // 64 bytes lay out as a 12-byte header, an 8-byte chunk header, the 27-character JSON padded
    // to 28 (48 so far), then an 8-byte BIN chunk header and 8 zero bytes.
    bytes = make_glb(64);
    if (doctor) {
      doctor(bytes);
    }
    Json avatars = Json::array();
    avatars.push_back(pack.add_asset("basic", 1, bytes));
    pack.write_catalog(catalog_of(std::move(avatars), "basic"));
  }

  // The digest is taken from `bytes` as built, so any later change on disk leaves the file out of
  // step with both the request and the catalog.
  avatar::ReadRequest request() const { return {"basic", 1, common::sha256_hex(bytes)}; }
  std::string file() const { return pack.path(kRelative); }
  // Folds success into "bytes" and failure into the error text, so each case compares a single
  // string.
  std::string code_of_read() const {
    auto read = avatar::read_avatar_asset(pack.location(), request());
    return read ? "bytes" : std::string(read.error().text());
  }

  TempPack pack;
  Bytes bytes;
};

// With `make_glb`'s layout, offset 4 is the version field and offset 8 the total-length field;
// values are written little-endian like the rest of the header.
void set_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  common::store_le(bytes.data() + offset, value);
}

TEST(AvatarPack, ReadsTheListedBytes) {
  OneAssetPack p;
  auto read = avatar::read_avatar_asset(p.pack.location(), p.request());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, p.bytes);
}

// Changes to the asset file itself give avatar_asset_invalid, while changes to the pack folder or
// the catalog give avatar_catalog_invalid; an extra hard link leaves the file unchanged and still
// reads.
TEST(AvatarPack, TheFileOnDiskMustBeTheOneListed) {
  struct Case {
    std::string name;
    std::function<void(OneAssetPack&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a second hard link",
       [](OneAssetPack& p) { fs::create_hard_link(p.file(), p.pack.path("other.vrm")); }, "bytes"},
      {"missing", [](OneAssetPack& p) { fs::remove(p.file()); }, "avatar_asset_invalid"},
      {"a link to a copy",
       [](OneAssetPack& p) {
         // The link's target is a byte-identical copy, so the refusal comes from the symlink
         // itself and not from its content.
         fs::rename(p.file(), p.pack.path("real.vrm"));
         fs::create_symlink(p.pack.path("real.vrm"), p.file());
       },
       "avatar_asset_invalid"},
      {"its folder a link",
       [](OneAssetPack& p) {
         // Here the file is a plain file, but a folder on its path is a symlink; that alone is
         // refused.
         fs::rename(p.pack.path("avatars/basic"), p.pack.path("elsewhere"));
         fs::create_directory_symlink(p.pack.path("elsewhere"), p.pack.path("avatars/basic"));
       },
       "avatar_asset_invalid"},
      {"a directory",
       [](OneAssetPack& p) {
         fs::remove(p.file());
         fs::create_directory(p.file());
       },
       "avatar_asset_invalid"},
      {"a FIFO",
       [](OneAssetPack& p) {
         fs::remove(p.file());
         // A failing ASSERT here returns only from the lambda, and the case then goes on to read.
         ASSERT_EQ(::mkfifo(p.file().c_str(), 0600), 0);
       },
       "avatar_asset_invalid"},
      {"one byte longer",
       [](OneAssetPack& p) {
         // The bytes stay a valid prefix, but the size no longer matches the listed byteLength of
         // 64.
         Bytes longer = p.bytes;
         longer.push_back(0);
         write_file(p.file(), longer);
       },
       "avatar_asset_invalid"},
      {"one byte shorter",
       [](OneAssetPack& p) { write_file(p.file(), Bytes(p.bytes.begin(), p.bytes.end() - 1)); },
       "avatar_asset_invalid"},
      {"one byte changed",
       [](OneAssetPack& p) {
         Bytes changed = p.bytes;
         // Offset 40 lies inside the JSON chunk (offsets 20 to 47), so the size and the header
         // stay valid and only the digest can catch the change.
         changed[40] ^= 1;
         write_file(p.file(), changed);
       },
       "avatar_asset_invalid"},
      {"the pack folder a link",
       [](OneAssetPack& p) {
         // The pack is moved to a sibling inside the same resource directory and linked back, so
         // its content is unchanged and reachable only through the link.
         fs::rename(p.pack.pack_folder(), p.pack.resource_dir() + "/real-pack");
         fs::create_directory_symlink(p.pack.resource_dir() + "/real-pack", p.pack.pack_folder());
       },
       "avatar_catalog_invalid"},
      {"the catalog a link",
       [](OneAssetPack& p) {
         fs::rename(p.pack.path("avatar-catalog.json"), p.pack.path("real.json"));
         fs::create_symlink(p.pack.path("real.json"), p.pack.path("avatar-catalog.json"));
       },
       "avatar_catalog_invalid"},
      {"no catalog", [](OneAssetPack& p) { fs::remove(p.pack.path("avatar-catalog.json")); },
       "avatar_catalog_invalid"},
      {"no pack folder", [](OneAssetPack& p) { fs::remove_all(p.pack.pack_folder()); },
       "avatar_catalog_invalid"},
  };
  // Each case gets a fresh pack, so no change carries over to the next case; SCOPED_TRACE names
  // the failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneAssetPack p;
    c.change(p);
    EXPECT_EQ(p.code_of_read(), c.code);
  }
}

// Each case's digest and length in the catalog match the file, so the refusal must come from the
// header. For example, "length 4 more" declares 68 while the file holds 64.
TEST(AvatarPack, TheBytesMustBeABinaryGltfOfTheirOwnLength) {
  // The catalog lists the doctored bytes themselves: only the header check can refuse them.
  const struct {
    std::string name;
    std::function<void(Bytes&)> doctor;
    std::string code;
  } cases[] = {
      {"as made", {}, "bytes"},
      {"version 1", [](Bytes& b) { set_u32(b, 4, 1); }, "avatar_asset_invalid"},
      {"version 3", [](Bytes& b) { set_u32(b, 4, 3); }, "avatar_asset_invalid"},
      {"magic", [](Bytes& b) { b[0] = 'G'; }, "avatar_asset_invalid"},
      {"length 4 more", [](Bytes& b) { set_u32(b, 8, 68); }, "avatar_asset_invalid"},
      {"length 4 less", [](Bytes& b) { set_u32(b, 8, 60); }, "avatar_asset_invalid"},
      {"length 1 more", [](Bytes& b) { set_u32(b, 8, 65); }, "avatar_asset_invalid"},
      {"length 2^32 - 1", [](Bytes& b) { set_u32(b, 8, 0xffffffff); }, "avatar_asset_invalid"},
  };
  for (const auto& c : cases) {
    // The doctor runs inside the constructor, before the catalog is written.
    OneAssetPack p(c.doctor);
    EXPECT_EQ(p.code_of_read(), c.code) << c.name;
  }
}

TEST(AvatarPack, TheRequestMustNameAnEntryExactly) {
  OneAssetPack p;
  const std::string digest = common::sha256_hex(p.bytes);
  std::string last_changed = digest;
  // Flipping the last hex digit between '0' and '1' keeps it lowercase hex of the same length, so
  // only the value differs.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  std::string upper = digest;
  // Puts an uppercase hex letter first; the request must match the lowercase digest exactly.
  upper[0] = 'A';
  const struct {
    avatar::ReadRequest request;
    std::string code;
  } cases[] = {
      {{"basic", 1, digest}, "bytes"},
      {{"basic", 1, last_changed}, "avatar_invalid_request"},
      {{"basic", 2, digest}, "avatar_invalid_request"},
      {{"other", 1, digest}, "avatar_invalid_request"},
      {{"basic", 0, digest}, "avatar_invalid_request"},
      {{"Basic", 1, digest}, "avatar_invalid_request"},
      {{"com1", 1, digest}, "avatar_invalid_request"},
      {{"basic", 1, upper}, "avatar_invalid_request"},
      {{"basic", 1, digest.substr(1)}, "avatar_invalid_request"},
  };
  // Only the first case matches the entry exactly. Revision 0, the wrong case in "Basic", the id
  // "com1", an uppercase digit and a 63-character digest are each refused as
  // avatar_invalid_request.
  for (const auto& c : cases) {
    auto read = avatar::read_avatar_asset(p.pack.location(), c.request);
    EXPECT_EQ(read ? "bytes" : std::string(read.error().text()), c.code)
        << c.request.asset_id << " " << c.request.asset_revision << " " << c.request.sha256;
  }
  // A build expecting another catalog refuses every well-formed read.
  auto other_build = avatar::pack_location_in(p.pack.resource_dir(), std::string(64, 'f'));
  auto read = avatar::read_avatar_asset(other_build, p.request());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "avatar_catalog_invalid");
}

TEST(AvatarPack, PackFoldersThatAreNotPlainLocalPathsAreRefused) {
  OneAssetPack p;
  for (const std::string& folder :
       {std::string("relative/avatar-pack"),
        p.pack.resource_dir() + "/../" + fs::path(p.pack.resource_dir()).filename().string() +
            "/avatar-pack",
        std::string("/proc/self"), std::string()}) {
    // These cases are checked by the error's `reason()`, "catalog_unopened", and not by its text.
    auto loaded = avatar::load_avatar_catalog({folder, p.pack.catalog_sha256()});
    ASSERT_FALSE(loaded) << folder;
    EXPECT_EQ(loaded.error().reason(), "catalog_unopened") << folder;
  }
  // Relative paths and ".." inside the pack are refused as well.
  for (std::string_view relative :
       {"avatars/../avatars/basic/1.vrm", "avatars//basic/1.vrm", "/avatars/basic/1.vrm",
        "avatars/basic/1.vrm/", "avatars\\basic\\1.vrm", "./avatar-catalog.json"}) {
    // Each of these spellings is refused, even those that would lead to the listed file.
    EXPECT_FALSE(avatar::open_pack_file(p.pack.pack_folder(), relative)) << relative;
  }
  // Only the plain relative form is accepted.
  EXPECT_TRUE(avatar::open_pack_file(p.pack.pack_folder(), kRelative));
}

// ---- the commands and their permit ----

// A blocking job that waits inside the pool until the test lets it go.
class Parking {
 public:
  // The hook runs on the pool thread. It marks itself parked and wakes the test, then waits for
  // `release`. After 30 s it throws, so a job that is never released fails instead of hanging the
  // run.
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mu_);
      parked_ = true;
      changed_.notify_all();
      if (!changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; })) {
        throw std::runtime_error("never released");
      }
    };
  }
  // A failing ASSERT returns only from this helper, so the caller goes on.
  void wait_until_parked() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [this] { return parked_; }));
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // One mutex and condition variable carry both directions: parked_ is set by the job, and
  // released_ by the test.
  std::mutex mu_;
  std::condition_variable changed_;
  bool parked_ = false;
  bool released_ = false;
};

class AvatarCommands : public ::testing::Test {
 protected:
  // Gives the commands the pack's resource directory, the digest of the catalog as written, and
  // the hook each job runs when it starts.
  avatar::AvatarCommandEnvironment environment(std::function<void()> job_started = {}) const {
    return {[dir = pack.pack.resource_dir()] { return std::optional<std::string>(dir); },
            pack.pack.catalog_sha256(), std::move(job_started)};
  }

  // The promise is shared so that the completion callback keeps it alive after `start` returns. A
  // task that ends in a TaskError is answered as refused "task failed".
  std::future<Reply> start(kit::Task<Reply> task) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    runtime.spawn(std::move(task), [promise](kit::Expected<Reply, kit::TaskError> r) {
      promise->set_value(r ? std::move(*r) : Reply::refused("task failed"));
    });
    return future;
  }

  // A bytes reply is reduced to its size, and any other reply to its JSON text; after 30 s the
  // answer is "no answer" so a hang does not block the test.
  static std::string answer(std::future<Reply>& f) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return "no answer";
    }
    Reply r = f.get();
    return r.kind == Reply::Kind::bytes ? "bytes " + std::to_string(r.bytes.size()) : r.json;
  }

  std::string catalog_now(std::function<void()> job_started = {}) {
    auto f = start(avatar::avatar_catalog_reply(assets, environment(std::move(job_started))));
    return answer(f);
  }
  std::string read_now(avatar::ReadRequest request, std::function<void()> job_started = {}) {
    auto f = start(
        avatar::avatar_read_reply(assets, std::move(request), environment(std::move(job_started))));
    return answer(f);
  }

  // Waits (up to a hang guard) until the permit is back.
  bool permit_returns() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls because the permit comes back asynchronously once the job returns; one available
    // permit means the gate is idle.
    while (assets->gate.available_permits() != 1) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Members are destroyed in reverse order, so `runtime` is destroyed before `assets` and `pack`.
  OneAssetPack pack;
  std::shared_ptr<client::AvatarAssets> assets = std::make_shared<client::AvatarAssets>();
  kit::Runtime runtime;
};

TEST_F(AvatarCommands, AnswerTheCatalogAndTheBytes) {
  const std::string catalog = catalog_now();
  EXPECT_EQ(Json::parse(catalog),
            Json::parse(animation_test::read_file(pack.pack.path("avatar-catalog.json"))));
  EXPECT_EQ(read_now(pack.request()), "bytes 64");
}

// The first read parks inside its job while it holds the permit, so every later operation that
// reaches the permit finds it taken.
TEST_F(AvatarCommands, ASecondOperationIsBusyWhileTheFirstReads) {
  Parking parking;
  auto first =
      start(avatar::avatar_read_reply(assets, pack.request(), environment(parking.hook())));
  parking.wait_until_parked();

  // Refusals come back as JSON strings, hence the quotes.
  EXPECT_EQ(read_now(pack.request()), R"("avatar_busy")");
  EXPECT_EQ(catalog_now(), R"("avatar_busy")");
  // A malformed request is answered before the permit is tried.
  EXPECT_EQ(read_now({"basic", 0, std::string(64, 'a')}), R"("avatar_invalid_request")");

  parking.release();
  // Once released, the first read completes and returns the permit.
  EXPECT_EQ(answer(first), "bytes 64");
  EXPECT_EQ(assets->gate.available_permits(), 1u);
}

// The race lets the outer task finish on cancellation while the read's job is still parked in the
// pool.
TEST_F(AvatarCommands, AnAbandonedReadKeepsThePermitUntilItsJobReturns) {
  Parking parking;
  auto [cancel, token] = kit::make_cancel_signal();
  auto read = avatar::avatar_read_reply(assets, pack.request(), environment(parking.hook()));
  auto abandoned = [](kit::Task<Reply> read, kit::CancelToken token) -> kit::Task<Reply> {
    auto raced = kit::race(std::move(read), token.wait());
    auto outcome = co_await std::move(raced);
    // Index 0 is the read's own reply; any other index means the cancel token won.
    co_return outcome.index() == 0 ? std::get<0>(std::move(outcome)) : Reply::refused("dropped");
  };
  auto f = start(abandoned(std::move(read), std::move(token)));
  parking.wait_until_parked();
  cancel.raise();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get().text, "dropped");

  // The job still runs, and still holds the permit.
  EXPECT_EQ(assets->gate.available_permits(), 0u);
  // The dropped read's job still holds the permit, so a new operation is busy.
  EXPECT_EQ(catalog_now(), R"("avatar_busy")");
  parking.release();
  // After release, the permit returns only when the job returns, hence the polling.
  ASSERT_TRUE(permit_returns());
  EXPECT_EQ(read_now(pack.request()), "bytes 64");
}

// Each failure path checks that the permit is back: a digest mismatch, a job whose start hook
// throws, a missing file, and no resource directory.
TEST_F(AvatarCommands, ThePermitIsFreeAfterEveryFailure) {
  std::string other_digest = pack.request().sha256;
  other_digest.back() = other_digest.back() == '0' ? '1' : '0';
  EXPECT_EQ(read_now({"basic", 1, other_digest}), R"("avatar_invalid_request")");
  EXPECT_EQ(assets->gate.available_permits(), 1u);

  // An exception in the job is answered as avatar_unavailable, not as a task failure.
  EXPECT_EQ(catalog_now([] { throw std::runtime_error("job failed"); }), R"("avatar_unavailable")");
  EXPECT_EQ(assets->gate.available_permits(), 1u);

  fs::remove(pack.file());
  EXPECT_EQ(read_now(pack.request()), R"("avatar_asset_invalid")");
  EXPECT_EQ(assets->gate.available_permits(), 1u);

  avatar::AvatarCommandEnvironment nowhere = environment();
  // An empty optional means no resource directory is known, which is also answered as
  // avatar_unavailable.
  nowhere.resource_directory = [] { return std::optional<std::string>(); };
  auto f = start(avatar::avatar_catalog_reply(assets, nowhere));
  EXPECT_EQ(answer(f), R"("avatar_unavailable")");
  EXPECT_EQ(assets->gate.available_permits(), 1u);
}

}  // namespace
