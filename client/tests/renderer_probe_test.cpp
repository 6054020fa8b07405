// The renderer probe: its gate, the five commands with the preview identifier, the rings, the
// record's bytes, its atomic replacement and the shell's finalisation steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "animation_test_support.h"
#include "api/native_services.h"
#include "avatar_runtime/probe_record.h"
#include "avatar_runtime/probe_state.h"
#include "client_test_support.h"
#include "common/base64.h"
#include "common/uuid.h"
#include "context/app_identity.h"
#include "file_tree.h"
#include "neighbour_test_support.h"
#include "renderer_probe_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace client::avatar;
using client::context::kApplicationIdentifier;
using client::context::kPreviewIdentifier;
using renderer_probe_test::Bytes;
using renderer_probe_test::JpegBuilder;
using renderer_probe_test::probe_jpeg;

// Turns a result into "ok" or its code text, so each command's answer compares with a single
// string.
std::string code_of(const auto& expected) {
  return expected ? std::string("ok") : std::string(expected.error().text());
}

// A report row in field order: frames, elapsed, render total, encode total, maximum gap, last
// bytes, visibility. Encode total 50, gap 40000, 1638 last bytes and visible stay fixed. Only
// frames, elapsed and render total vary between calls.
ProbeReport row(std::uint64_t frames, std::uint64_t elapsed_us, std::uint64_t render_us = 100) {
  return ProbeReport{frames, elapsed_us, render_us, 50, 40000, 1638, Visibility::visible};
}

// Reads the whole file as text, so it can be compared with probe_record_text.
std::string read_text(const fs::path& path) {
  const Bytes bytes = animation_test::read_file(path.string());
  return std::string(bytes.begin(), bytes.end());
}

// The names of every direct entry in the folder: files, folders and links alike.
// directory_iterator throws if the folder does not exist.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The probe's commands as a preview build's main window makes them, with services of their own
// and a private data home; the shell's windows exist.
class RendererProbe : public ::testing::Test {
 protected:
  // Creates every window the app's configuration declares, so hide and close have a "main" window
  // to act on. The constructor throws if any window cannot be made.
  RendererProbe() {
    for (const auto& window : t_.app->context().config.windows) {
      if (!t_.shell->create_window(window)) {
        throw std::runtime_error("no window " + window.label);
      }
    }
  }

  // Begins a new auth epoch and signs in under it, which makes the sign-in current.
  void sign_in() {
    neighbour_test::sign_in(auth_, client::auth::rotate_auth_epoch(*auth_).value());
  }
  // Begins a new epoch with nobody signed in under it, which ends whatever sign-in was current.
  void sign_out() { ASSERT_TRUE(client::auth::rotate_auth_epoch(*auth_).has_value()); }

  // Opens as the preview build's main window, with protectActivity false. On failure it records a
  // test failure and returns "", which later calls see as a stale id.
  std::string open() {
    auto id = avatar_renderer_probe_open_impl(false, "main", preview_, probe_, services_);
    EXPECT_TRUE(id.has_value()) << id.error().text();
    return id.value_or("");
  }
  // hide and close also take the shell, because they hide or show the calling window.
  std::string hide(const std::string& id) {
    return code_of(avatar_renderer_probe_hide_impl(id, "main", preview_, probe_, *t_.shell));
  }
  // Sends the test's default JPEG unless other bytes are given.
  std::string image(const std::string& id, std::uint64_t frame, const Bytes& jpeg = probe_jpeg()) {
    return code_of(avatar_renderer_probe_image_impl(id, frame, jpeg, "main", preview_, probe_));
  }
  std::string report(const std::string& id, const ProbeReport& r) {
    return code_of(avatar_renderer_probe_report_impl(id, r, "main", preview_, probe_));
  }
  std::string close(const std::string& id) {
    return code_of(avatar_renderer_probe_close_impl(id, "main", preview_, probe_, *t_.shell));
  }

  // True while a session holds the probe's single slot.
  bool session_open() { return probe_.session.lock()->has_value(); }
  // Returns a copy of the open session. Call it only while session_open() is true, because it
  // dereferences the optional.
  ProbeSession session() { return **probe_.session.lock(); }
  // The place where close writes the record for the preview identifier, inside the test's own data
  // home.
  fs::path record() const { return home_.record(preview_); }

  // Declared first, so it is constructed before the app and the services that follow it.
  renderer_probe_test::DataHome home_;
  client_test::TestApp t_ = client_test::make_test_app();
  client::NativeServices services_ = client::build_realtime_clients();
  // Shares the services' auth state, so sign_in and sign_out change what the commands see.
  std::shared_ptr<client::auth::AuthState> auth_ = services_.clients()->auth_state;
  // The state that every command in these tests reads and changes.
  client::ProbeState probe_;
  const std::string preview_{kPreviewIdentifier};
};

