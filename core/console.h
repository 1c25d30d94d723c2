// Console commands: the operator's named pipe "/tmp/ndctrl_console".
//
// The console thread opens the pipe for reading (the system never creates it)
// and carries out every line of what the writers send, in order, as a command
// text of its own, whatever the reads it arrives in: a read takes at most 128
// bytes, and the text after the last line end of a read that filled them is
// joined to the next read. A text never grows beyond 128 bytes: a line longer
// than that is cut into texts of 128 bytes and the rest. Text without a line
// end at the end of a shorter read (a writer that sends none), or when the
// writer goes away, is a command text as well:
//   "encoder debug N"  sets the debug level (N >= 0) and re-arms the dump files
//   "encoder quit"     sets the quit flag: the whole process shuts down
//   "encoder stop"     does nothing
//   "encoder reset\n"  (the exact text) is ignored without an echo
// Anything else is answered with "Illegal Command!!!". "encoder reset\n" is
// ignored only as a whole line.
#pragma once

#include <cstddef>

// The path of the console pipe (resolved through the device seam).
constexpr const char *CONSOLE_FIFO = "/tmp/ndctrl_console";
// A read takes at most this many bytes.
constexpr size_t CONSOLE_CMD_MAX = 128;
// At most this many words of a command text are looked at.
constexpr int CONSOLE_MAX_WORDS = 30;

// Thread body of the console reader. The argument is not used. Returns only
// after it has seen the quit flag; nobody joins it.
void *consoleThrFxn(void *arg);

// Carries out the command texts of one read of len bytes (text[len] must be
// a zero byte; the read's text ends at its first zero byte), joined to the
// text held from the read before: each line with its line end, in order, and
// each 128 bytes of a longer line. Text after the last line end is held for
// the next read when the read's text filled all CONSOLE_CMD_MAX bytes, and
// carried out at once otherwise. A read with an empty text and nothing held
// is one (illegal) command text.
void console_read_text(const char *text, size_t len);

// The writer went away (a read returned 0 or failed): carries out the text
// held from the last read, if any.
void console_read_end();

// Carries out one command text of len bytes (text[len] must be a zero byte):
// echoes it, splits it into words and acts on them, printing the replies.
void console_command(const char *text, size_t len);
