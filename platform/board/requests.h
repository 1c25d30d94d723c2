// The requests the board's devices receive, in the order they arrive: every
// FPGA register request (its ioctl and the record's ctrl, word_cnt and value
// words) and every control request of the streaming driver (its ioctl and
// argument), the 27 MHz clock halves among them. Tests judge from it what the
// system actually sent. The log keeps the most recent request_log_capacity
// requests; power-up empties it. The system itself never uses this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace board {

enum class RequestDevice { fpga, kudp };

struct DeviceRequest {
    RequestDevice device;
    unsigned long request;  // the ioctl request
    uint32_t ctrl;          // FPGA: the record's ctrl word; kudp: 0
    uint32_t word_cnt;      // FPGA: the record's word_cnt; kudp: 0
    uint32_t value;         // FPGA: the record's value word; kudp: the argument (low 32 bits)

    bool operator==(const DeviceRequest &) const = default;
};

constexpr size_t request_log_capacity = 4096;

// A copy of the log, oldest first.
std::vector<DeviceRequest> request_log();
// Empties the log.
void request_log_clear();

// Device side: notes one request as received.
void request_log_note(const DeviceRequest &r);

}  // namespace board
