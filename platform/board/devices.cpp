// The simulated devices of the board and the paths they answer to.
#include <cstring>

#include "platform/board/device.h"

namespace board {

DeviceOpener find_device(const char *path)
{
    static const struct {
        const char *path;
        DeviceOpener open;
    } devices[] = {
        {"/dev/fpga-reg", open_fpga},
        {"/dev/video0", open_video},
        {"/dev/kudp", open_kudp},
    };
    for (const auto &d : devices)
        if (std::strcmp(path, d.path) == 0)
            return d.open;
    return nullptr;
}

}  // namespace board