// A real session is opened first, and main is then hidden, so that any wrongly allowed hide, show
// or write would be visible afterwards.
TEST_F(RendererProbe, OnlyThePreviewBuildsMainWindowGetsPastTheGate) {
  sign_in();
  const std::string id = open();
  ASSERT_TRUE(t_.shell->hide_window("main"));
  const std::string shipped(kApplicationIdentifier);
  struct Caller {
    const char* window;
    std::string identifier;
  };
  // Each caller differs from the allowed pair in one way, or in both, or by the letter case of the
  // window name.
  const Caller callers[] = {{"developer", preview_},
                            {"main", shipped},
                            {"developer", shipped},
                            {"main", preview_ + "x"},
                            {"Main", preview_}};
  for (const Caller& c : callers) {
    SCOPED_TRACE(std::string(c.window) + " " + c.identifier);
    // Uses protectActivity true. The open is still refused at the gate.
    EXPECT_EQ(
        code_of(avatar_renderer_probe_open_impl(true, c.window, c.identifier, probe_, services_)),
        "renderer_probe_inactive");
    EXPECT_EQ(
        code_of(avatar_renderer_probe_hide_impl(id, c.window, c.identifier, probe_, *t_.shell)),
        "renderer_probe_inactive");
    // Also with bytes that are no JPEG at all.
    EXPECT_EQ(
        code_of(avatar_renderer_probe_image_impl(id, 1, {1, 2, 3}, c.window, c.identifier, probe_)),
        "renderer_probe_inactive");
    EXPECT_EQ(
        code_of(avatar_renderer_probe_report_impl(id, row(1, 1), c.window, c.identifier, probe_)),
        "renderer_probe_inactive");
    EXPECT_EQ(
        code_of(avatar_renderer_probe_close_impl(id, c.window, c.identifier, probe_, *t_.shell)),
        "renderer_probe_inactive");
  }
  // None of them touched the session, the window or the disk.
  EXPECT_TRUE(session().rows.empty());
  // No row or image was added, main is still hidden, and nothing was written under the data home.
  EXPECT_TRUE(session().images.empty());
  EXPECT_FALSE(t_.shell->window_visible("main"));
  EXPECT_TRUE(fs::is_empty(home_.home()));
}

TEST_F(RendererProbe, OpenNeedsACurrentSignInAndOnlyOneSessionAtATime) {
  // Services that failed to build give no current sign-in, so the answer is auth_changed.
  EXPECT_EQ(code_of(avatar_renderer_probe_open_impl(
                true, "main", preview_, probe_,
                client::NativeServices::failed(common::Code("auth_transport_unavailable")))),
            "renderer_probe_auth_changed");
  // Nobody has signed in yet.
  EXPECT_EQ(code_of(avatar_renderer_probe_open_impl(true, "main", preview_, probe_, services_)),
            "renderer_probe_auth_changed");
  sign_out();  // an epoch begun, nobody installed
  EXPECT_EQ(code_of(avatar_renderer_probe_open_impl(true, "main", preview_, probe_, services_)),
            "renderer_probe_auth_changed");
  EXPECT_FALSE(session_open());

  sign_in();
  const std::string id = open();
  // The new probe id is the canonical text of a version-4 UUID.
  EXPECT_TRUE(common::is_canonical_uuid_v4(id));
  // While one session is open, a second open answers busy.
  EXPECT_EQ(code_of(avatar_renderer_probe_open_impl(true, "main", preview_, probe_, services_)),
            "renderer_probe_busy");
  // The first session goes on, unchanged.
  EXPECT_EQ(session().probe_id, id);
  EXPECT_EQ(report(id, row(1, 10)), "ok");
  // A session whose sign-in ended still keeps the slot.
  sign_out();
  sign_in();
  // The slot stays taken after the sign-in has changed. Only close frees it.
  EXPECT_EQ(code_of(avatar_renderer_probe_open_impl(true, "main", preview_, probe_, services_)),
            "renderer_probe_busy");
}

// Runs two endings of the sign-in: an epoch with nobody in it, and a new sign-in. Either way the
// session's own id becomes stale for hide, image and report, yet close still writes the session.
TEST_F(RendererProbe, AnEndedSignInMakesTheSessionStaleButCloseStillWritesIt) {
  const std::function<void()> endings[] = {[this] { sign_out(); },
                                           [this] {
                                             sign_out();
                                             sign_in();
                                           }};
  for (const auto& end_sign_in : endings) {
    sign_in();
    const std::string id = open();
    ASSERT_EQ(report(id, row(1, 10)), "ok");
    // Another id is stale while the sign-in holds.
    EXPECT_EQ(hide(id + "0"), "renderer_probe_stale");
    EXPECT_EQ(image("other", 1), "renderer_probe_stale");
    EXPECT_EQ(report("", row(2, 20)), "renderer_probe_stale");
    end_sign_in();
    EXPECT_EQ(hide(id), "renderer_probe_stale");
    EXPECT_EQ(image(id, 1), "renderer_probe_stale");
    EXPECT_EQ(report(id, row(2, 20)), "renderer_probe_stale");
    // The stale hide did not hide the window.
    EXPECT_TRUE(t_.shell->window_visible("main"));
    // The expected text is taken before close, because close removes the session.
    const std::string expected = probe_record_text(session());
    EXPECT_EQ(close(id), "ok");
    EXPECT_FALSE(session_open());
    EXPECT_EQ(read_text(record()), expected);
  }
}

