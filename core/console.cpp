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

namespace {

// The text of the line under way: the bytes after the last line end of a read
// that filled the buffer, whose line may go on in the next read. Always below
// CONSOLE_CMD_MAX bytes between reads; touched by the console thread only.
char held[CONSOLE_CMD_MAX + 1];
size_t held_len = 0;

void carry_out_held()
{
    held[held_len] = '\0';
    const size_t n = held_len;
    held_len = 0;
    console_command(held, n);
}

}  // namespace

void console_read_text(const char *text, size_t len)
{
    assert(text != nullptr && len <= CONSOLE_CMD_MAX && text[len] == '\0');
    const size_t end = strnlen(text, len);
    // Only a read whose text runs to the end of the buffer can have been cut
    // by it; a shorter one took all the writer had sent.
    const bool filled = end == CONSOLE_CMD_MAX;
    if (end == 0 && held_len == 0) {
        console_command(text, 0);  // a read with an empty text is one (illegal) command
        return;
    }
    size_t start = 0;
    while (start < end) {
        // Up to and with the next line end, but never beyond what one command
        // text holds: a line longer than the buffer is cut into texts of it.
        const char *eol = static_cast<const char *>(memchr(text + start, '\n', end - start));
        size_t n = eol != nullptr ? size_t(eol - text) + 1 - start : end - start;
        n = std::min(n, CONSOLE_CMD_MAX - held_len);
        memcpy(held + held_len, text + start, n);
        held_len += n;
        start += n;
        if (held[held_len - 1] == '\n' || held_len == CONSOLE_CMD_MAX)
            carry_out_held();
    }
    if (held_len > 0 && !filled)
        carry_out_held();  // the writer sent no line end: the text ends with its write
}

void console_read_end()
{
    if (held_len > 0)
        carry_out_held();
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
            // The writer closed the pipe, or the read failed: what it sent of
            // its last line is a text of its own. Then open the pipe afresh.
            console_read_end();
            fflush(stdout);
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
