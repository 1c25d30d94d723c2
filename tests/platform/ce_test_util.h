// Helpers shared by the codec framework tests.
#pragma once

#include <signal.h>

// Once the DSP is attached, the link layer turns faults into exit status 0.
// Tests put the fault signals back to their defaults so that a crash in a
// test still fails it; the link layer's own handling is tested in a child.
inline void keep_faults_visible()
{
    for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS})
        signal(sig, SIG_DFL);
}
