// The simulated DSP server of engine "encode1080p".
//
// The codec framework (platform/ce) is its only user: it starts and stops the
// server, creates the algorithms by name and calls them synchronously in the
// calling thread with records whose sizes and buffers it has checked and
// whose physical addresses it has mapped. The server keeps a trace buffer of
// its own lines, which the framework copies out (Engine_fwriteTrace).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ce/audenc1.h"
#include "platform/ce/videnc1.h"

namespace simdsp {

// The DSP's view of the memory map: physical range to process address (null
// when the range is not inside one contiguous block), and the bytes from an
// address up to the end of its block (0 when in no block).
struct MemoryMap {
    void *(*toVirtual)(uint32_t phys, int size);
    size_t (*bytesToBlockEnd)(const void *addr);
};

// Starts the server image (name kept for its trace); stops it.
void server_start(const char *image, const MemoryMap &map);
void server_stop();
bool server_running();

// A stretch of the calling thread's heap set aside for one algorithm's set-up.
// A DSP's memory is its own: what an algorithm frees stays in place for the
// next one to take. The simulated DSP shares the process's allocator
// (glibc's), which serves each thread from a heap of its own, takes a block
// from the free memory that fits it best before it grows the heap, and gives
// free memory at a heap's top back to the kernel. While a stretch is set
// aside, the blocks that the thread takes and frees come from it and go back
// to it with their pages, and blocks taken the same way again come from the
// same places. Until release() the process's memory is faulted in page by
// page, not in transparent huge pages: a huge page would make a whole 2 MiB
// resident where an encoder uses a part (its bitstream buffers).
//
// After release() the stretch's free memory stays set aside, untouched, until
// give_back(). With plenty of free memory at hand, glibc never merges the
// small blocks that it keeps apart for reuse (its fast bins): an encoder that
// takes and frees a few small aligned blocks each picture (libavcodec's, 448
// bytes) took each picture's from fresh free memory, and its resident memory
// grew by 14 kB a second through the stretch's free pages for minutes on end.
// Set aside, those pages are out of its reach: the thread's heap keeps as
// little free memory as it would without a stretch.
class HeapReserve {
public:
    HeapReserve() = default;
    HeapReserve(const HeapReserve &) = delete;
    HeapReserve &operator=(const HeapReserve &) = delete;
    ~HeapReserve() { give_back(); }

    // Sets aside at least `bytes` in one piece; false (nothing set aside)
    // where the heap does not give it so or the allocator is not glibc's.
    bool reserve(size_t bytes);
    bool held() const { return to_ != 0; }
    // Where the stretch's free memory above the blocks taken so far begins
    // (0 when nothing is set aside).
    uintptr_t free_from();
    // Faults in the pages of [from, to) inside the stretch, contents untouched.
    void make_present(uintptr_t from, uintptr_t to);
    // Faults in the stretch's free blocks below `below` that hold `least`
    // bytes, and leaves them free.
    void make_free_present(uintptr_t below, size_t least);
    // Gives the stretch back: blocks taken from it stay where they are, free
    // pages go back to the kernel, and the free memory is set aside again,
    // untouched (the class comment).
    void release();
    // Gives back what release() set aside, and the stretch if still held.
    void give_back();

private:
    std::vector<void *> kept_;     // blocks held: the stretch's upper bound, and free ones met before it
    std::vector<void *> spacers_;  // blocks held below the stretch, up to its 2 MiB boundary
    std::vector<void *> idle_;     // the stretch's free memory after release()
    uintptr_t from_ = 0, to_ = 0;
    int hugePagesWereOff_ = -1;  // the process's setting before reserve(); -1: left alone
};

// Marks the server stopped without a trace line; safe in a signal handler.
void server_release();

// Appends one line to the server's trace buffer (bounded: the oldest lines go
// first when it is full).
void server_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Takes every line out of the trace buffer.
std::string server_take_trace();

// Video encoder algorithm (IVIDENC1).
class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    virtual XDAS_Int32 control(XDAS_Int32 id, const VIDENC1_DynamicParams *dynParams, VIDENC1_Status *status) = 0;
    virtual XDAS_Int32 process(const IVIDEO1_BufDescIn *inBufs, XDM_BufDesc *outBufs, const VIDENC1_InArgs *inArgs,
                               VIDENC1_OutArgs *outArgs) = 0;
};

// Audio encoder algorithm (IAUDENC1).
class AudioEncoder {
public:
    virtual ~AudioEncoder() = default;
    virtual XDAS_Int32 control(XDAS_Int32 id, const AUDENC1_DynamicParams *dynParams, AUDENC1_Status *status) = 0;
    virtual XDAS_Int32 process(const XDM1_BufDesc *inBufs, XDM1_BufDesc *outBufs, const AUDENC1_InArgs *inArgs,
                               AUDENC1_OutArgs *outArgs) = 0;
};

// Remote-call algorithm: the DSP-side skeleton of a VISA message.
class RemoteAlgorithm {
public:
    virtual ~RemoteAlgorithm() = default;
    // Handles the message in place (bytes after the framework's 40-byte header)
    // and returns the status word, which the framework also stores in word 11.
    virtual int32_t call(uint8_t *msg, int msgSize) = 0;
};

// Algorithm factories of the server image; null when the name is not one of
// its algorithms of that class or the parameters are refused (the reason is
// in the server's trace).
std::unique_ptr<VideoEncoder> create_video_encoder(const char *name, const VIDENC1_Params *params);
std::unique_ptr<AudioEncoder> create_audio_encoder(const char *name, const AUDENC1_Params *params);
std::unique_ptr<RemoteAlgorithm> create_remote(const char *name, const void *params, int msgSize);

// The individual algorithms.
std::unique_ptr<VideoEncoder> h264enc_create(const VIDENC1_Params *params);
std::unique_ptr<AudioEncoder> mp12enc_create(const AUDENC1_Params *params);
std::unique_ptr<RemoteAlgorithm> bob_create(const void *params, int msgSize);

// Whether h264enc_1080p warms up x264's picture stores when its parameters are
// applied (on from the start; its trace says "warmed up" each time). Tests
// turn it off to compare the stream with that of an encoder without the
// warm-up.
void h264enc_warm_up(bool on);

// The memory map given at server start (for the remote skeletons).
const MemoryMap &server_memory_map();

}  // namespace simdsp
