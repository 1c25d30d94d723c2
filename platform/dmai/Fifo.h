// Pointer FIFO of the media-interface library: one thread puts handles, another
// takes them, waiting while the FIFO is empty.
//
// A flush ends the FIFO's use: the get that is waiting and every later get
// return Dmai_EFLUSH; entries still queued are never handed out again.
#pragma once

#include "platform/dmai/dmai_base.h"

typedef struct Fifo_Object *Fifo_Handle;

struct Fifo_Attrs {
    int32_t reserved;  // no settings yet; copy Fifo_Attrs_DEFAULT
};

extern const Fifo_Attrs Fifo_Attrs_DEFAULT;

// A new, empty FIFO, or null when memory is short.
Fifo_Handle Fifo_create(const Fifo_Attrs *attrs);

// Frees the FIFO (not the entries, which the caller owns). A thread still
// waiting in Fifo_get is woken with Dmai_EFLUSH and the object is freed when it
// has left; a get that starts after the delete is a caller's error.
int Fifo_delete(Fifo_Handle hFifo);

// Appends ptr (which may be null). Dmai_EOK, or Dmai_ENOMEM.
int Fifo_put(Fifo_Handle hFifo, void *ptr);

// Takes the oldest entry into *ptrPtr, waiting while the FIFO is empty.
// Dmai_EOK with an entry, Dmai_EFLUSH after a flush (*ptrPtr untouched).
int Fifo_get(Fifo_Handle hFifo, void **ptrPtr);

// Releases the waiting get and makes every later get return Dmai_EFLUSH.
int Fifo_flush(Fifo_Handle hFifo);

// Entries queued and not yet taken (0 once flushed).
int Fifo_getNumEntries(Fifo_Handle hFifo);