// hide hides the caller's window and keeps the session's rows. When the shell cannot hide the
// window, hide answers unavailable and leaves both the window and the session as they were.
TEST_F(RendererProbe, HideHidesTheCallingWindowAndLeavesTheSession) {
  sign_in();
  const std::string id = open();
  ASSERT_EQ(report(id, row(1, 10)), "ok");
  EXPECT_EQ(hide(id), "ok");
  EXPECT_FALSE(t_.shell->window_visible("main"));
  EXPECT_EQ(session().rows.size(), 1u);
  // Makes every hide_window request to the shell fail from here on.
  t_.shell->set_failing(platform::shell::HeadlessRequest::hide_window, true);
  ASSERT_TRUE(t_.shell->show_window("main"));
  EXPECT_EQ(hide(id), "renderer_probe_unavailable");
  EXPECT_TRUE(t_.shell->window_visible("main"));
  EXPECT_TRUE(session_open());
}

TEST_F(RendererProbe, ImagesAreCheckedBeforeTheSessionAndKeptAsARingOfTwo) {
  // Without a session the bytes are judged first, the frame only after the session.
  EXPECT_EQ(image("none", 1, {}), "renderer_probe_invalid");
  EXPECT_EQ(image("none", 1), "renderer_probe_stale");
  EXPECT_EQ(image("none", 0), "renderer_probe_stale");

  sign_in();
  const std::string id = open();
  // The first image, frame 5, opens the ring.
  ASSERT_EQ(image(id, 5), "ok");
  struct Case {
    const char* what;
    std::uint64_t frame;
    Bytes jpeg;
  };
  // The frame must lie in 1..1000000 and be greater than the newest frame kept. The bytes must
  // number at most 61440 and pass the JPEG check for 480 x 480 baseline.
  const Case refused[] = {
      {"frame 0", 0, probe_jpeg()},
      {"frame 1000001", 1000001, probe_jpeg()},
      {"the newest frame again", 5, probe_jpeg()},
      {"an older frame", 4, probe_jpeg()},
      {"61441 bytes", 6, probe_jpeg(61441)},
      {"empty", 6, {}},
      {"progressive", 6, JpegBuilder().app0().frame(0xC2, 480, 480).end()},
      {"640 x 480", 6, JpegBuilder().app0().frame(0xC0, 480, 640).end()},
      {"4:4:4", 6, JpegBuilder().app0().frame(0xC0, 480, 480, {0x11, 0x11, 0x11}).end()},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(image(id, c.frame, c.jpeg), "renderer_probe_invalid");
  }
  // Refused images left the ring untouched.
  ASSERT_EQ(session().images.size(), 1u);

  const Bytes largest = probe_jpeg(61440);
  // Exactly 61440 bytes is still accepted.
  EXPECT_EQ(image(id, 6, largest), "ok");
  // 1000000 is the highest allowed frame. This third image pushes frame 5 out, leaving 6 and
  // 1000000, oldest first.
  EXPECT_EQ(image(id, 1000000), "ok");
  const ProbeSession s = session();
  ASSERT_EQ(s.images.size(), 2u);
  EXPECT_EQ(s.images[0].frame, 6u);
  // Images are kept base64-encoded.
  EXPECT_EQ(s.images[0].jpeg_base64, common::base64_encode(largest));
  EXPECT_EQ(s.images[1].frame, 1000000u);
  EXPECT_EQ(common::base64_decode(s.images[1].jpeg_base64), probe_jpeg());
}

