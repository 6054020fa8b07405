// The device media session over the services as the program builds them: opening a grant, the
// chunk cycle against answer audio fed by the service's frames, releasing and clearing the
// session, and the chunk cycle racing the voice session's frames.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/native_services.h"
#include "api/voice_events/voice_events_client.h"
#include "client_test_support.h"
#include "lib/run.h"
#include "media_test_support.h"
#include "neighbour_test_support.h"
#include "tessary_api/tessary_media_session.h"
#include "tessary_api/tessary_usb_manager.h"

namespace {

using namespace std::chrono_literals;
using namespace client::tessary;
using media_test::AnswerFeed;
using media_test::code_of;
using media_test::connection_id;
using media_test::MediaWorld;
using neighbour_test::poison;
namespace voice = client::voice_events;

using Bytes = std::vector<std::uint8_t>;

// What a chunk must be: the given bytes, padded with zero bytes to 960.
Bytes padded(Bytes bytes) {
  // resize also cuts a longer vector down to 960 bytes, so the result is always exactly one chunk;
  // an empty input gives 960 zero bytes, the chunk the tests offer when nothing is left to send.
  bytes.resize(kTessaryPcmChunkBytes, 0);
  return bytes;
}

// Everything of the answer audio that the device link reads or writes.
struct LaneView {
  // Copies of the answer-audio fields; comparing two views with the defaulted == is how the tests
  // show that a refused or ignored call left the lane untouched.
  Bytes pcm;
  std::optional<std::string> response_id;
  std::uint64_t generation = 0;
  std::uint64_t device_offset = 0;
  bool completed = false;
  bool failed = false;
  std::optional<common::Uuid> lease;
  friend bool operator==(const LaneView&, const LaneView&) = default;
};

LaneView view(const voice::SharedResponseAudioState& lane) {
  // Reads through value_even_if_poisoned so a lane poisoned by a test case can still be captured
  // and compared.
  auto held = lane->lock();
  const voice::ResponseAudioState& s = held.value_even_if_poisoned();
  return {s.pcm,    s.active_response_id, s.generation, s.device_offset, s.completed,
          s.failed, s.device_lease};
}

// Signed in; one direct voice session, of direct session 1 with audio input, streaming answer
// "r1".
class Scene {
 public:
  // Members are built in declaration order (world, session, feed, state), so prepare has a
  // signed-in world before the feed starts answer "r1" on the session it returns.
  Scene() : session(prepare(world)), feed(session, "r1") { feed.created(); }

  // The audio grant for the response, stored as the session of connection 1.
  void begin(const std::string& response = "r1") {
    // The third argument asks for audio only, not the microphone; the grant is tied to the
    // response id given here.
    auto grant = tessary_media_session_open(world.services, response, false);
    ASSERT_TRUE(grant) << grant.error().text();
    // ASSERT in a void helper returns only from the helper, so a failed begin lets the calling
    // test go on and fail its later checks.
    ASSERT_TRUE(tessary_media_state_replace(
        state, TessaryMediaSession{connection_id(1), grant->binding, response, grant->permission}));
  }

  common::Expected<TessaryPcmChunk> offer(std::uint64_t offset, const Bytes& pcm,
                                          const std::string& connection = connection_id(1),
                                          const std::string& response = "r1") {
    // Offsets count samples, not bytes: one 960-byte chunk is 480 samples, so the second chunk is
    // offered at offset 480.
    return tessary_media_state_accept_pcm(state, connection, response, offset, pcm);
  }
  // The session begun over `queued` bytes of the answer.
  void begin_with(std::size_t queued) {
    // The audio is queued before the grant is opened, so the session starts over an answer that
    // already holds `queued` bytes.
    feed.audio(queued);
    begin();
  }
  // The answer's first chunk, offered at offset 0.
  common::Expected<TessaryPcmChunk> offer_first() { return offer(0, chunk_at(0)); }
  // The answer's `count` bytes from byte `from`, padded to a chunk.
  Bytes chunk_at(std::size_t from, std::size_t count = kTessaryPcmChunkBytes) const {
    // Taking fewer than 960 bytes yields a short answer tail followed by zero padding, the form of
    // the last chunk.
    return padded(feed.bytes(from, count));
  }
  LaneView lane() const { return view(session->response_state); }
  // Like view, reads even a poisoned media state, so cases that poison it can still check whether
  // a session is stored.
  bool has_session() { return state.lock().value_even_if_poisoned().has_value(); }

  MediaWorld world;
  std::shared_ptr<voice::VoiceSession> session;
  AnswerFeed feed;
  TessaryMediaState state;

