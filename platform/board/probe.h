// Measuring points of the simulated board, for benchmarks of the whole system.
//
// Off until probe_start: then the capture device notes every picture it hands
// out (the return of VIDIOC_DQBUF), the streaming driver every record it is
// given, the audio FIFO its reader's polls and its losses, and both, with the audio FIFO, add up the CPU time their own
// simulation work takes (drawing pictures, making audio entries, sending
// datagrams), which on the target is done by hardware and the kernel. The
// system itself never uses this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace board {

// A picture handed out by the capture device.
struct ProbePicture {
    uint64_t number;    // picture number of the signal (counted from clock_start)
    uint64_t stamp;     // its 27 MHz stamp
    int64_t steady_ns;  // steady clock at the return of VIDIOC_DQBUF
};

// A record given to the streaming driver.
struct ProbeRecord {
    uint8_t kind;       // header byte 0
    uint8_t sequence;   // header byte 1
    uint64_t pts;       // header bytes 2-9
    int64_t steady_ns;  // steady clock when the driver took it
};

// Starts noting, with room for `capacity` pictures and `capacity` * 16
// records (later events are counted but not kept). Forgets earlier notes.
void probe_start(size_t capacity);

// Pictures handed out and records taken since probe_start (kept or not).
uint64_t probe_picture_count();
uint64_t probe_record_count();

// Copies of the notes kept so far.
std::vector<ProbePicture> probe_pictures();
std::vector<ProbeRecord> probe_records();

// CPU time (nanoseconds, thread CPU clocks) of the board's simulation work
// since probe_start.
int64_t probe_device_cpu_ns();

// The audio FIFO as its reader used it since probe_start.
struct ProbeFifo {
    uint64_t polls = 0;          // reads of the FIFO level
    int64_t longest_gap_ns = 0;  // longest wall time between two of them
    unsigned highest_level = 0;  // most entries found waiting
    uint64_t lost_entries = 0;   // entries that arrived at a full FIFO
};
ProbeFifo probe_fifo();
// Starts the FIFO's figures afresh (for a window of a run).
void probe_fifo_restart();

// Device side. Cheap no-ops while the probe is off.
bool probe_on();
void probe_note_picture(uint64_t number, uint64_t stamp);
void probe_note_record(const uint8_t *record, size_t length);
void probe_note_fifo_poll(unsigned level);  // lock-free: the reader runs at the top priority
void probe_note_fifo_lost(uint64_t entries);

// Adds the calling thread's CPU time from its construction to its end to the
// device CPU time (nothing while the probe is off).
class ProbeCpuSpan {
public:
    ProbeCpuSpan();
    ~ProbeCpuSpan();
    ProbeCpuSpan(const ProbeCpuSpan &) = delete;
    ProbeCpuSpan &operator=(const ProbeCpuSpan &) = delete;

private:
    int64_t start_ns_;  // -1: not measuring
};

}  // namespace board
