// Power-up hooks of the board's models (see power_up in settings.h). Board-internal.
#pragma once

namespace board {

void reset_clock();
void reset_fpga();
void reset_audio_capture();
void reset_video_device();
void reset_kudp();
void reset_dsp_fault();
void reset_request_log();

}  // namespace board
