// Codec engines of the codec framework.
//
// The one engine of the system is "encode1080p": its server image
// "./encode1080pCombo.x64P" holds the algorithms "h264enc_1080p" (video
// encoder class), "bob" (remote-call extension "ti.sdo.extensions.bob.IBOB"),
// "mp12_enc" and "aacheenc" (audio encoder class). Every user opens the engine
// with a handle of its own; the first open starts the DSP server and the last
// close stops it.
#pragma once

#include <cstdint>
#include <cstdio>

// Initialises the framework's run time; once, before every other call of the
// framework or of the media-interface library. Further calls do nothing.
void CERuntime_init();

struct Engine_Obj;
using Engine_Handle = Engine_Obj *;

// Error codes of the engine (Engine_open's `ec`, Engine_getLastError).
enum Engine_Error : int {
    Engine_EOK = 0,
    Engine_EEXIST = 1,        // no engine of that name
    Engine_ENOMEM = 2,        // out of memory
    Engine_EDSPLOAD = 3,      // the DSP server did not start
    Engine_ENOTFOUND = 4,     // no algorithm of that name (or of that interface)
    Engine_ECODECCREATE = 5,  // the algorithm refused its creation parameters
    Engine_EINVAL = 6,        // invalid argument
    Engine_ENOSERVER = 7,     // the DSP server is not running
};

// Open attributes; nothing in them is used, null is the usual argument.
struct Engine_Attrs {
    const char *procId;
};

// Opens the engine `name`: a new handle, or null with `*ec` (when given) set.
Engine_Handle Engine_open(const char *name, const Engine_Attrs *attrs, Engine_Error *ec);

// Closes a handle (null is ignored). The last close stops the DSP server.
void Engine_close(Engine_Handle engine);

// Error of the handle's most recent failed operation (Engine_EOK if none).
Engine_Error Engine_getLastError(Engine_Handle engine);

// DSP load in percent: the share of wall time that the DSP spent in process
// calls since the previous query (since the server started for the first
// one); negative when no server runs or the handle is null.
int Engine_getCpuLoad(Engine_Handle engine);

// Simulated board only (the target's DSP is a processor of its own): the CPU
// time in nanoseconds that the process's threads have spent inside DSP process
// calls (video, audio, remote) since the program started. A benchmark takes
// it out of the process's CPU time to leave the control processor's own work.
int64_t Engine_simDspCpuTime();

// Writes the DSP server's trace lines collected since the previous copy to
// `out`, each line prefixed with `prefix` (may be null); the lines are taken
// out of the server's trace buffer. Number of bytes written, or -1.
int Engine_fwriteTrace(Engine_Handle engine, const char *prefix, FILE *out);
