// Console commands: the operator's named pipe "/tmp/ndctrl_console".
//
// The console thread opens the pipe for reading (the system never creates it),
// takes each read as one command text and carries it out:
//   "encoder debug N"  sets the debug level (N >= 0) and re-arms the dump files
//   "encoder quit"     sets the quit flag: the whole process shuts down
//   "encoder stop"     does nothing
//   "encoder reset\n"  (the exact read) is ignored without an echo
// Anything else is answered with "Illegal Command!!!".
#pragma once

#include <cstddef>

// The path of the console pipe (resolved through the device seam).
constexpr const char *CONSOLE_FIFO = "/tmp/ndctrl_console";
// A read takes at most this many bytes; each read is one command text.
constexpr size_t CONSOLE_CMD_MAX = 128;
// At most this many words of a command text are looked at.
constexpr int CONSOLE_MAX_WORDS = 30;

// Thread body of the console reader. The argument is not used. Returns only
// after it has seen the quit flag; nobody joins it.
void *consoleThrFxn(void *arg);

// Carries out one command text of len bytes (text[len] must be a zero byte):
// echoes it, splits it into words and acts on them, printing the replies.
void console_command(const char *text, size_t len);
