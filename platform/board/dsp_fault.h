// The simulated DSP's fault on request: board.conf names one call of the codec
// framework (dsp_fail), the call number from which it fails (dsp_fail_from,
// counted from 0 since power-up) and how many calls fail (dsp_fail_count, or
// every one from then on). The codec framework stand-in asks before each call
// of a name in the list below and then fails it as the real framework reports
// a failure of that call.
//
// Or the DSP server itself goes (dsp_fail = server), as after a crash: asked
// at every process call of the two encoders (video and audio), counted
// together; from call dsp_fail_from on the server is gone, and every framework
// call fails as it does with no server.
#pragma once

#include <string>

namespace board {

// The calls that can be made to fail, and the server.
inline constexpr const char *dsp_calls[] = {
    "Engine_open",   "VIDENC1_create", "VIDENC1_control", "VIDENC1_process", "AUDENC1_create",
    "AUDENC1_control", "AUDENC1_process", "VISA_create",  "VISA_call", "server",
};

// True when `name` is one of dsp_calls.
bool dsp_call_known(const std::string &name);

// Counts one call of `call` and tells whether the board makes it fail.
bool dsp_call_fails(const char *call);

}  // namespace board
