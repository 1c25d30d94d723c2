#include "platform/board/audio_capture.h"

#include <deque>
#include <mutex>

#include "platform/board/clock.h"
#include "platform/board/pattern.h"
#include "platform/board/pi_mutex.h"
#include "platform/board/power.h"
#include "platform/board/probe.h"
#include "platform/board/settings.h"
#include "platform/board/video_signal.h"

namespace board {
namespace {

constexpr uint64_t pcr_modulus = 300ull << 33;

class AudioCapture {
public:
    AudioCapture() { power_up(); }

    void power_up()
    {
        running_ = true;
        start_ = settings().clock_start;
        produced_ = 0;
        fifo_.clear();
    }

    unsigned level()
    {
        advance();
        if (fifo_.empty() && running_ && clock_stepped()) {
            // The reader waits for entries: a stepped clock moves on toward the
            // end of the packet under way.
            clock_step_toward(packet_end(produced_ / audio_packet_entries));
            advance();
        }
        probe_note_fifo_poll(unsigned(fifo_.size()));
        return unsigned(fifo_.size());
    }

    void read(uint16_t *words, size_t count)
    {
        advance();
        for (size_t i = 0; i < count; i += 2) {
            uint32_t e = 0;
            if (!fifo_.empty()) {
                e = fifo_.front();
                fifo_.pop_front();
            }
            words[i] = uint16_t(e >> 16);
            if (i + 1 < count)
                words[i + 1] = uint16_t(e);
        }
    }

    void control(uint32_t value)
    {
        advance();
        bool run = value & 1;
        if (!run) {
            fifo_.clear();
        } else if (!running_) {
            start_ = clock_now();
            produced_ = 0;
        }
        running_ = run;
    }

    PiMutex lock;  // the reader (top real-time priority) and the control writer share it

private:
    // Entries of the capture's stream that exist by board time `t`: whole
    // packets, and of the packet under way its stamp entries and the sample
    // frames captured so far.
    uint64_t entries_by(uint64_t t) const
    {
        if (t <= start_)
            return 0;
        uint64_t frames = (t - start_) * 2 / audio_frame_ticks_x2;
        uint64_t packets = frames / audio_packet_frames;
        uint64_t rest = frames % audio_packet_frames;
        uint64_t n = packets * audio_packet_entries + (rest ? 2 + rest : 0);
        uint64_t stall = settings().audio_stall_from;
        if (stall != never && n > stall * audio_packet_entries)
            n = stall * audio_packet_entries;
        return n;
    }

    // The board tick by which packet p has all its sample frames.
    uint64_t packet_end(uint64_t p) const
    {
        return start_ + ((p + 1) * audio_packet_frames * audio_frame_ticks_x2 + 1) / 2;
    }

    // Entry e of the stream: word 0 in the high half.
    uint32_t entry(uint64_t e) const
    {
        uint64_t packet = e / audio_packet_entries;
        unsigned pos = unsigned(e % audio_packet_entries);
        uint64_t first_frame = packet * audio_packet_frames;
        if (pos < 2) {
            uint64_t stamp = audio_stamp(start_ + first_frame * audio_frame_ticks_x2 / 2);
            uint64_t base = stamp / 300;
            uint32_t ext = uint32_t(stamp % 300);
            if (pos == 0)
                return 0xA5A5u << 16 | ext;
            return uint32_t(base >> 16 & 0xFFFF) << 16 | uint32_t(base & 0xFFFF);
        }
        uint64_t frame = first_frame + (pos - 2);
        const Settings &s = settings();
        if (s.pattern == Pattern::flash) {
            uint16_t v = uint16_t(flash_sound(start_ + frame * audio_frame_ticks_x2 / 2));
            return uint32_t(v) << 16 | v;
        }
        return uint32_t(uint16_t(tone_sample(s.tone_left, frame))) << 16 |
               uint16_t(tone_sample(s.tone_right, frame));
    }

    void advance()
    {
        if (!running_)
            return;
        ProbeCpuSpan span;  // the FPGA's work, not the reader's
        uint64_t total = entries_by(clock_now());
        const Settings &s = settings();
        for (; produced_ < total; ++produced_) {
            if (fifo_.size() >= audio_fifo_entries) {
                probe_note_fifo_lost(total - produced_);
                produced_ = total;  // the rest arrives at a full FIFO and is lost
                break;
            }
            if (s.audio_overflow_at != never && produced_ >= s.audio_overflow_at &&
                produced_ - s.audio_overflow_at < s.audio_overflow_entries)
                continue;  // lost as at a full FIFO (the overflow fault)
            fifo_.push_back(entry(produced_));
        }
    }

    bool running_ = true;
    uint64_t start_ = 0;     // board tick of the first packet's first sample frame
    uint64_t produced_ = 0;  // entries of the stream that have arrived
    std::deque<uint32_t> fifo_;
};

AudioCapture &capture()
{
    static AudioCapture *c = new AudioCapture;  // never destroyed: the reader may poll while the process exits
    return *c;
}

}  // namespace

int16_t flash_sound(uint64_t tick)
{
    uint64_t onset = last_flash_start(tick);
    return onset == never ? 0 : flash_burst_sample(tick - onset);
}

uint64_t audio_stamp(uint64_t tick)
{
    uint64_t c = tick % pcr_modulus;
    while (((c / 300) >> 32 & 1) != (c % 300 & 1))
        c = (c + 1) % pcr_modulus;
    return c;
}

unsigned audio_fifo_level()
{
    std::lock_guard<PiMutex> g(capture().lock);
    return capture().level();
}

void audio_fifo_read(uint16_t *words, size_t count)
{
    std::lock_guard<PiMutex> g(capture().lock);
    capture().read(words, count);
}

void audio_capture_control(uint32_t value)
{
    std::lock_guard<PiMutex> g(capture().lock);
    capture().control(value);
}

void reset_audio_capture()
{
    std::lock_guard<PiMutex> g(capture().lock);
    capture().power_up();
}

}  // namespace board
