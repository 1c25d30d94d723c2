// Media buffers, graphics-buffer geometry and buffer tables.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/ce/memory.h"
#include "platform/dmai/BufTab.h"
#include "platform/dmai/BufferGfx.h"

namespace {

// A buffer counts as contiguous when its whole range, from the user pointer over its size,
// resolves to a physical address.
bool contiguous(Buffer_Handle b)
{
    return Memory_getBufferPhysicalAddress(Buffer_getUserPtr(b), Buffer_getSize(b), nullptr) != 0;
}

// Compares all five fields of a window.
bool same(const BufferGfx_Dimensions &a, const BufferGfx_Dimensions &b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
           a.lineLength == b.lineLength;
}

// ---- Geometry of the video standards -------------------------------------

struct StdCase {
    VideoStd_Type std;
    ColorSpace_Type cs;
    // lineLength is the bytes per line of the first plane; size is the whole picture in bytes.
    int32_t width, height, lineLength, size;
};

// Sizes follow the planes. D1 NTSC 4:2:2 is 720 × 480 luma plus as much chroma, 691200 bytes;
// 4:2:0 adds only half, 518400; UYVY has 1440-byte lines, so PAL takes 1440 × 576 = 829440.
TEST(DmaiGeometry, DimensionsAndSizesPerStandardAndColourSpace)
{
    const StdCase cases[] = {
        // 4:2:2 semi-planar (the capture format): one byte per luma pixel, chroma plane as tall as luma.
        {VideoStd_D1_NTSC, ColorSpace_YUV422PSEMI, 720, 480, 720, 691200},
        {VideoStd_D1_PAL, ColorSpace_YUV422PSEMI, 720, 576, 720, 829440},
        {VideoStd_720P_60, ColorSpace_YUV422PSEMI, 1280, 720, 1280, 1843200},
        {VideoStd_1080P_30, ColorSpace_YUV422PSEMI, 1920, 1080, 1920, 4147200},
        // 4:2:0 semi-planar: chroma plane half as tall.
        {VideoStd_D1_NTSC, ColorSpace_YUV420PSEMI, 720, 480, 720, 518400},
        {VideoStd_1080P_30, ColorSpace_YUV420PSEMI, 1920, 1080, 1920, 3110400},
        // UYVY: one plane, two bytes per pixel.
        {VideoStd_D1_PAL, ColorSpace_UYVY, 720, 576, 1440, 829440},
        {VideoStd_720P_60, ColorSpace_UYVY, 1280, 720, 2560, 1843200},
    };
    for (const StdCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "standard " << c.std << " colour space " << c.cs);
        // Sentinels show whether the call wrote its outputs.
        int32_t w = -1, h = -1;
        ASSERT_EQ(VideoStd_getResolution(c.std, &w, &h), Dmai_EOK);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        BufferGfx_Dimensions dim{-1, -1, -1, -1, -1};
        ASSERT_EQ(BufferGfx_calcDimensions(c.std, c.cs, &dim), Dmai_EOK);
        // The dimensions start at the origin and cover the whole picture.
        EXPECT_TRUE(same(dim, {0, 0, c.width, c.height, c.lineLength}));
        EXPECT_EQ(BufferGfx_calcLineLength(c.width, c.cs), c.lineLength);
        EXPECT_EQ(BufferGfx_calcSize(c.std, c.cs), c.size);
    }
}

TEST(DmaiGeometry, CaptureBufferSizeIsPalPictureAndMargin)
{
    // The capture thread's buffers: D1 PAL 4:2:2 plus 34560 bytes, chroma at half.
    EXPECT_EQ(BufferGfx_calcSize(VideoStd_D1_PAL, ColorSpace_YUV422PSEMI) + 34560, 864000);
}

TEST(DmaiGeometry, UnknownStandardOrColourSpaceIsRefused)
{
    // None of these values is a supported standard; each call must return a negative code and
    // leave its outputs exactly as they were.
    for (VideoStd_Type std : {0, 1, 4, 7, 8, 10, 12, 14, -1}) {
        SCOPED_TRACE(testing::Message() << "standard " << std);
        int32_t w = 11, h = 22;
        EXPECT_LT(VideoStd_getResolution(std, &w, &h), 0);
        EXPECT_EQ(w, 11);
        EXPECT_EQ(h, 22);
        BufferGfx_Dimensions dim{1, 2, 3, 4, 5};
        EXPECT_LT(BufferGfx_calcDimensions(std, ColorSpace_YUV422PSEMI, &dim), 0);
        EXPECT_TRUE(same(dim, {1, 2, 3, 4, 5}));
        EXPECT_LT(BufferGfx_calcSize(std, ColorSpace_YUV422PSEMI), 0);
    }
    // Unsupported colour spaces fail in every function that takes one.
    for (ColorSpace_Type cs : {3, 4, -1, 100}) {
        SCOPED_TRACE(testing::Message() << "colour space " << cs);
        EXPECT_LT(ColorSpace_getBpp(cs), 0);
        EXPECT_LT(BufferGfx_calcLineLength(720, cs), 0);
        EXPECT_LT(BufferGfx_calcSize(VideoStd_D1_NTSC, cs), 0);
        BufferGfx_Dimensions dim{};
        EXPECT_LT(BufferGfx_calcDimensions(VideoStd_D1_NTSC, cs, &dim), 0);
    }
    // A negative width is refused even with a valid colour space.
    EXPECT_LT(BufferGfx_calcLineLength(-2, ColorSpace_YUV422PSEMI), 0);
}