TEST_F(RendererProbe, ReportsStayWithinTheirLimitsNeverGoBackAndKeep360Rows) {
  sign_in();
  const std::string id = open();
  const ProbeReport base = row(10, 1000);
  // Each change puts one field one past its limit. Frames are capped at 1000000, the four times at
  // 86400000000 µs (86400 s, one day), and the last bytes at 61440.
  const std::function<void(ProbeReport&)> over_limit[] = {
      [](ProbeReport& r) { r.frames = 1000001; },
      [](ProbeReport& r) { r.elapsed_us = 86400000001; },
      [](ProbeReport& r) { r.render_total_us = 86400000001; },
      [](ProbeReport& r) { r.encode_total_us = 86400000001; },
      [](ProbeReport& r) { r.max_gap_us = 86400000001; },
      [](ProbeReport& r) { r.last_bytes = 61441; },
  };
  for (const auto& change : over_limit) {
    ProbeReport r = base;
    change(r);
    EXPECT_EQ(report(id, r), "renderer_probe_invalid");
  }
  // Refused reports add no row.
  EXPECT_TRUE(session().rows.empty());

  ASSERT_EQ(report(id, row(10, 1000, 1)), "ok");
  // Equal frames and elapsed are accepted. Only the render total differs from the row before.
  EXPECT_EQ(report(id, row(10, 1000, 2)), "ok");  // equal values are no step back
  // Frames that go down are refused even though the time goes up. The next line refuses the
  // opposite case.
  EXPECT_EQ(report(id, row(9, 2000)), "renderer_probe_invalid");
  EXPECT_EQ(report(id, row(11, 999)), "renderer_probe_invalid");
  // 358 more rows bring the count to 2 + 358 = 360. Frames n with elapsed n * 100 keep both values
  // growing, starting at 11 and 1100.
  for (std::uint64_t n = 11; n < 11 + 358; ++n) {
    ASSERT_EQ(report(id, row(n, n * 100)), "ok");
  }
  EXPECT_EQ(session().rows.size(), 360u);
  // The oldest row is still the first one, with render total 1.
  EXPECT_EQ(session().rows.front().render_total_us, 1u);
  // The 361st row drops the first.
  const ProbeReport at_limits{1000000,     86400000000, 86400000000,       86400000000,
                              86400000000, 61440,       Visibility::hidden};
  EXPECT_EQ(report(id, at_limits), "ok");
  const ProbeSession s = session();
  ASSERT_EQ(s.rows.size(), 360u);
  // The 361st row dropped the oldest, so the front is now the row with render total 2.
  EXPECT_EQ(s.rows.front().render_total_us, 2u);
  EXPECT_EQ(s.rows.back().visibility, Visibility::hidden);
}

TEST_F(RendererProbe, APoisonedLockAnswersEachCommandsOwnCode) {
  sign_in();
  // Poisons the mutex that guards the session.
  neighbour_test::poison(probe_.session);
  EXPECT_EQ(code_of(avatar_renderer_probe_open_impl(true, "main", preview_, probe_, services_)),
            "renderer_probe_unavailable");
  // hide answers stale rather than unavailable.
  EXPECT_EQ(hide("p"), "renderer_probe_stale");
  EXPECT_EQ(image("p", 1), "renderer_probe_unavailable");
  // Empty bytes still give invalid, because the bytes are judged before the lock is taken.
  EXPECT_EQ(image("p", 1, {}), "renderer_probe_invalid");
  EXPECT_EQ(report("p", row(1, 1)), "renderer_probe_unavailable");
  ASSERT_TRUE(t_.shell->hide_window("main"));
  EXPECT_EQ(close("p"), "renderer_probe_unavailable");
  // The failed close did not show the window.
  EXPECT_FALSE(t_.shell->window_visible("main"));
  // Finishing directly also answers unavailable, with no id and a folder that does not exist.
  // Nothing was written under the data home.
  EXPECT_EQ(code_of(finish_renderer_probe(probe_, std::nullopt, "/nonexistent")),
            "renderer_probe_unavailable");
  EXPECT_TRUE(fs::is_empty(home_.home()));
}

TEST_F(RendererProbe, CloseWritesTheSessionsRecordAndShowsTheWindow) {
  sign_in();
  const std::string id = open();
  ASSERT_EQ(report(id, row(1, 10)), "ok");
  ASSERT_EQ(image(id, 1), "ok");
  ASSERT_TRUE(t_.shell->hide_window("main"));

  // Another id: stale, the session stays open, nothing is written or shown.
  EXPECT_EQ(close("other"), "renderer_probe_stale");
  EXPECT_TRUE(session_open());
  EXPECT_FALSE(t_.shell->window_visible("main"));
  EXPECT_TRUE(fs::is_empty(home_.home()));

  // The expected text is taken before close, because close removes the session.
  const std::string expected = probe_record_text(session());
  EXPECT_EQ(close(id), "ok");
  EXPECT_FALSE(session_open());
  EXPECT_TRUE(t_.shell->window_visible("main"));
  EXPECT_EQ(read_text(record()), expected);
  // Owner-only, as everything the client keeps.
  EXPECT_EQ(fs::status(record()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home_.record_dir(preview_)).permissions(), fs::perms::owner_all);

  // Without a session any id closes, writes nothing and shows the window.
  fs::remove(record());
  ASSERT_TRUE(t_.shell->hide_window("main"));
  EXPECT_EQ(close(id), "ok");
  EXPECT_EQ(close("any"), "ok");
  EXPECT_TRUE(t_.shell->window_visible("main"));
  EXPECT_TRUE(fs::is_empty(home_.record_dir(preview_)));

  // A window that cannot be shown: the record is written all the same.
  const std::string second = open();
  // Makes every show_window request to the shell fail from here on.
  t_.shell->set_failing(platform::shell::HeadlessRequest::show_window, true);
  ASSERT_TRUE(t_.shell->hide_window("main"));
  // Close answers unavailable. The failed show does not keep the session open or undo the record's
  // write.
  EXPECT_EQ(close(second), "renderer_probe_unavailable");
  EXPECT_FALSE(session_open());
  EXPECT_TRUE(fs::exists(record()));
}

