// The renderer probe's JPEG structure check, on marker streams built by hand and on a file made by
// ImageMagick at build time.
#include <gtest/gtest.h>

#include "animation_test_support.h"
#include "avatar_runtime/check_probe_jpeg.h"
#include "build_paths.h"
#include "renderer_probe_test_support.h"

namespace {

using client::avatar::check_probe_jpeg;
using renderer_probe_test::Bytes;
using renderer_probe_test::JpegBuilder;

// Each case is a byte stream made with JpegBuilder and checked against a 480 x 480 target. The
// accepted field says whether check_probe_jpeg must take the stream. As the 640 x 480 cases show,
// frame() takes the height before the width, and its optional list gives the sampling bytes of the
// three components.
TEST(CheckProbeJpeg, WalksTheMarkersToABaselineFrameOfTheGivenSize) {
  // Most cases start from a builder with app0() applied, so the frame header is not the first
  // segment.
  const auto baseline = [] { return JpegBuilder().app0(); };
  struct Case {
    const char* what;
    Bytes jpeg;
    bool accepted;
  };
  const Case cases[] = {
      {"baseline 480 x 480, 2x2 1x1 1x1", baseline().frame(0xC0, 480, 480).scan().end(), true},
      {"the frame header first", JpegBuilder().frame(0xC0, 480, 480).end(), true},
      {"FF fill before a marker", JpegBuilder().raw({0xFF, 0xFF}).app0().raw({0xFF}).frame(0xC0, 480, 480).end(),
       true},
      {"RSTn, SOI and 01 before the frame header",
       baseline().bare(0xD0).bare(0xD7).bare(0xD8).bare(0x01).frame(0xC0, 480, 480).end(), true},
      {"tables C4, C8 and CC are plain segments",
       baseline().segment(0xC4, {0}).segment(0xC8, {}).segment(0xCC, {1, 2}).frame(0xC0, 480, 480).end(),
       true},
      // The other frame types end the walk, whatever follows them.
      {"progressive (C2)", baseline().frame(0xC2, 480, 480).frame(0xC0, 480, 480).end(), false},
      {"extended (C1)", baseline().frame(0xC1, 480, 480).frame(0xC0, 480, 480).end(), false},
      {"lossless (CF)", baseline().frame(0xCF, 480, 480).frame(0xC0, 480, 480).end(), false},
      {"640 wide, 480 high", baseline().frame(0xC0, 480, 640).end(), false},
      {"480 wide, 640 high", baseline().frame(0xC0, 640, 480).end(), false},
      {"4:4:4", baseline().frame(0xC0, 480, 480, {0x11, 0x11, 0x11}).end(), false},
      {"4:2:2", baseline().frame(0xC0, 480, 480, {0x21, 0x11, 0x11}).end(), false},
      {"precision 12",
       baseline().segment(0xC0, {12, 1, 0xE0, 1, 0xE0, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}).end(),
       false},
      {"one component",
       baseline().segment(0xC0, {8, 1, 0xE0, 1, 0xE0, 1, 1, 0x22, 0}).raw(Bytes(8, 0)).end(), false},
      {"frame header of length 18",
       baseline().segment(0xC0, {8, 1, 0xE0, 1, 0xE0, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1, 0}).end(),
       false},
      {"a scan before the frame header", baseline().scan().frame(0xC0, 480, 480).end(), false},
      {"an end before the frame header", baseline().bare(0xD9).frame(0xC0, 480, 480).end(), false},
      {"segment length 1", baseline().segment_with_length(0xE1, 1, {0, 0, 0, 0}).frame(0xC0, 480, 480).end(),
       false},
      {"a length past the end", baseline().segment_with_length(0xE1, 200, {0, 0, 0, 0}).end(), false},
      {"no marker where one belongs", baseline().raw({0x00}).frame(0xC0, 480, 480).end(), false},
      {"no FF D9 at the end", baseline().frame(0xC0, 480, 480).raw({0xFF, 0xD8}).bytes(), false},
      {"5 bytes", {0xFF, 0xD8, 0xFF, 0xFF, 0xD9}, false},
      {"4 bytes", {0xFF, 0xD8, 0xFF, 0xD9}, false},
      {"no FF D8 at the start",
       [] {
         // Starts from a stream that is valid in every other way.
         Bytes b = JpegBuilder().frame(0xC0, 480, 480).end();
         // Overwrites the second byte, so the opening marker reads FF D9 instead of FF D8. That
         // marker is the stream's only fault.
         b[1] = 0xD9;
         return b;
       }(),
       false},
      {"empty", {}, false},
      // Fewer than 4 bytes after the segment: the walk ends before the next marker.
      {"no frame header before the end", baseline().end(), false},
      {"fill up to the end", baseline().raw({0xFF, 0xFF}).end(), false},
  };
  // Labels any failure with the case text, since all the cases share one expectation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The width and height passed here are the ones the frame header must carry.
    EXPECT_EQ(check_probe_jpeg(c.jpeg, 480, 480), c.accepted);
  }
}

TEST(CheckProbeJpeg, AcceptsABaselineFileFromImageMagick) {
  // A sample file that ImageMagick wrote at build time. Its size is asserted first, so a changed
  // sample shows up as a size failure rather than as a refusal.
  const Bytes file = animation_test::read_file(build_paths::kProbeSampleJpeg);
  ASSERT_EQ(file.size(), 1638u);
  EXPECT_TRUE(check_probe_jpeg(file, 480, 480));
  // The same file is refused for any other requested size: the sizes must match exactly.
  EXPECT_FALSE(check_probe_jpeg(file, 640, 480));
  // Cut short of its end marker it is no longer taken.
  EXPECT_FALSE(check_probe_jpeg(std::span(file).first(file.size() - 1), 480, 480));
}

}  // namespace
