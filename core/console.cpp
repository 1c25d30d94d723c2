#include "core/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/shared_state.h"
#include "platform/board/dev.h"

namespace {

// Descriptor of the console pipe, -1 while it is not open.
int console_fd = -1;

constexpr char RESET_COMMAND[] = "encoder reset\n";

bool is_reset(const char *text, size_t len)
{
    return len == sizeof RESET_COMMAND - 1 && memcmp(text, RESET_COMMAND, len) == 0;
}

// The level number as atol reads it, held to the range of the 32-bit level:
// a number beyond it stays at the nearest end instead of wrapping into some
// other level (4294970296 is not level 3000).
int debug_level(const char *word)
{
    const long n = atol(word);
    return int(std::clamp<long>(n, INT_MIN, INT_MAX));
}

}  // namespace

void console_command(const char *text, size_t len)
{
    assert(text != nullptr && len <= CONSOLE_CMD_MAX && text[len] == '\0');
    if (is_reset(text, len))
        return;
    printf("CMD>> %s\n", text);

    // Split a copy into words at " \t\r\n"; only the first 30 words are kept.
    char copy[CONSOLE_CMD_MAX + 1];
    memcpy(copy, text, len + 1);
    const char *argv[CONSOLE_MAX_WORDS];
    int argc = 0;
    char *save = nullptr;
    for (char *w = strtok_r(copy, " \t\r\n", &save); w != nullptr; w = strtok_r(nullptr, " \t\r\n", &save)) {
        if (argc == CONSOLE_MAX_WORDS) {
            printf("too many arguments(%d)!\n", CONSOLE_MAX_WORDS);
            break;
        }
        argv[argc++] = w;
    }

    // A command is "encoder" and a second word; a debug command needs its number.
    // Words beyond the ones present are never looked at: a missing word makes the
    // command illegal.
    if (argc >= 2 && strcmp(argv[0], "encoder") == 0) {
        if (strcmp(argv[1], "debug") == 0 && argc >= 3) {
            const int n = debug_level(argv[2]);
            if (n >= 0) {
                global_debug = n;
                global_debug_changed = 1;
                printf("global_debug == %d\n", n);
            }
            return;
        }
        if (strcmp(argv[1], "stop") == 0)
            return;
        if (strcmp(argv[1], "quit") == 0) {
            gbl_request_quit();
            return;
        }
    }
    printf("Illegal Command!!!\n");
}

void console_read_text(const char *text, size_t len)
{
    assert(text != nullptr && len <= CONSOLE_CMD_MAX && text[len] == '\0');
    const size_t end = strnlen(text, len);
    char line[CONSOLE_CMD_MAX + 1];
    size_t start = 0;
    do {  // a read with an empty text is one (illegal) command, as it always was
        const char *eol = static_cast<const char *>(memchr(text + start, '\n', end - start));
        const size_t n = eol != nullptr ? size_t(eol - text) + 1 - start : end - start;
        memcpy(line, text + start, n);
        line[n] = '\0';
        console_command(line, n);
        start += n;
    } while (start < end);
}

void *consoleThrFxn(void *)
{
    char text[CONSOLE_CMD_MAX + 1];
    while (!gbl_get_quit()) {
        if (console_fd < 0) {
            // Blocks until a writer opens the pipe.
            console_fd = dev::open(CONSOLE_FIFO, O_RDONLY);
            if (console_fd < 1) {
                printf("Open FIFO:%s failed\n", CONSOLE_FIFO);
                console_fd = -1;
                sleep(2);
                continue;
            }
        }
        // Every read starts from an empty text, so a shorter command never
        // carries bytes of a longer one.
        memset(text, 0, sizeof text);
        const ssize_t n = dev::read(console_fd, text, CONSOLE_CMD_MAX);
        if (n <= 0) {
            // The writer closed the pipe, or the read failed: open it afresh.
            dev::close(console_fd);
            console_fd = -1;
            sleep(1);
            continue;
        }
        console_read_text(text, size_t(n));
        fflush(stdout);
        sleep(1);
    }
    if (console_fd > 0) {
        dev::close(console_fd);
        console_fd = -1;
    }
    return nullptr;
}
