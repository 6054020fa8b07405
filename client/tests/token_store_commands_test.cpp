// persist_token against stores that record and misbehave, and the three commands: through the
// dispatcher with keys in memory, in request order under their permit, and through the invoke
// harness as the page would call them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "api/auth/auth_state.h"
#include "api/native_services.h"
#include "build_paths.h"
#include "child_process.h"
#include "client_test_support.h"
#include "credentials/persist_token.h"
#include "credentials/token_store_commands.h"
#include "kit/cancel_signal.h"
#include "kit/time.h"
#include "neighbour_test_support.h"
#include "token_store_test_support.h"

namespace {

using namespace token_store_test;
using client::credentials::TokenStore;
using client::credentials::TokenStoreError;
using client_test::call;
using client_test::describe;
using client_test::json_payload;
using client_test::TestApp;
using neighbour_test::sign_in;
using platform::shell::Reply;

const std::string kNull = "value null";
const std::string kUnavailable = R"(rejected "auth_store_unavailable")";
const std::string kClearFailed = R"(rejected "auth_local_clear_failed")";
const std::string kRejected = R"(rejected "auth_request_rejected")";
const std::string kStale = R"(rejected "auth_stale_operation")";

// Holds whoever waits until opened; a generous limit only keeps a broken build from hanging.
class Gate {
 public:
  // Sets the flag under the lock before notifying, so a waiter that arrives after the open still
  // passes: wait checks the flag first and never blocks on a notification that has already gone.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate form copes with spurious wakeups and with an open that came before the wait.
  // After 20 seconds it throws instead of blocking the test forever.
  void wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; })) {
      throw std::runtime_error("the gate was never opened");
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the stores did, in the order they did it, across every store of a test.
struct Journal {
  // One journal is shared by every store that a recording factory makes. Saves run on runtime
  // workers while the test thread reads, so each access takes the lock.
  std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
  }
  // Returns a copy taken under the lock, so the caller can compare it after the stores have moved
  // on.
  std::vector<std::string> read() {
    std::lock_guard lock(mu);
    return entries;
  }
};

// A store that writes down its operations around the real store beneath it, and may do
// something in the middle of a save or fail its clear.
class RecordingStore final : public TokenStore {
 public:
  // during_save runs after "save begins" and before the real save, so a test can change the
  // sign-in or block in the middle of a write. save_fails and clear_fails answer with an error and
  // never reach the inner store.
  struct Behaviour {
    std::function<void()> during_save;
    bool save_fails = false;
    bool clear_fails = false;
  };
  RecordingStore(std::unique_ptr<TokenStore> inner, std::shared_ptr<Journal> journal,
                 Behaviour behaviour)
      : inner_(std::move(inner)), journal_(std::move(journal)), behaviour_(std::move(behaviour)) {}

  common::Expected<std::optional<std::string>, TokenStoreError> load() override {
    journal_->add("load");
    return inner_->load();
  }
  // "save ends" is written whether or not the save failed, so every save shows up in the journal
  // as a begins/ends pair.
  common::Expected<void, TokenStoreError> save(std::string_view token) override {
    journal_->add("save begins");
    if (behaviour_.during_save) {
      behaviour_.during_save();
    }
    // Starts as write_failed and is replaced by the inner result only when the save is not set to
    // fail; a failing save therefore leaves any file as it was.
    common::Expected<void, TokenStoreError> saved = common::fail(TokenStoreError::write_failed);
    if (!behaviour_.save_fails) {
      saved = inner_->save(token);
    }
    journal_->add("save ends");
    return saved;
  }
  // A failing clear returns delete_failed without touching the inner store, so the file it should
  // have removed is left in place.
  common::Expected<void, TokenStoreError> clear() override {
    journal_->add("clear");
    if (behaviour_.clear_fails) {
      return common::fail(TokenStoreError::delete_failed);
    }
    return inner_->clear();
  }

 private:
  std::unique_ptr<TokenStore> inner_;
  std::shared_ptr<Journal> journal_;
  Behaviour behaviour_;
};

// The sealed factory, with its in-memory keys, is built once. Each call of the returned factory
// opens a real store at the path and wraps it. An error from the inner factory is passed on
// unchanged. journal and behaviour are captured by value, so every store shares the journal and
// gets its own copy of the behaviour.
client::credentials::TokenStoreFactory recording_stores(std::shared_ptr<Journal> journal,
                                                        RecordingStore::Behaviour behaviour = {}) {
  auto sealed = client::credentials::sealed_token_stores(memory_keys());
  return [=](const std::string& path)
             -> common::Expected<std::unique_ptr<TokenStore>, TokenStoreError> {
    auto inner = sealed(path);
    if (!inner) {
      return common::fail(inner.error());
    }
    return std::make_unique<RecordingStore>(std::move(*inner), journal, behaviour);
  };
}