TEST_F(RendererProbe, CloseWithoutADataFolderLeavesTheSessionAsItIs) {
  sign_in();
  const std::string id = open();
  // Keeps HOME, so it can be put back after the close.
  const std::optional<std::string> saved_home =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::unsetenv("HOME");
  // Hidden first, so the check below can show that a failed close does not show the window.
  ASSERT_TRUE(t_.shell->hide_window("main"));
  // With XDG_DATA_HOME relative and HOME unset, the close finds no data folder.
  const std::string answer = close(id);
  if (saved_home) {
    ::setenv("HOME", saved_home->c_str(), 1);
  }
  ::setenv("XDG_DATA_HOME", home_.home().c_str(), 1);
  // The environment is put back before these checks. Close answered storage and changed nothing:
  // the session is still open, still takes reports, and main stays hidden.
  EXPECT_EQ(answer, "renderer_probe_storage");
  EXPECT_TRUE(session_open());
  EXPECT_FALSE(t_.shell->window_visible("main"));
  EXPECT_EQ(report(id, row(1, 1)), "ok");
}

TEST(RendererProbeRecord, KeysInByteOrderTwoSpacesAndNoFinalNewline) {
  ProbeSession session;
  // The probe id does not appear in the record text.
  session.probe_id = "not written";
  session.rows = {ProbeReport{1, 33333, 2000, 1500, 40000, 1638, Visibility::visible},
                  ProbeReport{2, 66666, 4100, 3000, 40000, 1700, Visibility::hidden}};
  // The images are written in the ring's order, under the key "image".
  session.images = {ProbeImage{1, "/9j/2Q=="}, ProbeImage{2, "/9j/AA=="}};
  EXPECT_EQ(probe_record_text(session), R"json({
  "image": [
    {
      "frame": 1,
      "jpeg_base64": "/9j/2Q=="
    },
    {
      "frame": 2,
      "jpeg_base64": "/9j/AA=="
    }
  ],
  "limits": {
    "image": 2,
    "maxJpegBytes": 61440,
    "rows": 360
  },
  "note": "Worker has independent monotonic frame timing, no DOM canvas or requestAnimationFrame. Visibility observed by parent on receipt, not hardware power state. No AI audio, ONNX, USB, credentials or automatic upload.",
  "rows": [
    {
      "elapsedUs": 33333,
      "encodeTotalUs": 1500,
      "frames": 1,
      "lastBytes": 1638,
      "maxGapUs": 40000,
      "renderTotalUs": 2000,
      "visibility": "visible"
    },
    {
      "elapsedUs": 66666,
      "encodeTotalUs": 3000,
      "frames": 2,
      "lastBytes": 1700,
      "maxGapUs": 40000,
      "renderTotalUs": 4100,
      "visibility": "hidden"
    }
  ],
  "scope": "isolated_actual_ivra_worker_offscreen_renderer_capability_not_product_onnx_usb_acceptance",
  "userInitiatedActivityApplied": false,
  "version": 1
})json");

  // An empty session still writes every key, with empty arrays for images and rows.
  const std::string empty = probe_record_text(ProbeSession{});
  EXPECT_EQ(empty, R"json({
  "image": [],
  "limits": {
    "image": 2,
    "maxJpegBytes": 61440,
    "rows": 360
  },
  "note": "Worker has independent monotonic frame timing, no DOM canvas or requestAnimationFrame. Visibility observed by parent on receipt, not hardware power state. No AI audio, ONNX, USB, credentials or automatic upload.",
  "rows": [],
  "scope": "isolated_actual_ivra_worker_offscreen_renderer_capability_not_product_onnx_usb_acceptance",
  "userInitiatedActivityApplied": false,
  "version": 1
})json");
  // The lengths of the two fixed strings are pinned as well.
  const nlohmann::json parsed = nlohmann::json::parse(empty);
  EXPECT_EQ(parsed["note"].get<std::string>().size(), 211u);
  EXPECT_EQ(parsed["scope"].get<std::string>().size(), 89u);
}