TEST(DmaiGeometry, BitsPerPixelOfFirstPlane)
{
    // Only the first plane counts: 8 bits for the luma plane of the semi-planar formats, 16 for
    // UYVY's single plane.
    EXPECT_EQ(ColorSpace_getBpp(ColorSpace_YUV420PSEMI), 8);
    EXPECT_EQ(ColorSpace_getBpp(ColorSpace_YUV422PSEMI), 8);
    EXPECT_EQ(ColorSpace_getBpp(ColorSpace_UYVY), 16);
    // The encoder's reference buffer: 736 wide (720 rounded up to 32) in 4:2:2 semi-planar.
    EXPECT_EQ(BufferGfx_calcLineLength(736, ColorSpace_YUV422PSEMI), 736);
}

// ---- Basic buffers -------------------------------------------------------

TEST(DmaiBuffer, DefaultIsContiguousBasicAndFull)
{
    Buffer_Handle b = Buffer_create(4608, &Buffer_Attrs_DEFAULT);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Buffer_getSize(b), 4608);
    EXPECT_EQ(Buffer_getType(b), Buffer_Type_BASIC);
    // A new default buffer reports its whole size as used.
    EXPECT_EQ(Buffer_getNumBytesUsed(b), 4608);
    EXPECT_TRUE(contiguous(b)) << "default buffers must be reachable by the DSP";
    EXPECT_EQ(Buffer_getBufTab(b), nullptr);
    std::memset(Buffer_getUserPtr(b), 0xA5, 4608);  // the whole size is usable
    EXPECT_EQ(Buffer_setNumBytesUsed(b, 0), Dmai_EOK);
    EXPECT_EQ(Buffer_getNumBytesUsed(b), 0);
    EXPECT_EQ(Buffer_setNumBytesUsed(b, 1151), Dmai_EOK);
    EXPECT_EQ(Buffer_getNumBytesUsed(b), 1151);
    // The pointer is kept before the delete so its memory can still be looked up afterwards; 0
    // means no live block holds it.
    int8_t *p = Buffer_getUserPtr(b);
    EXPECT_EQ(Buffer_delete(b), Dmai_EOK);
    EXPECT_EQ(Memory_getBufferPhysicalAddress(p, 1, nullptr), 0u) << "memory not returned";
    // Deleting a null handle is accepted.
    EXPECT_EQ(Buffer_delete(nullptr), Dmai_EOK);
}

TEST(DmaiBuffer, HeapMemoryWhenTheAttributesAskForIt)
{
    Buffer_Attrs attrs = Buffer_Attrs_DEFAULT;
    // Memory_MALLOC gives heap memory, which has no physical address.
    attrs.memParams.type = Memory_MALLOC;
    Buffer_Handle b = Buffer_create(1000, &attrs);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(contiguous(b));
    std::memset(Buffer_getUserPtr(b), 0, 1000);
    Buffer_delete(b);
}

TEST(DmaiBuffer, RefusedSizesAndAttributes)
{
    // Sizes 0 and -1, an alignment of 3 and a type value that is not accepted each make creation
    // return null.
    EXPECT_EQ(Buffer_create(0, &Buffer_Attrs_DEFAULT), nullptr);
    EXPECT_EQ(Buffer_create(-1, &Buffer_Attrs_DEFAULT), nullptr);
    Buffer_Attrs badAlign = Buffer_Attrs_DEFAULT;
    badAlign.memParams.align = 3;  // the memory layer refuses it
    EXPECT_EQ(Buffer_create(64, &badAlign), nullptr);
    Buffer_Attrs badType = Buffer_Attrs_DEFAULT;
    badType.type = 2;
    EXPECT_EQ(Buffer_create(64, &badType), nullptr);
}