// An application whose token-store commands seal with a key in memory.
struct StoreApp {
  // The members depend on each other in declaration order: services comes from t's app, and auth
  // comes from services.
  TestApp t = client_test::make_test_app();
  std::shared_ptr<client::NativeServices> services = t.app->state<client::NativeServices>();
  std::shared_ptr<client::auth::AuthState> auth = services->clients()->auth_state;

  // Replaces the token-store factory after the app is built, so every command seals with in-memory
  // keys instead of the platform's.
  StoreApp() {
    services->clients()->token_stores = client::credentials::sealed_token_stores(memory_keys());
  }

  std::string run(const std::string& command, const std::string& args = "{}") {
    return describe(call(*t.app, "main", command, json_payload(args)));
  }
  // auth_begin answers "value N", and substr(6) drops "value ". For example, "value 3" becomes 3.
  // A rejection would make stoul throw.
  std::uint32_t begin() { return std::stoul(run("auth_begin").substr(6)); }
};

// The token goes into the JSON without escaping, so it must not contain a quote or a backslash.
std::string save_args(std::uint32_t epoch, const std::string& token) {
  return R"({"request":{"authEpoch":)" + std::to_string(epoch) + R"(,"token":")" + token + "\"}}";
}

// ---- persist_token ----

TEST(PersistToken, SavesOnlyTheInstalledTokenOfTheCurrentEpoch) {
  DataHome d;
  auto state = client::auth::new_auth_state().value();
  auto journal = std::make_shared<Journal>();
  auto store = recording_stores(journal)(d.token_file()).value();

  // Epoch 0 is stale before any rotation has happened.
  EXPECT_EQ(client::credentials::persist_token(*state, 0, kToken, *store).error().text(),
            "auth_stale_operation");
  const std::uint32_t epoch = client::auth::rotate_auth_epoch(*state).value();
  EXPECT_EQ(client::credentials::persist_token(*state, epoch, kToken, *store).error().text(),
            "auth_request_rejected");  // nothing installed
  sign_in(state, epoch, kToken);
  EXPECT_EQ(client::credentials::persist_token(*state, epoch, kOtherToken, *store).error().text(),
            "auth_request_rejected");
  // An epoch ahead of the current one is stale as well, not only an old one.
  EXPECT_EQ(client::credentials::persist_token(*state, epoch + 1, kToken, *store).error().text(),
            "auth_stale_operation");
  // Every refusal above happens before the store is reached: nothing is journalled and the app
  // folder is never created.
  EXPECT_TRUE(journal->read().empty());
  EXPECT_FALSE(fs::exists(d.app()));

  ASSERT_TRUE(client::credentials::persist_token(*state, epoch, kToken, *store).has_value());
  EXPECT_EQ(store->load().value(), kToken);

  // A store that cannot save, whatever the kind of failure, and nothing is taken back.
  RecordingStore::Behaviour failing;
  // Any kind of store failure becomes auth_store_unavailable.
  failing.save_fails = true;
  auto refusing = recording_stores(journal, failing)(d.token_file()).value();
  EXPECT_EQ(client::credentials::persist_token(*state, epoch, kToken, *refusing).error().text(),
            "auth_store_unavailable");
  // The last entry is "save ends", with no "clear" after it, so a failed save is not followed by a
  // removal.
  EXPECT_EQ(journal->read().back(), "save ends");
}

