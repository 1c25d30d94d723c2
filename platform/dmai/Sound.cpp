/*
 * Opens the OSS capture device read-only and sets its sample format, channel count and rate,
 * requiring each to be accepted unchanged. It then picks the recording source on the mixer, which
 * is opened and closed just for that. The object owns only the capture descriptor. Reads loop
 * until the whole buffer is filled, retrying on interrupted calls.
 */
#include "platform/dmai/Sound.h"

#include <fcntl.h>
#include <linux/soundcard.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/board/dev.h"
#include "platform/dmai/dmai_trace.h"

namespace {

constexpr const char *kSoundDevice = "/dev/dsp";
constexpr const char *kMixerDevice = "/dev/mixer";

// One OSS setting that the device must accept exactly as asked.
bool set_exactly(int fd, unsigned long request, int value, const char *what)
{
    // The OSS request writes back the value the driver settled on, so arg is both the request and
    // the answer.
    int arg = value;
    if (dev::ioctl(fd, request, &arg) < 0) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Sound] Failed to set %s %d on %s (%s)\n", what,
                    value, kSoundDevice, std::strerror(errno));
        return false;
    }
    // A driver that rounds the request counts as a refusal: asking 44100 Hz and getting back 48000
    // fails the create.
    if (arg != value) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Sound] %s refused %s %d (offers %d)\n",
                    kSoundDevice, what, value, arg);
        return false;
    }
    return true;
}

bool select_input(Sound_Input input)
{
    // Any value other than the microphone selects line input; Sound_create has already limited it
    // to those two.
    int mask = input == Sound_Input_MIC ? SOUND_MASK_MIC : SOUND_MASK_LINE;
    int fd = dev::open(kMixerDevice, O_RDWR);
    if (fd < 0) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Sound] Failed to open %s (%s)\n", kMixerDevice,
                    std::strerror(errno));
        return false;
    }
    int rc = dev::ioctl(fd, SOUND_MIXER_WRITE_RECSRC, &mask);
    // Saved before close, which may overwrite errno.
    int err = errno;
    dev::close(fd);
    if (rc < 0) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Sound] Failed to select the recording input (%s)\n",
                    std::strerror(err));
        return false;
    }
    return true;
}

}  // namespace

struct Sound_Object {
    int fd = -1;
};

const Sound_Attrs Sound_Attrs_DEFAULT = {2, 44100, Sound_Input_LINE};

Sound_Handle Sound_create(const Sound_Attrs *attrs)
{
    assert(attrs != nullptr);
    // Only mono or stereo, a positive rate and one of the two inputs get as far as opening the
    // device.
    if (attrs->channels < 1 || attrs->channels > 2 || attrs->sampleRate <= 0 ||
        (attrs->soundInput != Sound_Input_MIC && attrs->soundInput != Sound_Input_LINE)) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Sound] Unsupported sound attributes\n");
        return nullptr;
    }
    int fd = dev::open(kSoundDevice, O_RDONLY);
    if (fd < 0) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Sound] Failed to open the sound device %s (%s)\n",
                    kSoundDevice, std::strerror(errno));
        return nullptr;
    }
    // The checks short-circuit: the first refusal skips the rest and closes the descriptor. The
    // mixer is touched only after all three settings were accepted.
    if (!set_exactly(fd, SNDCTL_DSP_SETFMT, AFMT_S16_LE, "sample format") ||
        !set_exactly(fd, SNDCTL_DSP_CHANNELS, attrs->channels, "channel count") ||
        !set_exactly(fd, SNDCTL_DSP_SPEED, attrs->sampleRate, "sample rate") ||
        !select_input(attrs->soundInput)) {
        dev::close(fd);
        return nullptr;
    }
    Sound_Object *s = new (std::nothrow) Sound_Object;
    if (s == nullptr) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Sound] Failed to allocate space for Sound Object\n");
        dev::close(fd);
        return nullptr;
    }
    s->fd = fd;
    return s;
}

int Sound_delete(Sound_Handle hSound)
{
    if (hSound == nullptr)
        return Dmai_EOK;
    dev::close(hSound->fd);
    delete hSound;
    return Dmai_EOK;
}

int Sound_read(Sound_Handle hSound, Buffer_Handle hBuf)
{
    assert(hSound != nullptr && hBuf != nullptr);
    int8_t *data = Buffer_getUserPtr(hBuf);
    const int32_t size = Buffer_getSize(hBuf);
    assert(data != nullptr);
    int32_t got = 0;
    // Reads until the buffer's whole size is filled. For a 4096-byte buffer, reads of 1024 and
    // then 3072 bytes end the loop with got at 4096.
    while (got < size) {
        ssize_t n = dev::read(hSound->fd, data + got, static_cast<size_t>(size - got));
        // An interrupted read is retried without losing the bytes already gathered.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes means the device ended. On this path the buffer's byte count is not updated,
        // even after a partial fill.
        if (n <= 0) {
            trace_print(&dmai_trace_mask, TRACE_ERROR, "[Sound] Failed to read from %s (%s)\n",
                        kSoundDevice, n < 0 ? std::strerror(errno) : "end of data");
            return Dmai_EIO;
        }
        got += static_cast<int32_t>(n);
    }
    Buffer_setNumBytesUsed(hBuf, got);
    return Dmai_EOK;
}