// What lies at the record's place before a close, and whether the close may write there.
TEST_F(RendererProbe, TheRecordIsReplacedWholeOrNotAtAll) {
  // elsewhere lies outside the preview's folder in the data home. The link cases point there.
  const fs::path dir = home_.record_dir(preview_);
  const fs::path elsewhere = home_.outside("elsewhere");
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    bool written;
  };
  // The record is written only over nothing or over a previous record. A folder at the record's
  // path, a linked record folder or a linked record answers storage. Each storage case leaves
  // everything under outside("") exactly as it was.
  const Case cases[] = {
      {"nothing yet", [] {}, true},
      {"a previous record",
       [&] { animation_test::write_file(record().string(), "previous record"); }, true},
      {"a folder named like the record", [&] { fs::create_directories(record()); }, false},
      {"the record folder a link",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directories(dir.parent_path());
         fs::create_directory_symlink(elsewhere, dir);
       },
       false},
      {"the record a link",
       [&] {
         animation_test::write_file((elsewhere / "target").string(), "kept");
         fs::create_directories(dir);
         fs::create_symlink(elsewhere / "target", record());
       },
       false},
  };
  sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with neither the preview's folder nor elsewhere in place.
    fs::remove_all(fs::path(home_.home()) / preview_);
    fs::remove_all(elsewhere);
    c.lay_out();
    // This snapshot is compared after a refused close, to show the close changed nothing there.
    const auto before = client_test::snapshot(home_.outside(""));
    const std::string id = open();
    ASSERT_EQ(report(id, row(1, 10)), "ok");
    const std::string expected = probe_record_text(session());

    EXPECT_EQ(close(id), c.written ? "ok" : "renderer_probe_storage");
    // The session ends whether or not the record was written.
    EXPECT_FALSE(session_open());
    if (c.written) {
      EXPECT_EQ(read_text(record()), expected);
      // The record is the only entry left, so no temporary file remains beside it.
      EXPECT_EQ(names_in(dir), std::set<std::string>{"last-renderer-probe.json"});
    } else {
      EXPECT_EQ(client_test::snapshot(home_.outside("")), before);
    }
  }
}

// Each record write stages its bytes under a temporary name of its own; a process that dies
// mid-write leaves that file behind. Opening a session removes exactly those: the writer's own
// names (the record's name, ".tmp-" and a canonical version-4 UUID), regular files only, in the
// record folder only, without following a link and without making the folder.
TEST_F(RendererProbe, OpeningRemovesOnlyTheWritersOwnStaleTemporaryFiles) {
  const fs::path dir = home_.record_dir(preview_);
  const fs::path elsewhere = home_.outside("elsewhere");
  const std::string prefix = "last-renderer-probe.json.tmp-";
  // A name in the writer's own form: the prefix followed by a fresh canonical version-4 UUID.
  const auto stale_name = [&] { return prefix + common::random_uuid_v4_text().value(); };
  sign_in();

  // No folder yet: nothing is made.
  std::string id = open();
  // An open with no folder does not create one. The close that follows writes the record and so
  // makes the folder.
  EXPECT_FALSE(fs::exists(dir));
  ASSERT_EQ(close(id), "ok");

  const std::string v4 = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Each kept name misses the writer's form in one way: the record itself, an upper-case hex
  // digit, a version digit of 1, a trailing character, a suffix that is not a UUID, another
  // prefix, or no dash before the UUID.
  const std::set<std::string> kept = {
      "last-renderer-probe.json",
      prefix + "0f8fad5b-d9cb-469f-a165-70867728950E",  // not the canonical text
      prefix + "0f8fad5b-d9cb-169f-a165-70867728950e",  // version 1
      prefix + v4 + "x",
      prefix + "partial",
      "other.json.tmp-" + v4,
      "last-renderer-probe.json.tmp" + v4,
  };
  for (const std::string& name : kept) {
    // This loop also overwrites the record written by the close above, making it "not ours".
    animation_test::write_file((dir / name).string(), "not ours");
  }
  // A folder and a link under names the writer could have used.
  const std::string folder_name = stale_name();
  const std::string link_name = stale_name();
  // A folder under a name in the writer's form is not a regular file, so it stays together with
  // its contents.
  fs::create_directory(dir / folder_name);
  animation_test::write_file((dir / folder_name / "inside").string(), "kept");
  animation_test::write_file((elsewhere / "target").string(), "kept");
  // A link under a name in the writer's form stays, and so does the file it points to.
  fs::create_symlink(elsewhere / "target", dir / link_name);
  // A write cut short, as big as a record with its two images, and an older one.
  const std::string cut_short = stale_name();
  // 250000 bytes: about the size of a record with two images in it.
  animation_test::write_file((dir / cut_short).string(), std::string(250'000, '{'));
  const std::string older = stale_name();
  animation_test::write_file((dir / older).string(), "{");
  // The writer's names outside its folder belong to nobody it knows.
  animation_test::write_file((dir.parent_path() / stale_name()).string(), "kept");

  // After the next open, everything but the two stale regular files must remain.
  std::set<std::string> expected = names_in(dir);
  expected.erase(cut_short);
  expected.erase(older);
  const std::set<std::string> parent_before = names_in(dir.parent_path());

  id = open();
  EXPECT_EQ(names_in(dir), expected);
  EXPECT_EQ(names_in(dir.parent_path()), parent_before);
  EXPECT_EQ(read_text(dir / folder_name / "inside"), "kept");
  EXPECT_TRUE(fs::is_symlink(dir / link_name));
  EXPECT_EQ(read_text(elsewhere / "target"), "kept");
  EXPECT_EQ(read_text(dir / "last-renderer-probe.json"), "not ours");

  // A second open while the session runs is busy and touches nothing.
  const std::string late = stale_name();
  animation_test::write_file((dir / late).string(), "{");
  // A busy open sweeps nothing, so the late file stays.
  EXPECT_EQ(code_of(avatar_renderer_probe_open_impl(false, "main", preview_, probe_, services_)),
            "renderer_probe_busy");
  EXPECT_TRUE(fs::exists(dir / late));
  ASSERT_EQ(close(id), "ok");

  // A record folder that is a link is not a folder of the writer's: what it leads to stays.
  fs::remove_all(dir);
  fs::create_directories(elsewhere / "records");
  const std::string behind_link = stale_name();
  animation_test::write_file((elsewhere / "records" / behind_link).string(), "{");
  // The record folder becomes a link to elsewhere/records. The open does not follow the link, and
  // the close that follows refuses to write through it.
  fs::create_directory_symlink(elsewhere / "records", dir);
  id = open();
  EXPECT_TRUE(fs::exists(elsewhere / "records" / behind_link));
  EXPECT_EQ(close(id), "renderer_probe_storage");
}

// The crossing write of a file-size limit is short and only the next one fails: the previous
// record must stay byte for byte, and no temporary file may be left. The limit and the ignored
// signal live in a child of their own.
TEST_F(RendererProbe, AWriteThatFailsPartwayLeavesThePreviousRecord) {
  const std::string previous = "previous record, kept whole";
  animation_test::write_file(record().string(), previous);
  sign_in();
  const std::string id = open();
  // Twenty rows make the record longer than 1000 bytes, which is more than the child's 500-byte
  // limit, so the write must cross that limit.
  for (std::uint64_t n = 1; n <= 20; ++n) {
    ASSERT_EQ(report(id, row(n, n * 100)), "ok");
  }
  ASSERT_GT(probe_record_text(session()).size(), 1000u);
  const std::string dir = home_.record_dir(preview_).string();

  // The fork keeps the file-size limit and the ignored signal inside the child. Crossing the limit
  // raises SIGXFSZ, and ignoring it makes the write fail instead of ending the child.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{500, 500};
    // If the limit cannot be set, the child exits with 3 and the exit-status check fails.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(3);
    }
    auto finished = finish_renderer_probe(probe_, id, dir);
    // The child succeeds only if the finish answers the storage code and the session slot is then
    // empty.
    const bool storage = !finished && finished.error() == kRendererProbeStorage;
    ::_exit(storage && !probe_.session.lock()->has_value() ? 0 : 1);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls without blocking for up to 60 s, checking every 5 ms. A child still running at the
  // deadline is killed and reaped before the test fails.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the child did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child must have exited normally with status 0.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The previous record is still there byte for byte, with no temporary file beside it.
  EXPECT_EQ(read_text(record()), previous);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"last-renderer-probe.json"});
}

