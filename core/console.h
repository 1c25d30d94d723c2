// Console commands: the operator's named pipe "/tmp/ndctrl_console".
//
// The console thread opens the pipe for reading (the system never creates it)
// and carries out every complete line of each read, in order, as a command
// text of its own; text after the last line end of a read (a line longer than
// one read, or a writer that sends no line end) is a command text as well:
//   "encoder debug N"  sets the debug level (N >= 0) and re-arms the dump files
//   "encoder quit"     sets the quit flag: the whole process shuts down
//   "encoder stop"     does nothing
//   "encoder reset\n"  (the exact read) is ignored without an echo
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
// a zero byte; the read's text ends at its first zero byte): each line with
// its line end, in order, then whatever follows the last line end.
void console_read_text(const char *text, size_t len);

// Carries out one command text of len bytes (text[len] must be a zero byte):
// echoes it, splits it into words and acts on them, printing the replies.
void console_command(const char *text, size_t len);
