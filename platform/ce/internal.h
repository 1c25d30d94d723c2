// Inside the codec framework: engine state shared by the class layers.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/ce/engine.h"
#include "platform/ce/trace.h"
#include "platform/ce/xdm.h"

struct Engine_Obj {
    Engine_Error lastError = Engine_EOK;
};

namespace ce {

// Classes of the engine's algorithm table.
enum class AlgClass { video1, audio1, remote };

struct AlgEntry {
    const char *name;
    AlgClass cls;
    const char *iface;
    IALG_Fxns *stubs;  // remote algorithms only
};

// The table entry of `name`, or null.
const AlgEntry *find_alg(const char *name);

// Whether the DSP server runs (attached and not released).
bool server_attached();

// At a process call of an encoder: takes the server down, as a crash does,
// when the board says so (dsp_fail = server). Call it before server_attached.
void count_process_call();

// Records `e` as the handle's last error (null handle: nothing).
void set_error(Engine_Handle engine, Engine_Error e);

// The framework's own trace lines (enabled by CE_DEBUG).
extern trace_mask ce_trace_mask;

// Accounts the DSP time of one call: its wall time for Engine_getCpuLoad and
// the calling thread's CPU time for Engine_simDspCpuTime.
class BusyTimer {
public:
    BusyTimer();
    ~BusyTimer();
    BusyTimer(const BusyTimer &) = delete;
    BusyTimer &operator=(const BusyTimer &) = delete;

private:
    std::chrono::steady_clock::time_point start_;
    int64_t cpuStart_;
};

// CPU time (ns) of the calling threads inside DSP process calls since start.
int64_t dsp_cpu_ns();

// The DSP's view of a buffer: its process address through its physical
// address, or null when [addr, addr + size) is not inside one contiguous block.
void *dsp_view(const void *addr, XDAS_Int32 size);

}  // namespace ce
