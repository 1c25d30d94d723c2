// Small codec-engine routines of the Layer II encoder's test application
// (messages "CEapp-> ", "App-> "). The running system calls none of them; the
// engine they open, "mp12_enc_engine", is not in the engine table, so
// ceapp_open_codec fails on this board.
#pragma once

#include "platform/ce/audenc1.h"
#include "platform/ce/engine.h"

// The engine's DSP trace to standard output, lines prefixed "[DSP] ", with the
// calling thread's own trace lines muted meanwhile.
void ceapp_trace_to_stdout(Engine_Handle hEngine);

// Opens "mp12_enc_engine" and the codec "mp12_enc" with params. 0, or -1.
// The engine handle is stored as soon as the engine is open, so that
// ceapp_close_codec can close it after a failed codec creation as well.
int ceapp_open_codec(const AUDENC1_Params *params, Engine_Handle *hEngineOut, AUDENC1_Handle *hCodecOut);

// Contiguous memory of size bytes named in the messages; null on failure.
void *ceapp_alloc_contig(int size, const char *name);
void ceapp_free_contig(void *addr, int size);

// Deletes the codec (then prints the DSP trace) when set; closes the engine when set.
void ceapp_close_codec(Engine_Handle hEngine, AUDENC1_Handle hCodec);

// Contiguous memory for every entry of the descriptor, in order, of the
// entry's size; stops at the first failure (earlier buffers stay). 0, or -1.
int ceapp_alloc_buf_desc(XDM1_BufDesc *desc);

// The input descriptor's buffers, then the output descriptor's. 0, or -1.
int ceapp_alloc_io_bufs(XDM1_BufDesc *inBufs, XDM1_BufDesc *outBufs);

// Frees every buffer of both descriptors; 0.
int ceapp_free_io_bufs(XDM1_BufDesc *inBufs, XDM1_BufDesc *outBufs);