// The sign-in moves on while the file is written: the file is taken back and the answer is the
// second check's, or "auth_local_clear_failed" when taking it back fails.
TEST(PersistToken, ASaveOvertakenByTheSignInIsTakenBack) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<client::auth::AuthState>&, std::uint32_t)> change;
    bool clear_fails;
    std::string answer;
  };
  const Case cases[] = {
      {"the epoch rotates",
       [](const auto& state, std::uint32_t) { (void)client::auth::rotate_auth_epoch(*state); },
       false, "auth_stale_operation"},
      {"another token is installed",
       [](const auto& state, std::uint32_t epoch) { sign_in(state, epoch, kOtherToken); }, false,
       "auth_request_rejected"},
      {"the sign-in lock is poisoned",
       [](const auto& state, std::uint32_t) { neighbour_test::poison(state->lock_state()); }, false,
       "auth_transport_unavailable"},
      {"the epoch rotates and the clear fails",
       [](const auto& state, std::uint32_t) { (void)client::auth::rotate_auth_epoch(*state); },
       true, "auth_local_clear_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome d;
    auto state = client::auth::new_auth_state().value();
    const std::uint32_t epoch = client::auth::rotate_auth_epoch(*state).value();
    sign_in(state, epoch, kToken);
    auto journal = std::make_shared<Journal>();
    RecordingStore::Behaviour behaviour;
    // Captures c and state by reference. The change happens inside persist_token, after its first
    // check has passed and while the file is being written.
    behaviour.during_save = [&] { c.change(state, epoch); };
    behaviour.clear_fails = c.clear_fails;
    auto store = recording_stores(journal, behaviour)(d.token_file()).value();

    auto persisted = client::credentials::persist_token(*state, epoch, kToken, *store);
    ASSERT_FALSE(persisted.has_value());
    EXPECT_EQ(persisted.error().text(), c.answer);
    // Exactly one save and then one clear: the second check runs after the write, and the file is
    // removed at once.
    EXPECT_EQ(journal->read(), (std::vector<std::string>{"save begins", "save ends", "clear"}));
    // The token file survives only in the case where the clear is made to fail.
    EXPECT_EQ(fs::exists(d.token_file()), c.clear_fails);
  }
}

// ---- the commands through the dispatcher ----

TEST(TokenStoreCommands, FirstRunThenSaveLoadAndClear) {
  DataHome d;
  StoreApp a;
  // On a first run, load and clear both answer null and create no folders.
  EXPECT_EQ(a.run("auth_store_load"), kNull);
  EXPECT_EQ(a.run("auth_store_clear"), kNull);
  EXPECT_FALSE(fs::exists(d.app()));

  const std::uint32_t epoch = a.begin();
  sign_in(a.auth, epoch, kToken);
  EXPECT_EQ(a.run("auth_store_save", save_args(epoch, kToken)), kNull);
  // Folders are private to the user (0700) and the token file is readable and writable only by
  // them (0600).
  EXPECT_EQ(mode_of(d.app()), 0700u);
  EXPECT_EQ(mode_of(d.auth()), 0700u);
  EXPECT_EQ(mode_of(d.token_file()), 0600u);
  EXPECT_EQ(a.run("auth_store_load"), "value \"" + kToken + "\"");

  // Loading consults no sign-in: the token comes back after the epoch moved on.
  a.begin();
  EXPECT_EQ(a.run("auth_store_load"), "value \"" + kToken + "\"");
  EXPECT_EQ(a.run("auth_store_clear"), kNull);
  EXPECT_FALSE(fs::exists(d.token_file()));
  EXPECT_EQ(a.run("auth_store_load"), kNull);
}

TEST(TokenStoreCommands, OnlyTheInstalledTokenOfTheCurrentEpochIsSaved) {
  DataHome d;
  StoreApp a;
  const std::uint32_t first = a.begin();
  sign_in(a.auth, first, kToken);
  ASSERT_EQ(a.run("auth_store_save", save_args(first, kToken)), kNull);
  // The snapshot proves that every refused save below leaves the data home byte for byte as it
  // was.
  const auto stored = snapshot(d.home());

  // Same epoch but a token other than the installed one: rejected, not stale.
  EXPECT_EQ(a.run("auth_store_save", save_args(first, kOtherToken)), kRejected);
  const std::uint32_t second = a.begin();
  sign_in(a.auth, second, kToken);
  EXPECT_EQ(a.run("auth_store_save", save_args(first, kToken)), kStale);
  EXPECT_EQ(a.run("auth_store_save", save_args(0, kToken)), kStale);
  EXPECT_EQ(snapshot(d.home()), stored);

  // A request that does not read is the command layer's refusal, before anything else.
  for (const std::string& args : {
           R"({"request":[)" + std::to_string(second) + R"(,")" + kToken + R"("]})",
           R"({"request":{"authEpoch":)" + std::to_string(second) + R"(,"token":")" + kToken +
               R"(","extra":1}})",
           std::string(R"({"request":{"authEpoch":1}})"),
           std::string(R"({"request":{"token":"x"}})"),
           R"({"request":{"authEpoch":-1,"token":")" + kToken + R"("}})",
           R"({"request":{"authEpoch":4294967296,"token":")" + kToken + R"("}})",
           std::string(R"({"request":{"authEpoch":1,"token":7}})"),
           std::string(R"({})"),
       }) {
    // The arguments cover a request as an array, an extra field, a missing field, an epoch below
    // zero or above the 32-bit range, a token that is a number, and no request at all. Each of
    // them is refused before any check of the epoch.
    const std::string answer = a.run("auth_store_save", args);
    EXPECT_TRUE(answer.starts_with("refused ")) << args << " -> " << answer;
  }
  EXPECT_EQ(snapshot(d.home()), stored);
}

