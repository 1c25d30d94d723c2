// Rendezvous point of the media-interface library: a fixed number of parties
// meet; each meet waits until all have arrived, then the point starts over.
//
// A force releases the meets that are waiting and lets every later meet
// return at once, for the rest of the point's life.
#pragma once

#include "platform/dmai/dmai_base.h"

typedef struct Rendezvous_Object *Rendezvous_Handle;

struct Rendezvous_Attrs {
    int32_t reserved;  // no settings yet; copy Rendezvous_Attrs_DEFAULT
};

extern const Rendezvous_Attrs Rendezvous_Attrs_DEFAULT;

// A point for count parties (count >= 1), or null for a count below 1 or when
// memory is short.
Rendezvous_Handle Rendezvous_create(int count, const Rendezvous_Attrs *attrs);

// Frees the point. Meets still waiting are released first (as by a force) and
// the object is freed when the last of them has left.
int Rendezvous_delete(Rendezvous_Handle hRv);

// Waits until count parties (this one included) have met, or the point is forced.
void Rendezvous_meet(Rendezvous_Handle hRv);

// Releases every waiting and every later meet.
void Rendezvous_force(Rendezvous_Handle hRv);