TEST(DmaiBuffer, ReferenceBufferPointsAtForeignMemory)
{
    Buffer_Attrs attrs = Buffer_Attrs_DEFAULT;
    attrs.reference = true;
    // Size 0 is accepted here, unlike for an owned buffer, because a reference buffer gets its
    // memory and size later through the setters.
    Buffer_Handle b = Buffer_create(0, &attrs);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Buffer_getUserPtr(b), nullptr);
    static int8_t mapped[256];
    EXPECT_EQ(Buffer_setUserPtr(b, mapped), Dmai_EOK);
    EXPECT_EQ(Buffer_setSize(b, 256), Dmai_EOK);
    EXPECT_EQ(Buffer_getUserPtr(b), mapped);
    EXPECT_EQ(Buffer_getSize(b), 256);
    EXPECT_EQ(Buffer_delete(b), Dmai_EOK);  // the foreign memory is not freed (static here)

    Buffer_Handle own = Buffer_create(64, &Buffer_Attrs_DEFAULT);
    // On a buffer that owns its memory, both setters return Dmai_EINVAL and change nothing.
    EXPECT_EQ(Buffer_setUserPtr(own, mapped), Dmai_EINVAL);
    EXPECT_EQ(Buffer_setSize(own, 32), Dmai_EINVAL);
    EXPECT_NE(Buffer_getUserPtr(own), mapped);
    EXPECT_EQ(Buffer_getSize(own), 64);
    Buffer_delete(own);
}

// ---- Graphics buffers ----------------------------------------------------

BufferGfx_Attrs capture_attrs()
{
    // D1 NTSC 4:2:2 gives a 720 × 480 window with 720-byte lines at the origin; EXPECT is used
    // because the helper returns a value.
    BufferGfx_Attrs gfx = BufferGfx_Attrs_DEFAULT;
    EXPECT_EQ(BufferGfx_calcDimensions(VideoStd_D1_NTSC, ColorSpace_YUV422PSEMI, &gfx.dim), Dmai_EOK);
    gfx.colorSpace = ColorSpace_YUV422PSEMI;
    return gfx;
}

// getBufferAttrs returns the embedded basic attributes only while their type is graphics, and null
// for a null argument; the defaults already ask for a graphics buffer from the contiguous pool.
TEST(DmaiBufferGfx, GetBufferAttrsOnlyForGraphicsType)
{
    BufferGfx_Attrs gfx = BufferGfx_Attrs_DEFAULT;
    EXPECT_EQ(BufferGfx_getBufferAttrs(&gfx), &gfx.bAttrs);
    EXPECT_EQ(gfx.bAttrs.type, Buffer_Type_GRAPHICS);
    EXPECT_EQ(gfx.bAttrs.memParams.type, Memory_CONTIGPOOL);
    gfx.bAttrs.type = Buffer_Type_BASIC;
    EXPECT_EQ(BufferGfx_getBufferAttrs(&gfx), nullptr);
    EXPECT_EQ(BufferGfx_getBufferAttrs(nullptr), nullptr);
}

TEST(DmaiBufferGfx, CreatedWithColourSpaceAndDimensions)
{
    BufferGfx_Attrs gfx = capture_attrs();
    // 864000 bytes are more than the 691200 of the NTSC picture, so the buffer has lines to spare
    // below it.
    Buffer_Handle b = Buffer_create(864000, BufferGfx_getBufferAttrs(&gfx));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Buffer_getType(b), Buffer_Type_GRAPHICS);
    EXPECT_EQ(BufferGfx_getColorSpace(b), ColorSpace_YUV422PSEMI);
    BufferGfx_Dimensions dim{};
    BufferGfx_getDimensions(b, &dim);
    EXPECT_TRUE(same(dim, {0, 0, 720, 480, 720}));
    EXPECT_TRUE(contiguous(b));
    gfx.dim.width = 1;  // the buffer keeps its own copy
    BufferGfx_getDimensions(b, &dim);
    EXPECT_EQ(dim.width, 720);
    Buffer_delete(b);
}