TEST(TokenStoreCommands, RefusedPathsAnswerTheirCodesAndStayAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(const DataHome&)> lay_out;
    std::string load, save, clear;
  };
  // When a folder or a FIFO sits at the token path, load and save answer unavailable, while clear
  // answers auth_local_clear_failed.
  const Case cases[] = {
      {"auth links to another folder", link_auth_elsewhere, kUnavailable, kUnavailable,
       kUnavailable},
      {"a folder named like the token file",
       [](const DataHome& d) { fs::create_directories(d.token_file()); }, kUnavailable,
       kUnavailable, kClearFailed},
      {"a FIFO at the token path",
       [](const DataHome& d) {
         fs::create_directories(d.auth());
         ASSERT_EQ(::mkfifo(d.token_file().c_str(), 0600), 0);
       },
       kUnavailable, kUnavailable, kClearFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome d;
    StoreApp a;
    const std::uint32_t epoch = a.begin();
    sign_in(a.auth, epoch, kToken);
    c.lay_out(d);
    // Taken after the layout has been made, so the comparison shows that none of the three
    // commands changed anything under d.outside("").
    const auto before = snapshot(d.outside(""));
    EXPECT_EQ(a.run("auth_store_load"), c.load);
    EXPECT_EQ(a.run("auth_store_save", save_args(epoch, kToken)), c.save);
    EXPECT_EQ(a.run("auth_store_clear"), c.clear);
    EXPECT_EQ(snapshot(d.outside("")), before);
  }
}

TEST(TokenStoreCommands, WithoutADataFolderNothingIsStored) {
  DataHome d;
  StoreApp a;
  const std::uint32_t epoch = a.begin();
  sign_in(a.auth, epoch, kToken);
  ::setenv("XDG_DATA_HOME", "relative", 1);
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  // With a relative XDG_DATA_HOME and no HOME, the commands find no data folder, and each one
  // answers auth_store_unavailable.
  EXPECT_EQ(a.run("auth_store_load"), kUnavailable);
  EXPECT_EQ(a.run("auth_store_save", save_args(epoch, kToken)), kUnavailable);
  EXPECT_EQ(a.run("auth_store_clear"), kUnavailable);
  // HOME is put back only if it was set before, and the failed EXPECTs above do not stop this from
  // running.
  if (home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  }
}

// ---- request order and the permit, on a runtime of one worker so that tasks reach the permit
// in the order they were started ----

class OrderedCommands : public ::testing::Test {
 protected:
  // The runtime sits in an optional so it can be built with one worker. The destructor shuts it
  // down before members such as a and d are destroyed under the spawned tasks.
  OrderedCommands() {
    kit::RuntimeOptions options;
    options.worker_threads = 1;
    runtime.emplace(options);
  }
  ~OrderedCommands() override { runtime->shutdown(); }

  // The promise is shared with the completion callback, so it lives until the task ends. A failed
  // task becomes "task failed" rather than an exception.
  std::future<std::string> start(kit::Task<Reply> task) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    runtime->spawn(std::move(task), [answer](kit::Expected<Reply, kit::TaskError> reply) {
      answer->set_value(reply ? describe(*reply) : "task failed");
    });
    return future;
  }
  static std::string wait(std::future<std::string>& answer) {
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return "no answer";
    }
    return answer.get();
  }
  // Calls the save command directly with {epoch, kToken}, bypassing the dispatcher.
  kit::Task<Reply> save() {
    return client::credentials::auth_store_save({epoch, kToken}, a.t.app.get(), a.services);
  }

  DataHome d;
  StoreApp a;
  std::uint32_t epoch = a.begin();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Gate first_save;
  std::optional<kit::Runtime> runtime;
};