// The shell's steps: the main window's destruction and the exit finalise an open session (not
// gated: the product's identifier is not the preview one) into the application's data folder.
TEST(RendererProbeShellSteps, DestroyingMainOrExitingWritesAnOpenSessionsRecord) {
  renderer_probe_test::DataHome home;
  auto t = client_test::make_test_app();
  client::App& app = *t.app;
  auto probe = app.state<client::ProbeState>();
  // The record goes under the shipped identifier, because these steps are not gated.
  const fs::path record = home.record(kApplicationIdentifier);
  // Puts a session straight into the app's probe state and returns the record text that finalising
  // it should write.
  const auto open_session = [&] {
    ProbeSession s;
    s.probe_id = *common::random_uuid_v4_text();
    s.rows.push_back(row(1, 10));
    s.binding = [] { return false; };  // signed out meanwhile: finalised all the same
    const std::string text = probe_record_text(s);
    *probe->session.lock() = std::move(s);
    return text;
  };
  platform::shell::WindowEvent destroyed{platform::shell::WindowEventKind::destroyed};

  // Nothing open: nothing written, not even the folder.
  client::handle_main_window_event(app, "main", destroyed);
  client::handle_exit_event(app);
  EXPECT_TRUE(fs::is_empty(home.home()));

  std::string expected = open_session();
  // Destroying any window other than main writes nothing.
  client::handle_main_window_event(app, "developer", destroyed);
  EXPECT_TRUE(fs::is_empty(home.home()));
  // Destroying main finalises the session: the slot is cleared and the record is written.
  client::handle_main_window_event(app, "main", destroyed);
  EXPECT_FALSE(probe->session.lock()->has_value());
  EXPECT_EQ(read_text(record), expected);

  expected = open_session();
  // The exit does the same with a fresh session.
  client::handle_exit_event(app);
  EXPECT_FALSE(probe->session.lock()->has_value());
  EXPECT_EQ(read_text(record), expected);
}