 private:
  // Runs during member initialisation, before the feed exists, so it only signs in, adds the voice
  // session and records direct session 1.
  static std::shared_ptr<voice::VoiceSession> prepare(MediaWorld& world) {
    world.sign_in();
    auto session = world.add_voice();
    world.record_direct(1);
    return session;
  }
};

// ---- the chunk cycle ----

TEST(MediaChunks, ChunksFollowTheAnswerAsItArrivesAndTheLastOneIsPadded) {
  // Both runs share the two full chunks and differ only in how the 80-byte remainder ends: more
  // audio, or completion.
  for (const bool completes : {false, true}) {
    SCOPED_TRACE(completes ? "the answer completes" : "more audio arrives");
    Scene s;
    // 2000 bytes is two full chunks (1920) plus an 80-byte remainder.
    s.begin_with(2000);

    for (std::uint64_t n = 0; n < 2; ++n) {
      // Chunk n starts at byte n*960 and sample n*480.
      auto chunk = s.offer(n * 480, s.chunk_at(n * 960));
      ASSERT_TRUE(chunk) << chunk.error().text();
      EXPECT_EQ(chunk->taken(), 960u);
      EXPECT_EQ(chunk->samples(), 480u);
      EXPECT_EQ(Bytes(chunk->expected().begin(), chunk->expected().end()), s.chunk_at(n * 960));
      const auto permit = chunk->permit();
      // The permit is current only while its chunk holds the lease; settling releases it.
      EXPECT_TRUE(tessary_pcm_chunk_current(*permit));
      EXPECT_TRUE(tessary_pcm_chunk_settle(std::move(*chunk), true, false));
      EXPECT_FALSE(tessary_pcm_chunk_current(*permit));  // settled: no longer the lease
      // Each settled chunk moves the device offset on by 480 samples.
      EXPECT_EQ(s.lane().device_offset, (n + 1) * 480);
    }
    // Settled bytes leave the lane: of the 2000 queued, the 80 from byte 1920 remain.
    EXPECT_EQ(s.lane().pcm, s.feed.bytes(1920, 80));

    // 80 bytes queued and the answer still coming: neither the short nor a full chunk yet.
    EXPECT_EQ(code_of(s.offer(960, s.chunk_at(1920, 80))), "tessary_local_busy");
    // A full-size offer is busy too, because only 80 bytes are queued.
    EXPECT_EQ(code_of(s.offer(960, s.chunk_at(1920))), "tessary_local_busy");
    if (!completes) {
      // 80 + 878 = 958 bytes, two short of a full chunk, so the answer is still busy.
      s.feed.audio(878);
      EXPECT_EQ(code_of(s.offer(960, s.chunk_at(1920))), "tessary_local_busy");  // 958 bytes
      // 958 + 2 = 960, exactly one full chunk.
      s.feed.audio(2);
      auto full = s.offer(960, s.chunk_at(1920));
      ASSERT_TRUE(full) << full.error().text();
      EXPECT_EQ(full->taken(), 960u);
      EXPECT_TRUE(tessary_pcm_chunk_settle(std::move(*full), true, false));
      EXPECT_TRUE(s.lane().pcm.empty());
      // Three chunks of 480 samples give 1440.
      EXPECT_EQ(s.lane().device_offset, 1440u);
      continue;
    }
    // Once complete, the 80 bytes go as the last chunk: those bytes, then 880 zero bytes.
    s.feed.done();
    // The padding must be zero bytes: a single non-zero byte in it makes the chunk not match.
    Bytes tail_not_zero = s.chunk_at(1920, 80);
    tail_not_zero.back() = 1;
    EXPECT_EQ(code_of(s.offer(960, tail_not_zero)), "tessary_media_permission_denied");
    // Offering only 78 of the 80 bytes is refused rather than accepted as a partial tail.
    EXPECT_EQ(code_of(s.offer(960, s.chunk_at(1920, 78))), "tessary_media_permission_denied");
    auto last = s.offer(960, s.chunk_at(1920, 80));
    ASSERT_TRUE(last) << last.error().text();
    // taken counts only the 80 real bytes, yet the offset below still moves a whole 480 samples,
    // from 960 to 1440.
    EXPECT_EQ(last->taken(), 80u);
    EXPECT_TRUE(tessary_pcm_chunk_settle(std::move(*last), true, false));
    EXPECT_TRUE(s.lane().pcm.empty());
    EXPECT_EQ(s.lane().device_offset, 1440u);
    // With the answer complete and drained, an empty chunk answers busy, not denied.
    EXPECT_EQ(code_of(s.offer(1440, padded({}))), "tessary_local_busy");  // nothing left
  }
}

// Every refusal answers its code and leaves the answer audio and the media session as they were.
TEST(MediaChunks, RefusedChunksChangeNothing) {
  // Each case changes a fresh Scene, offers a chunk and names the expected refusal code.
  struct Case {
    std::string name;
    std::function<void(Scene&)> change;  // after 2000 bytes and the session's begin
    std::function<common::Expected<TessaryPcmChunk>(Scene&)> offer;
    std::string code;
  };
  const auto first = [](Scene& s) { return s.offer_first(); };
  const auto nothing = [](Scene&) {};
  const std::string denied = "tessary_media_permission_denied";
  const Case cases[] = {
      {"no media session", [](Scene& s) { s.state.lock()->reset(); }, first, denied},
      {"another connection", nothing,
       [](Scene& s) { return s.offer(0, s.chunk_at(0), connection_id(2)); }, denied},
      {"the connection in upper case", nothing,
       [](Scene& s) {
         std::string upper = connection_id(1);
         // Connection ids are compared exactly, so the upper-case form of connection 1's id is
         // refused.
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         return s.offer(0, s.chunk_at(0), upper);
       },
       denied},
      {"signed out", [](Scene& s) { s.world.rotate(); }, first, denied},
      {"another identity installed", [](Scene& s) { s.world.sign_in("marlect:user-2"); }, first,
       denied},
      {"the direct session closed",
       [](Scene& s) {
         // Forgetting the direct session by its close path removes it from the registry the grant
         // depends on.
         client::api::forget_direct_session(s.world.direct_sessions(), s.world.epoch,
                                            "/api/agents/" + media_test::kAgent +
                                                "/direct-sessions/" +
                                                media_test::direct_session_id(1) + "/close");
       },
       first, denied},
      {"the direct session expired", [](Scene& s) { s.world.clock.advance(60s); }, first, denied},
      {"the voice session closed",
       [](Scene& s) { voice::close_voice_session(*s.session, voice::kVoiceEventsCancelled); },
       first, denied},
      {"the voice session ended otherwise",
       [](Scene& s) {
         // Any terminal code other than the page's close ends playback; compare
         // AudioOfASessionClosedByThePageStillPlaysOut.
         voice::set_voice_session_terminal(*s.session, common::Code("voice_events_timeout"), false);
       },
       first, denied},
      {"the voice session's lock poisoned", [](Scene& s) { poison(s.session->state); }, first,
       denied},
      {"the answer audio poisoned", [](Scene& s) { poison(*s.session->response_state); }, first,
       denied},
      {"another response", nothing,
       [](Scene& s) { return s.offer(0, s.chunk_at(0), connection_id(1), "r2"); }, denied},
      {"no response id",
       [](Scene& s) {
         // A created frame without a response id clears the active answer, so "r1" no longer
         // matches.
         media_test::apply_frame(*s.session, R"({"type":"response.created","response":{}})");
       },
       first, denied},
      {"the response released",
       [](Scene& s) { tessary_lane_release(s.session->response_state, "r1"); }, first, denied},
      {"959 bytes", nothing, [](Scene& s) { return s.offer(0, s.feed.bytes(0, 959)); }, denied},
      {"961 bytes", nothing,
       [](Scene& s) {
         // One extra zero byte makes the chunk 961 bytes, which is refused even though its first
         // 960 match.
         Bytes pcm = s.chunk_at(0);
         pcm.push_back(0);
         return s.offer(0, pcm);
       },
       denied},
      {"offset 480 where 0 is expected", nothing,
       [](Scene& s) { return s.offer(480, s.chunk_at(0)); }, denied},
      {"the next chunk's bytes", nothing, [](Scene& s) { return s.offer(0, s.chunk_at(960)); },
       denied},
      {"one byte different", nothing,
       [](Scene& s) {
         Bytes pcm = s.chunk_at(0);
         // One bit flipped at byte 517 is enough: the chunk must equal the queued audio byte for
         // byte.
         pcm[517] ^= 0x10;
         return s.offer(0, pcm);
       },
       denied},
      {"the media state poisoned", [](Scene& s) { poison(s.state); }, first,
       "tessary_media_unavailable"},
      {"a new answer with nothing queued",
       [](Scene& s) {
         // Replacing the feed starts a new answer "r1" with nothing queued, which answers busy
         // rather than denied.
         s.feed = AnswerFeed(s.session, "r1", 9);
         s.feed.created();
       },
       first, "tessary_local_busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.begin_with(2000);
    c.change(s);
    // The snapshot is taken after the change and before the offer, so only the offer's own effect
    // is compared.
    const LaneView before = s.lane();
    const bool had_session = s.has_session();
    EXPECT_EQ(code_of(c.offer(s)), c.code);
    EXPECT_EQ(s.lane(), before);
    EXPECT_EQ(s.has_session(), had_session);
  }
}

// A voice session ended by the page with kVoiceEventsClosed still lets its queued audio be
// reserved.
TEST(MediaChunks, AudioOfASessionClosedByThePageStillPlaysOut) {
  Scene s;
  s.begin_with(960);
  voice::set_voice_session_terminal(*s.session, voice::kVoiceEventsClosed, false);
  EXPECT_EQ(code_of(s.offer_first()), "ok");
}

TEST(MediaChunks, ALeaseIsSettledRetriedAbandonedOrOutlived) {
  // released and offered_again are the two outcomes that can follow a lease: the answer ends, or
  // the same chunk can be offered again.
  struct Case {
    std::string name;
    // Acts on the lease of the chunk at offset 0; answers the settle's outcome, if it settles.
    std::function<std::optional<std::string>(Scene&, TessaryPcmChunk)> act;
    std::optional<std::string> outcome;
    bool released;       // the answer's device audio ended
    bool offered_again;  // the same chunk is then accepted again at offset 0
  };
  const Case cases[] = {
      {"delivered",
       [](Scene&, TessaryPcmChunk c) {
         // A reply with no error code counts as delivered, so the next chunk becomes due.
         return code_of(tessary_pcm_chunk_settle_reply(std::move(c), std::nullopt));
       },
       "ok", false, false},
      {"the device says tessary_local_busy",
       [](Scene&, TessaryPcmChunk c) {
         // tessary_local_busy from the device is the one reply here that keeps the answer and lets
         // the same chunk be offered again.
         return code_of(tessary_pcm_chunk_settle_reply(std::move(c), kTessaryLocalBusy));
       },
       "ok", false, true},
      {"the device says tessary_owner_busy",
       [](Scene&, TessaryPcmChunk c) {
         // Other device errors end the answer's device audio, as the released flag expects.
         return code_of(
             tessary_pcm_chunk_settle_reply(std::move(c), common::Code("tessary_owner_busy")));
       },
       "ok", true, false},
      {"the device says tessary_local_timeout",
       [](Scene&, TessaryPcmChunk c) {
         return code_of(
             tessary_pcm_chunk_settle_reply(std::move(c), common::Code("tessary_local_timeout")));
       },
       "ok", true, false},
      {"dropped unsettled",
       [](Scene&, TessaryPcmChunk c) -> std::optional<std::string> {
         { TessaryPcmChunk dropped = std::move(c); }
         // Dropping an unsettled chunk ends the answer just as a device error does.
         return std::nullopt;
       },
       std::nullopt, true, false},
      {"a second chunk with the right bytes",
       [](Scene& s, TessaryPcmChunk c) {
         // While the first chunk holds the lease, a second offer of the same bytes is busy; the
         // lease is then settled with (false, true), which here leaves the chunk to be offered
         // again.
         const std::string second = code_of(s.offer_first());
         EXPECT_TRUE(tessary_pcm_chunk_settle(std::move(c), false, true));
         return std::optional<std::string>(second);
       },
       "tessary_local_busy", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    // 1920 bytes gives a second chunk to offer once the first is delivered.
    s.begin_with(1920);
    auto chunk = s.offer_first();
    ASSERT_TRUE(chunk);
    const auto permit = chunk->permit();
    const std::uint64_t generation = s.lane().generation;
    EXPECT_EQ(c.act(s, std::move(*chunk)), c.outcome);
    // Whatever the case did, the lease is gone afterwards and the permit is no longer current.
    EXPECT_FALSE(tessary_pcm_chunk_current(*permit));
    const LaneView after = s.lane();
    EXPECT_FALSE(after.lease.has_value());
    EXPECT_EQ(after.failed, c.released);
    if (c.released) {
      EXPECT_TRUE(after.pcm.empty());
      // Ending the answer empties its audio and moves the generation on by exactly one, after
      // which offers are denied.
      EXPECT_EQ(after.generation, generation + 1);
      EXPECT_EQ(code_of(s.offer_first()), "tessary_media_permission_denied");
      continue;
    }
    EXPECT_EQ(after.generation, generation);
    auto again = s.offer_first();
    EXPECT_EQ(again.has_value(), c.offered_again);
    // A delivered chunk is not accepted again; the chunk at byte 960, sample offset 480, is due
    // instead.
    if (!c.offered_again) {  // delivered: the next chunk is due
      EXPECT_EQ(after.device_offset, 480u);
      EXPECT_TRUE(s.offer(480, s.chunk_at(960)));
    }
  }
}

TEST(MediaChunks, ASettleOfAnEarlierReservationChangesNothing) {
  Scene s;
  s.begin_with(1920);

  // A new answer started while the chunk was with the device.
  auto old = s.offer_first();
  ASSERT_TRUE(old);
  // A new answer under the same id "r1" replaces the lane's audio, so the old reservation no
  // longer matches.
  AnswerFeed next(s.session, "r1", 5);
  next.created();
  next.audio(960);
  const LaneView fresh = s.lane();
  const auto permit = old->permit();
  EXPECT_FALSE(tessary_pcm_chunk_current(*permit));
  // The stale settle is refused and leaves the new answer's lane exactly as it was.
  EXPECT_EQ(code_of(tessary_pcm_chunk_settle(std::move(*old), true, false)),
            "tessary_media_permission_denied");
  EXPECT_EQ(s.lane(), fresh);

  // A chunk of the new answer, then another settle of an old one: the lease stays the new one's.
  auto current = s.offer(0, padded(next.bytes(0, 960)));
  ASSERT_TRUE(current);
  EXPECT_TRUE(tessary_pcm_chunk_current(*current->permit()));
  const LaneView leased = s.lane();
  // Abandoning the old permit's id must not release the new answer's lease.
  tessary_pcm_chunk_abandon(s.session->response_state, permit->id);
  EXPECT_EQ(s.lane(), leased);
  EXPECT_TRUE(tessary_pcm_chunk_settle(std::move(*current), true, false));

  // Nothing more is queued.
  EXPECT_EQ(code_of(s.offer(480, padded({}))), "tessary_local_busy");
}

TEST(MediaChunks, APermitFollowsThePermissionAndThePoisonedLane) {
  Scene s;
  s.begin_with(1920);
  auto chunk = s.offer_first();
  ASSERT_TRUE(chunk);
  const auto permit = chunk->permit();
  EXPECT_TRUE(tessary_pcm_chunk_current(*permit));
  // 60 seconds reaches the direct session's expiry, so the permission, and with it the permit,
  // lapses while the chunk is still leased.
  s.world.clock.advance(60s);  // the direct session expired
  EXPECT_FALSE(tessary_pcm_chunk_current(*permit));

  // A poisoned lane: the permit is not current, settle refuses, and the drop changes nothing.
  Scene p;
  p.begin_with(1920);
  auto leased = p.offer_first();
  ASSERT_TRUE(leased);
  const auto poisoned_permit = leased->permit();
  // Poisoned after the lease was taken, so settle meets a poisoned lane rather than a missing
  // lease.
  poison(*p.session->response_state);
  const LaneView before = p.lane();
  EXPECT_FALSE(tessary_pcm_chunk_current(*poisoned_permit));
  EXPECT_EQ(code_of(tessary_pcm_chunk_settle(std::move(*leased), true, false)),
            "tessary_media_permission_denied");
  // Neither the refused settle nor the end of the moved-from chunk changed the lane.
  EXPECT_EQ(p.lane(), before);
}

// The voice session empties the answer audio only together with a new generation, so a lease can
// never cover more than is queued; should it, the delivery counts as failed.
TEST(MediaChunks, ALeaseBeyondTheQueuedAudioEndsTheAnswer) {
  Scene s;
  s.begin_with(1920);
  auto chunk = s.offer_first();
  ASSERT_TRUE(chunk);
  // Shrinks the queued audio under the lane's lock without a new generation, below the 960 bytes
  // the lease covers.
  s.session->response_state->lock()->pcm.resize(100);
  const std::uint64_t generation = s.lane().generation;
  EXPECT_EQ(code_of(tessary_pcm_chunk_settle(std::move(*chunk), true, false)),
            "tessary_media_permission_denied");
  const LaneView after = s.lane();
  EXPECT_TRUE(after.failed);
  EXPECT_TRUE(after.pcm.empty());
  EXPECT_FALSE(after.lease);
  EXPECT_EQ(after.generation, generation + 1);
  // The failed delivery does not advance the device offset.
  EXPECT_EQ(after.device_offset, 0u);
}

// ---- the media state ----

TEST(MediaState, ReleaseDropsOnlyItsConnectionsSessionAndCancelsOnlyItsAnswer) {
  // Each case releases the session begun on connection 1 for answer "r1", from some connection and
  // with an optional cancel id.
  struct Case {
    std::string name;
    std::string connection;
    std::optional<std::string> cancel_id;
    bool dropped;
    bool released;
  };
  const Case cases[] = {
      {"its connection", connection_id(1), std::nullopt, true, false},
      {"its connection, cancelling its answer", connection_id(1), "r1", true, true},
      {"its connection, cancelling another answer", connection_id(1), "r2", false, false},
      {"another connection", connection_id(2), std::nullopt, false, false},
      {"another connection, cancelling its answer", connection_id(2), "r1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.begin_with(960);
    const LaneView before = s.lane();
    // A cancel id that names a different answer keeps even the matching connection's session; only
    // "r1" from connection 1 both drops it and ends the lane.
    tessary_media_state_release(s.state, c.connection, c.cancel_id);
    EXPECT_EQ(s.has_session(), !c.dropped);
    if (c.released) {
      EXPECT_TRUE(s.lane().failed);
      EXPECT_TRUE(s.lane().pcm.empty());
      EXPECT_EQ(s.lane().generation, before.generation + 1);
    } else {
      EXPECT_EQ(s.lane(), before);
    }
  }

  // The cancel id names the session's answer, but the lane has moved on to another: only the
  // session goes.
  Scene s;
  // No audio is queued; the lane then moves to answer "r2" while the session still names "r1".
  s.begin();
  AnswerFeed other(s.session, "r2", 3);
  other.created();
  other.audio(960);
  const LaneView before = s.lane();
  // The session is dropped, but the lane now belongs to "r2" and is left as it was.
  tessary_media_state_release(s.state, connection_id(1), "r1");
  EXPECT_FALSE(s.has_session());
  EXPECT_EQ(s.lane(), before);
}

TEST(MediaState, TheLastBeginWinsAndAPoisonedLockChangesNothing) {
  Scene s;
  s.begin_with(960);
  auto grant = tessary_media_session_open(s.world.services, "r1", false);
  ASSERT_TRUE(grant);
  // Replacing with connection 2 takes over from connection 1, which is then refused.
  ASSERT_TRUE(tessary_media_state_replace(
      s.state, TessaryMediaSession{connection_id(2), grant->binding, "r1", grant->permission}));
  EXPECT_EQ(code_of(s.offer_first()), "tessary_media_permission_denied");
  EXPECT_TRUE(s.offer(0, s.chunk_at(0), connection_id(2)));

  // Once the media state is poisoned, replace answers unavailable, and release and clear leave
  // connection 2's session in place.
  poison(s.state);
  const LaneView before = s.lane();
  EXPECT_EQ(
      code_of(tessary_media_state_replace(
          s.state, TessaryMediaSession{connection_id(3), grant->binding, "r1", grant->permission})),
      "tessary_media_unavailable");
  tessary_media_state_release(s.state, connection_id(2), "r1");
  tessary_media_state_release(s.state, connection_id(2), std::nullopt);
  tessary_media_state_clear(s.state);
  auto held = s.state.lock();
  ASSERT_TRUE(held.value_even_if_poisoned().has_value());
  EXPECT_EQ(held.value_even_if_poisoned()->connection_id, connection_id(2));
  // The media state lock is released before the lane is read.
  held.unlock();
  EXPECT_EQ(s.lane(), before);
}

TEST(MediaState, TheExitHandlerDropsTheSession) {
  auto t = client_test::make_test_app();
  // The app keeps its own media state in the USB manager; the test stores a session there and
  // checks that the exit handler drops it.
  auto manager = t.app->state<client::TessaryUsbManager>();
  ASSERT_TRUE(manager);
  for (const bool poisoned : {false, true}) {
    SCOPED_TRACE(poisoned ? "poisoned" : "healthy");
    Scene s;
    s.begin();
    auto grant = tessary_media_session_open(s.world.services, "r1", false);
    ASSERT_TRUE(grant);
    // The weak pointer expires only once no binding holds the device media holder.
    std::weak_ptr<client::api::DeviceMediaHolder> holder = grant->binding.holder;
    ASSERT_TRUE(tessary_media_state_replace(
        manager->media_state, TessaryMediaSession{connection_id(1), std::move(grant->binding), "r1",
                                                  std::move(grant->permission)}));
    // Replacing the grant and clearing the Scene's own state drops the test's other references, so
    // the holder lives on only through the manager's stored session.
    grant = common::fail(kTessaryMediaUnavailable);
    s.state.lock()->reset();
    if (poisoned) {
      poison(manager->media_state);
    }
    client::handle_exit_event(*t.app);
    EXPECT_EQ(manager->media_state.lock().value_even_if_poisoned().has_value(), poisoned);
    // Healthy: the session is dropped and the holder expires; poisoned: both remain.
    EXPECT_EQ(holder.expired(), !poisoned);
  }
}

// ---- opening a grant ----

TEST(MediaGrant, OpensOnlyOverOneLiveVoiceAndDirectSession) {
  struct Case {
    std::string name;
    std::function<void(MediaWorld&)> setup;  // signed out, epoch rotated once
    std::optional<std::string> response_id;
    bool microphone;
    std::string code;
  };
  // One signed-in voice session and one direct session with audio input, the setting that admits a
  // grant.
  const auto standard = [](MediaWorld& w) {
    w.sign_in();
    w.add_voice();
    w.record_direct(1);
  };
  const auto ended_closed = [](MediaWorld& w) {
    w.sign_in();
    // A voice session ended with kVoiceEventsClosed admits audio but not the microphone.
    w.add_voice(1, voice::kVoiceEventsClosed);
    w.record_direct(1);
  };
  const auto text_input = [](MediaWorld& w) {
    w.sign_in();
    w.add_voice();
    // A direct session with text input admits audio but not the microphone.
    w.record_direct(1, "text");
  };
  const std::string denied = "tessary_media_permission_denied";
  const Case cases[] = {
      {"audio", standard, std::nullopt, false, "ok"},
      {"microphone", standard, std::nullopt, true, "ok"},
      {"the answer being delivered",
       [&](MediaWorld& w) {
         standard(w);
         // Applies answer "r1"'s created frame to the one voice session, so "r1" is the answer
         // being delivered.
         media_test::apply_frame(*w.voice().sessions().lock()->begin()->second,
                                 media_test::created_frame("r1"));
       },
       "r1", false, "ok"},
      {"an answer not being delivered", standard, "r1", false, denied},
      {"ended voice_events_closed, microphone", ended_closed, std::nullopt, true, denied},
      {"ended voice_events_closed, audio", ended_closed, std::nullopt, false, "ok"},
      {"closed",
       [](MediaWorld& w) {
         w.sign_in();
         // The third argument adds the voice session as closed, which admits no grant.
         w.add_voice(1, std::nullopt, true);
         w.record_direct(1);
       },
       std::nullopt, false, denied},
      {"two fitting sessions",
       [&](MediaWorld& w) {
         // A second fitting voice and direct session makes the choice ambiguous, and the grant is
         // denied.
         standard(w);
         w.add_voice(2);
         w.record_direct(2);
       },
       std::nullopt, false, denied},
      {"no voice session",
       [](MediaWorld& w) {
         w.sign_in();
         w.record_direct(1);
       },
       std::nullopt, false, denied},
      {"no direct session",
       [](MediaWorld& w) {
         w.sign_in();
         w.add_voice();
       },
       std::nullopt, false, denied},
      {"text input, microphone", text_input, std::nullopt, true, denied},
      {"text input, audio", text_input, std::nullopt, false, "ok"},
      {"the direct session expired",
       [&](MediaWorld& w) {
         standard(w);
         w.clock.advance(60s);
       },
       std::nullopt, false, denied},
      {"the direct-session registry poisoned",
       [&](MediaWorld& w) {
         standard(w);
         // A poisoned registry answers unavailable, not denied.
         poison(w.direct_sessions().sessions());
       },
       std::nullopt, false, "tessary_media_unavailable"},
      {"nobody signed in",
       [](MediaWorld& w) {
         // Without a sign-in the code is tessary_login_required, ahead of the permission checks.
         w.add_voice();
         w.record_direct(1);
       },
       std::nullopt, false, "tessary_login_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaWorld w;
    c.setup(w);
    auto grant = tessary_media_session_open(w.services, c.response_id, c.microphone);
    EXPECT_EQ(code_of(grant), c.code);
    if (grant) {
      // A granted permission holds at once, and its binding names direct session 1.
      EXPECT_TRUE(grant->permission());
      EXPECT_EQ(grant->binding.session_id, media_test::direct_session_id(1));
    }
  }

  // Services that failed to build pass their own failure code through unchanged.
  const client::NativeServices failed =
      client::NativeServices::failed(common::Code("auth_transport_unavailable"));
  EXPECT_EQ(code_of(tessary_media_session_open(failed, "r1", false)), "auth_transport_unavailable");
}

TEST(MediaGrant, ThePermissionHoldsWhileSignInDirectAndVoiceSessionDo) {
  struct Case {
    std::string name;
    std::function<void(MediaWorld&, voice::VoiceSession&)> change;
    bool microphone;
    bool holds;
  };
  const std::string path =
      "/api/agents/" + media_test::kAgent + "/direct-sessions/" + media_test::direct_session_id(1);
  const Case cases[] = {
      {"unchanged", [](MediaWorld&, voice::VoiceSession&) {}, true, true},
      {"a second before the expiry",
       [](MediaWorld& w, voice::VoiceSession&) { w.clock.advance(59s); }, true, true},
      {"at the expiry", [](MediaWorld& w, voice::VoiceSession&) { w.clock.advance(60s); }, false,
       false},
      {"signed out", [](MediaWorld& w, voice::VoiceSession&) { w.rotate(); }, false, false},
      {"signed in again under the same epoch",
       [](MediaWorld& w, voice::VoiceSession&) { w.sign_in(); }, false, false},
      {"the direct session forgotten",
       [&](MediaWorld& w, voice::VoiceSession&) {
         client::api::forget_direct_session(w.direct_sessions(), w.epoch, path);
       },
       false, false},
      {"the voice session ended by the page, audio",
       [](MediaWorld&, voice::VoiceSession& v) {
         // Ended by the page, the permission still holds for audio but lapses for the microphone.
         voice::set_voice_session_terminal(v, voice::kVoiceEventsClosed, false);
       },
       false, true},
      {"the voice session ended by the page, microphone",
       [](MediaWorld&, voice::VoiceSession& v) {
         voice::set_voice_session_terminal(v, voice::kVoiceEventsClosed, false);
       },
       true, false},
      {"the voice session closed",
       [](MediaWorld&, voice::VoiceSession& v) {
         // Closing the voice session ends even an audio permission.
         voice::close_voice_session(v, voice::kVoiceEventsClosed);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaWorld w;
    w.sign_in();
    auto session = w.add_voice();
    w.record_direct(1);
    // Opened without a response id, so only the sessions' state decides.
    auto grant = tessary_media_session_open(w.services, std::nullopt, c.microphone);
    ASSERT_TRUE(grant);
    c.change(w, *session);
    // The permission is re-evaluated at each call, so it reflects the change made after the grant.
    EXPECT_EQ(grant->permission(), c.holds);
  }
}

// ---- racing the voice session ----

// One thread applies the service's frames (new answers, audio, ends) while another reserves
// chunks of whatever is queued and settles, retries or abandons them. A chunk whose reservation
// is older than the answer audio's generation at the settle is never delivered.
TEST(MediaRace, ChunksRaceTheAnswersFrames) {
  Scene s;
  s.begin();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> attempts{0};
  // Each answer queues 8 × 960 + 4 × 482 = 9608 bytes, ten full chunks and 8 bytes more.
  constexpr int kAnswers = 60;

  std::thread frames([&] {
    for (int n = 0; n < kAnswers; ++n) {
      // Every answer reuses the id "r1"; only the feed's third argument changes from answer to
      // answer.
      AnswerFeed feed(s.session, "r1", static_cast<std::uint8_t>(n));
      feed.created();
      for (int k = 0; k < 12; ++k) {
        feed.audio(k % 3 == 2 ? 482 : 960);
        std::this_thread::yield();
        // After the first audio of each answer, the frames thread waits for two more offers before
        // feeding more, so each answer gets offered at least once.
        if (k == 0) {
          // Let the device side see every answer at least once before it moves on.
          const std::uint64_t seen = attempts.load();
          while (attempts.load() < seen + 2) {
            std::this_thread::yield();
          }
        }
      }
      // Answers 3, 10, 17 and so on end cancelled; the others end completed.
      feed.done(n % 7 == 3 ? "cancelled" : "completed");
    }
    // Set only after the last answer ends; the device loop finishes its current pass and then
    // stops.
    stop = true;
  });

  // A fixed seed repeats the choice sequence, though the thread interleaving still varies.
  std::mt19937 random(7);
  int delivered = 0;
  while (!stop) {
    // What the page would send: the next bytes of the answer as it stands now.
    Bytes pcm;
    std::uint64_t offset = 0;
    {
      // Offset and bytes are read under one lock so they describe the same moment of the lane.
      auto lane = s.session->response_state->lock();
      offset = lane->device_offset;
      const std::size_t n = std::min(lane->pcm.size(), kTessaryPcmChunkBytes);
      pcm.assign(lane->pcm.begin(), lane->pcm.begin() + static_cast<std::ptrdiff_t>(n));
    }
    auto chunk = s.offer(offset, padded(std::move(pcm)));
    // Counted for refused offers too, so the frames thread's wait always makes progress.
    attempts.fetch_add(1);
    if (!chunk) {
      std::this_thread::yield();
      continue;
    }
    // While the device writes it, the voice session may move on to its next answer.
    for (int k = 0; k < 3 && tessary_pcm_chunk_current(*chunk->permit()); ++k) {
      std::this_thread::yield();
    }
    const std::uint64_t reserved = chunk->generation();
    // Read before the settle; a successful settle proves the reserved generation was not older
    // than this one.
    const std::uint64_t before = s.session->response_state->lock()->generation;
    // Half of the chunks are settled as delivered, a quarter are retried as busy and a quarter are
    // dropped unsettled.
    switch (random() % 4) {
      case 0:
      case 1:
        if (tessary_pcm_chunk_settle(std::move(*chunk), true, false)) {
          ++delivered;
          EXPECT_GE(reserved, before) << "a chunk of an older generation was delivered";
        }
        break;
      case 2:
        (void)tessary_pcm_chunk_settle_reply(std::move(*chunk), kTessaryLocalBusy);
        break;
      default: {
        TessaryPcmChunk dropped = std::move(*chunk);
      }
    }
  }
  frames.join();
  // Checks that the race still delivered chunks, so the generation check was actually exercised.
  EXPECT_GT(delivered, 0);
}

}  // namespace