TEST_F(OrderedCommands, TwoSavesAndAClearRunOneAfterTheOtherInRequestOrder) {
  sign_in(a.auth, epoch, kToken);
  RecordingStore::Behaviour behaviour;
  auto saves = std::make_shared<int>(0);
  // Each store gets a copy of the behaviour, so the counter lives in a shared_ptr. Only the first
  // save blocks on the gate; later saves go straight through.
  behaviour.during_save = [this, saves] {
    if ((*saves)++ == 0) {
      first_save.wait();
    }
  };
  a.services->clients()->token_stores = recording_stores(journal, behaviour);

  auto first = start(save());
  auto second = start(save());
  auto clear = start(client::credentials::auth_store_clear(a.t.app.get(), a.services));
  // All three commands have been started before the gate opens. The second save and the clear can
  // only be waiting on the permit, which the journal shows as strictly one after the other.
  first_save.open();
  EXPECT_EQ(wait(first), kNull);
  EXPECT_EQ(wait(second), kNull);
  EXPECT_EQ(wait(clear), kNull);
  EXPECT_EQ(journal->read(), (std::vector<std::string>{"save begins", "save ends", "save begins",
                                                       "save ends", "clear"}));
  EXPECT_FALSE(fs::exists(d.token_file()));
  // The last command, the clear, removed the file, and the auth folder is left empty.
  EXPECT_TRUE(fs::is_empty(d.auth()));
}

// A save whose caller stopped waiting keeps the permit until its file work has ended, so the
// next command cannot work on the file beside it.
TEST_F(OrderedCommands, ThePermitOutlivesACallerThatStoppedWaiting) {
  sign_in(a.auth, epoch, kToken);
  // The caller stops waiting once the save is at work in the store, however long a loaded machine
  // takes to get it there: the permit is then the work's.
  auto [at_work, at_work_seen] = kit::make_cancel_signal();
  RecordingStore::Behaviour behaviour;
  // Raising the signal from inside the store lets the caller give up only once the save holds the
  // permit and is at work.
  behaviour.during_save = [this, at_work = at_work]() mutable {
    at_work.raise();
    first_save.wait();
  };
  a.services->clients()->token_stores = recording_stores(journal, behaviour);

  // The race yields the first task to finish. Index 1 means the cancel token won, so the caller
  // stopped waiting while the save was still blocked.
  auto stopped_waiting = [](kit::Task<Reply> saving, kit::CancelToken token) -> kit::Task<bool> {
    auto raced = kit::race(std::move(saving), token.wait());
    auto first = co_await std::move(raced);
    co_return first.index() == 1;
  };
  auto given_up = std::make_shared<std::promise<bool>>();
  auto given_up_answer = given_up->get_future();
  runtime->spawn(stopped_waiting(save(), std::move(at_work_seen)),
                 [given_up](kit::Expected<bool, kit::TaskError> r) { given_up->set_value(r && *r); });
  ASSERT_EQ(given_up_answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(given_up_answer.get());
  // The save's caller is gone; its work, blocked in the store, still holds the one permit.
  EXPECT_EQ(a.services->clients()->token_store_permit->available_permits(), 0u);

  auto load = start(client::credentials::auth_store_load(a.t.app.get(), a.services));
  first_save.open();
  // The load waits for the abandoned save to end and reads the token it wrote. The journal shows
  // the load only after "save ends".
  EXPECT_EQ(wait(load), "value \"" + kToken + "\"");
  EXPECT_EQ(journal->read(), (std::vector<std::string>{"save begins", "save ends", "load"}));
}

// ---- through the invoke harness, as the page calls them ----

client_test::ChildResult invoke(const std::string& command) {
  // The harness inherits the private data home.
  return client_test::run_child(build_paths::kDravikInvokePath, {"--window", "main", command},
                                std::chrono::seconds(60));
}

TEST(TokenStoreHarness, AFreshDataHomeHasNoTokenAndALinkedAuthFolderIsRefused) {
  DataHome d;
  // The child process prints the settled answer as "resolved: " followed by its JSON and a
  // newline.
  EXPECT_EQ(invoke("auth_store_load").out, "resolved: null\n");
  EXPECT_EQ(invoke("auth_store_clear").out, "resolved: null\n");
  EXPECT_FALSE(fs::exists(d.app()));

  fs::create_directories(d.outside("elsewhere"));
  fs::create_directories(d.app());
  // The auth folder becomes a link to a folder outside the app folder. The load must refuse it,
  // and nothing may be written through the link.
  fs::create_directory_symlink(d.outside("elsewhere"), d.auth());
  EXPECT_EQ(invoke("auth_store_load").out, "rejected: \"auth_store_unavailable\"\n");
  EXPECT_TRUE(fs::is_empty(d.outside("elsewhere")));
}

}  // namespace
