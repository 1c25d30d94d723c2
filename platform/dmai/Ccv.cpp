/*
 * Frees a colour conversion object; a null handle is accepted.
 */
#include "platform/dmai/Ccv.h"

struct Ccv_Object {};

int Ccv_delete(Ccv_Handle hCcv)
{
    delete hCcv;
    return Dmai_EOK;
}
