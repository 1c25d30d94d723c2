// Helpers shared by the codec framework tests.
#pragma once

#include <signal.h>

// Once the DSP is attached, the link layer handles the fault signals (it
// releases the DSP, then ends the process by the signal). Tests put them back
// to their defaults so that a crash in a test is reported as plainly as
// anywhere else; the link layer's own handling is tested in a child.
inline void keep_faults_visible()
{
    for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS})
        signal(sig, SIG_DFL);
}
