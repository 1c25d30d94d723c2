// The media-interface library in one include: buffers, graphics buffers,
// buffer tables, video standards, colour spaces, FIFOs, rendezvous points,
// pause, sound, speech encoder, colour conversion, result codes and trace mask.
#pragma once

#include "platform/dmai/BufTab.h"
#include "platform/dmai/Buffer.h"
#include "platform/dmai/BufferGfx.h"
#include "platform/dmai/Ccv.h"
#include "platform/dmai/ColorSpace.h"
#include "platform/dmai/Fifo.h"
#include "platform/dmai/Pause.h"
#include "platform/dmai/Rendezvous.h"
#include "platform/dmai/Senc1.h"
#include "platform/dmai/Sound.h"
#include "platform/dmai/VideoStd.h"
#include "platform/dmai/dmai_base.h"
#include "platform/dmai/dmai_trace.h"
