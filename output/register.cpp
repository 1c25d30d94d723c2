// av_register_all: the library's log threshold and the system's own output
// format and protocol in the libavformat 51 registries.
#include "avformat/avformat.h"
#include "output/mpegts.h"
#include "output/udp.h"

void av_register_all(void)
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    // Only levels 0 and 1 are printed: the system's own messages use level 0.
    av_log_set_level(1);
    av_register_output_format(&mpegts_muxer);
    register_protocol(&udp_protocol);
}
