// Console commands: each read of the console pipe (at most 128 bytes, any
// bytes, zeros included) is one command text for console_command.
//
// Input: the bytes of one read (cut to 128). The debug level and the quit flag
// are reset before each input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/console.h"
#include "core/shared_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t len = size < CONSOLE_CMD_MAX ? size : CONSOLE_CMD_MAX;
    char text[CONSOLE_CMD_MAX + 1];
    memcpy(text, data, len);
    text[len] = '\0';

    global_debug = 0;
    global_debug_changed = 0;
    pthread_mutex_lock(&gbl_mutex);
    gbl_quit_flag = 0;
    pthread_mutex_unlock(&gbl_mutex);

    console_command(text, len);

    // A debug level is never negative and comes with the re-arm of the dumps;
    // only a text holding "quit" stops the process.
    if (global_debug < 0 || (global_debug != 0 && global_debug_changed == 0))
        abort();
    if (gbl_quit_flag != 0 && memmem(text, len, "quit", 4) == nullptr)
        abort();
    return 0;
}