// The dispatcher's entries, with an application that carries the preview identifier (no product
// build does): arguments decoded, the calling window hidden and shown, the record written into
// that application's data folder.
TEST(RendererProbeCommands, ThroughTheDispatcherOfAPreviewApplication) {
  using client_test::call;
  using client_test::describe;
  using client_test::json_payload;
  renderer_probe_test::DataHome home;
  auto context = client::context::build_app_context(client::context::EmbeddedAssets{});
  // The preview identifier on this application's context lets its commands through the gate.
  context.config.identifier = std::string(kPreviewIdentifier);
  auto t = client_test::make_test_app(client::client_builder(), true, std::move(context));
  client::App& app = *t.app;
  for (const auto& window : app.context().config.windows) {
    ASSERT_TRUE(t.shell->create_window(window).has_value());
  }
  auto services = app.state<client::NativeServices>();
  auto& auth = services->clients()->auth_state;
  // Signs in under a new epoch, so open can succeed.
  neighbour_test::sign_in(auth, client::auth::rotate_auth_epoch(*auth).value());
  // Calls a command as window "main" with JSON arguments, and turns the reply into text.
  const auto invoke = [&](const char* command, const nlohmann::json& args) {
    return describe(call(app, "main", command, json_payload(args.dump())));
  };

  const std::string opened = invoke("avatar_renderer_probe_open", {{"protectActivity", false}});
  ASSERT_TRUE(opened.starts_with("value \"")) << opened;
  // The reply reads value "<id>". substr(6) drops "value " and leaves the JSON string to parse.
  const std::string id = nlohmann::json::parse(opened.substr(6)).get<std::string>();

  // Arguments that do not decode are refused before any check.
  const nlohmann::json report_keys = {
      {"frames", 1},   {"elapsedUs", 10}, {"renderTotalUs", 1},    {"encodeTotalUs", 1},
      {"maxGapUs", 1}, {"lastBytes", 1},  {"visibility", "hidden"}};
  // A report with an eighth key fails to decode.
  nlohmann::json eight_keys = report_keys;
  eight_keys["extra"] = 1;
  struct Refused {
    const char* command;
    nlohmann::json args;
    const char* key;
  };
  // Each entry fails decoding at the named key: an eighth report key, a negative frame, a JPEG
  // byte of 256 that does not fit in a byte, and protectActivity given as a string.
  const Refused refused[] = {
      {"avatar_renderer_probe_report", {{"probeId", id}, {"report", eight_keys}}, "report"},
      {"avatar_renderer_probe_image",
       {{"probeId", id}, {"frame", -1}, {"jpeg", probe_jpeg()}},
       "frame"},
      {"avatar_renderer_probe_image",
       {{"probeId", id}, {"frame", 1}, {"jpeg", nlohmann::json::array({255, 216, 256})}},
       "jpeg"},
      {"avatar_renderer_probe_open", {{"protectActivity", "yes"}}, "protectActivity"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.args.dump());
    // The refusal names the key and the command before any gate or session check.
    EXPECT_TRUE(invoke(r.command, r.args)
                    .starts_with(std::string("refused invalid args `") + r.key + "` for command `" +
                                 r.command + "`: "));
  }

  // A report given as an object with the seven keys is accepted.
  EXPECT_EQ(invoke("avatar_renderer_probe_report", {{"probeId", id}, {"report", report_keys}}),
            "value null");
  // The same report as a seven-value array in field order is also accepted. Frames 2 and elapsed
  // 20 follow the first row's 1 and 10.
  EXPECT_EQ(invoke("avatar_renderer_probe_report",
                   {{"probeId", id}, {"report", {2, 20, 1, 1, 1, 1, "visible"}}}),
            "value null");
  EXPECT_EQ(invoke("avatar_renderer_probe_image",
                   {{"probeId", id}, {"frame", 1}, {"jpeg", probe_jpeg()}}),
            "value null");
  // hide through the dispatcher hides the calling window.
  EXPECT_EQ(invoke("avatar_renderer_probe_hide", {{"probeId", id}}), "value null");
  EXPECT_FALSE(t.shell->window_visible("main"));
  // The expected text is taken before close, because close removes the session.
  const std::string expected = probe_record_text(**app.state<client::ProbeState>()->session.lock());
  EXPECT_EQ(invoke("avatar_renderer_probe_close", {{"probeId", id}}), "value null");
  EXPECT_TRUE(t.shell->window_visible("main"));
  EXPECT_EQ(read_text(home.record(kPreviewIdentifier)), expected);
  // Both report forms became rows, and the image was stored as the base64 of the bytes sent.
  const nlohmann::json record = nlohmann::json::parse(expected);
  EXPECT_EQ(record["rows"].size(), 2u);
  EXPECT_EQ(record["image"][0]["jpeg_base64"], common::base64_encode(probe_jpeg()));
}

}  // namespace