TEST(DmaiBufferGfx, WindowMovesInsideTheBufferAndResetsToCreation)
{
    BufferGfx_Attrs gfx = capture_attrs();
    Buffer_Handle b = Buffer_create(864000, BufferGfx_getBufferAttrs(&gfx));
    ASSERT_NE(b, nullptr);
    // The capture thread centres a 704-wide encoder window in the 720-wide picture.
    const BufferGfx_Dimensions centred{8, 0, 704, 480, 720};
    ASSERT_EQ(BufferGfx_setDimensions(b, &centred), Dmai_EOK);
    BufferGfx_Dimensions dim{};
    BufferGfx_getDimensions(b, &dim);
    EXPECT_TRUE(same(dim, centred));
    ASSERT_EQ(BufferGfx_resetDimensions(b), Dmai_EOK);
    BufferGfx_getDimensions(b, &dim);
    EXPECT_TRUE(same(dim, {0, 0, 720, 480, 720}));

    struct {
        BufferGfx_Dimensions window;
        const char *why;
    } refused[] = {
        {{-8, 0, 704, 480, 720}, "negative x"},
        {{0, -1, 704, 480, 720}, "negative y"},
        {{0, 0, 0, 480, 720}, "no width"},
        {{0, 0, 704, 0, 720}, "no height"},
        {{0, 0, 704, 480, 0}, "no line length"},
        {{24, 0, 704, 480, 720}, "right edge beyond the line"},
        {{0, 0, 721, 480, 720}, "wider than the line"},
        {{0, 1, 720, 1200, 720}, "last line beyond the buffer"},
    };
    // Set again after the reset, so a refused call that restored the creation window would be
    // caught.
    ASSERT_EQ(BufferGfx_setDimensions(b, &centred), Dmai_EOK);
    // 24 + 704 = 728 passes the 720-byte line; 864000 / 720 = 1200 lines fit, so starting at y 1
    // with 1200 lines needs 1201.
    for (const auto &r : refused) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(BufferGfx_setDimensions(b, &r.window), Dmai_EINVAL);
        BufferGfx_getDimensions(b, &dim);
        EXPECT_TRUE(same(dim, centred)) << "window changed by a refused call";
    }
    // The whole buffer, to its last byte, is a valid window.
    const BufferGfx_Dimensions whole{0, 0, 720, 1200, 720};
    // 1200 lines × 720 bytes = 864000, exactly the buffer size.
    EXPECT_EQ(BufferGfx_setDimensions(b, &whole), Dmai_EOK);
    Buffer_delete(b);
}

// ---- Buffer tables -------------------------------------------------------

TEST(DmaiBufTab, OwnsDistinctContiguousBuffersWithTheirIndex)
{
    BufferGfx_Attrs gfx = capture_attrs();
    // Four graphics buffers of 864000 bytes each, with ids 0 to 3, each pointing back at the
    // table.
    BufTab_Handle t = BufTab_create(4, 864000, BufferGfx_getBufferAttrs(&gfx));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(BufTab_getNumBufs(t), 4);
    std::set<int8_t *> ptrs;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        Buffer_Handle b = BufTab_getBuf(t, i);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(Buffer_getId(b), i);
        EXPECT_EQ(Buffer_getBufTab(b), t);
        EXPECT_EQ(Buffer_getSize(b), 864000);
        EXPECT_EQ(Buffer_getType(b), Buffer_Type_GRAPHICS);
        EXPECT_EQ(BufferGfx_getColorSpace(b), ColorSpace_YUV422PSEMI);
        EXPECT_TRUE(contiguous(b));
        ptrs.insert(Buffer_getUserPtr(b));
    }
    // Four distinct pointers, so no two members share memory.
    EXPECT_EQ(ptrs.size(), 4u);

    // A member belongs to the table: deleting it alone is refused and it stays usable.
    Buffer_Handle first = BufTab_getBuf(t, 0);
    EXPECT_EQ(Buffer_delete(first), Dmai_EINVAL);
    EXPECT_TRUE(contiguous(first));

    // Deleting the table frees the memory of every member, and a null table is accepted.
    EXPECT_EQ(BufTab_delete(t), Dmai_EOK);
    for (int8_t *p : ptrs)
        EXPECT_EQ(Memory_getBufferPhysicalAddress(p, 1, nullptr), 0u) << "table kept memory";
    EXPECT_EQ(BufTab_delete(nullptr), Dmai_EOK);
}

TEST(DmaiBufTab, FailedCreationLeavesNothing)
{
    // A count of 0, a size of 0 or an alignment of 3 each make table creation return null.
    EXPECT_EQ(BufTab_create(0, 1024, &Buffer_Attrs_DEFAULT), nullptr);
    EXPECT_EQ(BufTab_create(2, 0, &Buffer_Attrs_DEFAULT), nullptr);
    Buffer_Attrs badAlign = Buffer_Attrs_DEFAULT;
    badAlign.memParams.align = 3;
    EXPECT_EQ(BufTab_create(3, 1024, &badAlign), nullptr);
}

TEST(DmaiBufTab, OutOfRangeIndexIsAProgrammingError)
{
    // With two buffers, the valid indices are 0 and 1.
    BufTab_Handle t = BufTab_create(2, 64, &Buffer_Attrs_DEFAULT);
    ASSERT_NE(t, nullptr);
    // Each death test runs the call in a child process, which must die with a message containing
    // "index".
    EXPECT_DEATH(BufTab_getBuf(t, 2), "index");
    EXPECT_DEATH(BufTab_getBuf(t, -1), "index");
    BufTab_delete(t);
}

}  // namespace
