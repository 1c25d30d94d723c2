// Power-up hooks of the board's models (see power_up in settings.h). Board-internal.
#pragma once

namespace board {

void reset_clock();
void reset_fpga();
void reset_audio_capture();
void reset_video_device();
void reset_kudp();
// Stops the streaming driver's PCR timer, the one device thread that runs on its
// own while a file is open: it reads the settings and the clock.
void stop_kudp_timer();
void reset_dsp_fault();
void reset_request_log();

}  // namespace board
