// Output locks and the shared video clock.
#include "output/mux_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(MuxLocks, VideoClockStartsAtZeroAndIsReadWhole)
{
    mux_locks_init();
    EXPECT_EQ(get_video_pcr(), 0u) << "before the first stamped picture";

    // The writer flips both halves at once; a reader must never see a mix.
    constexpr uint64_t a = 0x00000000FFFFFFFFull, b = 0x0000000100000000ull;
    set_video_pcr(a);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i)
            set_video_pcr(i % 2 ? a : b);
    });
    for (int i = 0; i < 200000; ++i) {
        uint64_t v = get_video_pcr();
        ASSERT_TRUE(v == a || v == b) << std::hex << v;
    }
    stop = true;
    writer.join();
    set_video_pcr(0x1234567890ull);
    EXPECT_EQ(get_video_pcr(), 0x1234567890ull);
}

}  // namespace
