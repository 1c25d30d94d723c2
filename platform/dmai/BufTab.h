// Buffer tables: a fixed set of buffers of one size and one set of attributes,
// created and freed together. The table owns its buffers.
#pragma once

#include "platform/dmai/Buffer.h"

// numBufs (>= 1) buffers of size bytes made with attrs, buffer i with id i;
// null when any of them cannot be made (those already made are freed).
BufTab_Handle BufTab_create(int numBufs, int32_t size, const Buffer_Attrs *attrs);

// Frees the table and all its buffers. Null is accepted.
int BufTab_delete(BufTab_Handle hBufTab);

// Buffer index (asserted to be within the table).
Buffer_Handle BufTab_getBuf(BufTab_Handle hBufTab, int index);
int BufTab_getNumBufs(BufTab_Handle hBufTab);
