// Records shared by the XDM codec classes (video and audio encoders).
//
// These records cross to the DSP, so their layouts are fixed: 32-bit fields,
// and buffer addresses of 32 bits, as on the board. Buffers given to the DSP
// are contiguous memory, which always lies below 4 GiB (platform/ce/memory.h),
// so a 32-bit address field holds them. Records that begin with a size member
// are refused when that member does not give one of the sizes the receiver
// knows (the base record, or the algorithm's extended record).
#pragma once

#include <cassert>
#include <cstdint>

using XDAS_Int8 = int8_t;
using XDAS_UInt8 = uint8_t;
using XDAS_Int16 = int16_t;
using XDAS_UInt16 = uint16_t;
using XDAS_Int32 = int32_t;
using XDAS_UInt32 = uint32_t;
using XDAS_Bool = int32_t;

// A buffer address as a record carries it: 32 bits. It converts from any
// pointer below 4 GiB (asserted) and back to XDAS_Int8 *.
class XDM_BufAddr {
public:
    XDM_BufAddr() = default;
    XDM_BufAddr(const volatile void *p) : addr_(narrow(p)) {}
    operator XDAS_Int8 *() const { return reinterpret_cast<XDAS_Int8 *>(static_cast<uintptr_t>(addr_)); }
    XDAS_UInt32 value() const { return addr_; }

private:
    static XDAS_UInt32 narrow(const volatile void *p)
    {
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        assert(a <= UINT32_MAX && "a DSP buffer address lies below 4 GiB (contiguous memory)");
        return static_cast<XDAS_UInt32>(a);
    }
    XDAS_UInt32 addr_;
};
static_assert(sizeof(XDM_BufAddr) == 4);

inline constexpr int XDM_MAX_IO_BUFFERS = 16;

// Control commands of the codec classes.
enum XDM_CmdId : XDAS_Int32 {
    XDM_SETPARAMS = 1,   // apply the dynamic parameters
    XDM_GETBUFINFO = 5,  // report the minimum buffer counts and sizes
};

// Results of the class operations.
enum : XDAS_Int32 {
    XDM_EOK = 0,
    XDM_EFAIL = -1,      // refused or failed; extendedError tells why
    XDM_ERUNTIME = -2,   // the call did not reach the DSP
};

// Bits of extendedError.
enum : XDAS_UInt32 {
    XDM_INSUFFICIENTDATA = 1u << 11,  // an input or output buffer is too small
    XDM_CORRUPTEDDATA = 1u << 12,     // the algorithm failed on the data
    XDM_UNSUPPORTEDINPUT = 1u << 13,  // a buffer the DSP cannot reach, a bad count
    XDM_UNSUPPORTEDPARAM = 1u << 14,  // a parameter or record size the algorithm refuses
    XDM_FATALERROR = 1u << 15,        // the instance cannot go on with these inputs
};

// One buffer: its address, size in bytes and access mask.
struct XDM1_SingleBufDesc {
    XDM_BufAddr buf;
    XDAS_Int32 bufSize;
    XDAS_Int32 accessMask;
};
static_assert(sizeof(XDM1_SingleBufDesc) == 12);

// A list of buffers (audio classes).
struct XDM1_BufDesc {
    XDAS_Int32 numBufs;
    XDM1_SingleBufDesc descs[XDM_MAX_IO_BUFFERS];
};
static_assert(sizeof(XDM1_BufDesc) == 196);

// A list of buffers by address and size arrays (video encoder output). It
// never crosses as a record: the framework reads the arrays in place.
struct XDM_BufDesc {
    XDAS_Int8 **bufs;
    XDAS_Int32 numBufs;
    XDAS_Int32 *bufSizes;
};

// Buffer needs of an instance, from XDM_GETBUFINFO.
struct XDM_AlgBufInfo {
    XDAS_Int32 minNumInBufs;
    XDAS_Int32 minNumOutBufs;
    XDAS_Int32 minInBufSize[XDM_MAX_IO_BUFFERS];
    XDAS_Int32 minOutBufSize[XDM_MAX_IO_BUFFERS];
};
static_assert(sizeof(XDM_AlgBufInfo) == 136);

// Content types and chroma formats of pictures.
enum : XDAS_Int32 {
    IVIDEO_PROGRESSIVE = 0,
    IVIDEO_INTERLACED = 1,
};
enum : XDAS_Int32 {
    XDM_CHROMA_NA = -1,
    XDM_YUV_420P = 1,
    XDM_YUV_422SP = 2,     // 4:2:2 semi-planar: the capture format
    XDM_YUV_422ILE = 4,    // 4:2:2 interleaved (UYVY)
    XDM_YUV_420SP = 9,     // 4:2:0 semi-planar
};
enum : XDAS_Int32 {
    XDM_BYTE = 1,
    XDM_LE_16 = 2,
    XDM_LE_32 = 3,
};

// Picture buffers into the video encoder: luma (buffer 0) and chroma (buffer 1)
// of a semi-planar picture, or one buffer of an interleaved picture.
struct IVIDEO1_BufDescIn {
    XDAS_Int32 numBufs;
    XDAS_Int32 frameWidth;
    XDAS_Int32 frameHeight;
    XDAS_Int32 framePitch;
    XDM1_SingleBufDesc bufDesc[3];
};
static_assert(sizeof(IVIDEO1_BufDescIn) == 52);

// A picture that an encoder reports (its reconstruction buffers).
struct IVIDEO1_BufDesc {
    XDAS_Int32 numBufs;
    XDAS_Int32 frameWidth;
    XDAS_Int32 frameHeight;
    XDAS_Int32 framePitch;
    XDM1_SingleBufDesc bufDesc[3];
    XDAS_Int32 extendedError;
    XDAS_Int32 frameType;
    XDAS_Int32 topFieldFirstFlag;
    XDAS_Int32 repeatFirstFieldFlag;
    XDAS_Int32 frameStatus;
    XDAS_Int32 repeatFrame;
    XDAS_Int32 contentType;
    XDAS_Int32 chromaFormat;
};
static_assert(sizeof(IVIDEO1_BufDesc) == 84);

// Picture types of encodedFrameType / frameType.
enum : XDAS_Int32 {
    IVIDEO_NA_FRAME = -1,
    IVIDEO_I_FRAME = 0,
    IVIDEO_P_FRAME = 1,
    IVIDEO_B_FRAME = 2,
    IVIDEO_IDR_FRAME = 3,
};

// Algorithm instance interface. A remote algorithm's function table begins
// with it: the table's own address as its id, then eight entries that a
// remote algorithm leaves null.
struct IALG_Fxns {
    void *implementationId;
    void (*instanceFxns[8])(void);
};
using IALG_Handle = void *;
