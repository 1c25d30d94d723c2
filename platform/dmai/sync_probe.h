// Introspection for the library's own tests: how many threads wait on a FIFO or
// a rendezvous point right now. Not for the system's code.
#pragma once

#include "platform/dmai/Fifo.h"
#include "platform/dmai/Rendezvous.h"

int dmai_fifo_waiters(Fifo_Handle hFifo);
int dmai_rendezvous_waiters(Rendezvous_Handle hRv);
