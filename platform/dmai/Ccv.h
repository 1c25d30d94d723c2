// Colour conversion object of the media-interface library. The system creates
// none; it only releases a handle that may be null.
#pragma once

#include "platform/dmai/dmai_base.h"

typedef struct Ccv_Object *Ccv_Handle;

// Frees the object; null is accepted. Always Dmai_EOK.
int Ccv_delete(Ccv_Handle hCcv);
