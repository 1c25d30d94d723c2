// A second module with its own private copies of the quit-flag accessors.
#include "core/shared_state.h"

void peer_set_quit() { gbl_set_quit(); }
int peer_get_quit() { return gbl_get_quit(); }
