// The video thread's PTS rules and the reference buffer's size.
#include "video/video.h"

#include <gtest/gtest.h>

#include "platform/dmai/VideoStd.h"

namespace {

TEST(VideoPts, FrameAndFieldOffsetsPerStandard)
{
    struct Case {
        uint64_t clock;
        int std;
        uint64_t frame, field0, field1;
    } cases[] = {
        {2702700, VideoStd_D1_NTSC, 12012, 10510, 12012},
        {2702700, VideoStd_D1_PAL, 12609, 10809, 12609},
        // 720p pictures take the NTSC offsets; 1080 lines carry no stamp (clock 0).
        {2702700, VideoStd_720P_60, 12012, 10510, 12012},
        {0, VideoStd_1080P_30, 3003, 1501, 3003},
        // The clock is divided (truncating) before the offset is added.
        {299, VideoStd_D1_NTSC, 3003, 1501, 3003},
        // Near the top of the 33-bit PTS range the sum is not wrapped here.
        {2576980377599ULL, VideoStd_D1_NTSC, 8589934591ULL + 3003, 8589934591ULL + 1501, 8589934591ULL + 3003},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(video_pts(c.clock, c.std, VIDEO_AU_FRAME), c.frame) << c.clock << " std " << c.std;
        EXPECT_EQ(video_pts(c.clock, c.std, VIDEO_AU_FIELD0), c.field0) << c.clock << " std " << c.std;
        EXPECT_EQ(video_pts(c.clock, c.std, VIDEO_AU_FIELD1), c.field1) << c.clock << " std " << c.std;
    }
}

TEST(VideoReferenceBuffer, WidthToThirtyTwoHeightToSixteen)
{
    struct Case {
        int32_t in, width, height;
    } cases[] = {{720, 736, 720}, {704, 704, 704}, {1080, 1088, 1088}, {480, 480, 480}, {576, 576, 576},
                 {1280, 1280, 1280}, {1920, 1920, 1920}};
    for (const Case &c : cases) {
        EXPECT_EQ(video_align_width(c.in), c.width) << c.in;
        EXPECT_EQ(video_align_height(c.in), c.height) << c.in;
    }
}

}  // namespace
