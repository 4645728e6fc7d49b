// Unit session. Placeholder: see session.h. Until sessions and change-tracking records can
// be created, ct_list_head and session_list_head stay empty, so each walk below has nothing
// to do.
#include "session.h"

#include "cow.h"

void stop_all_cts(void) {}

void clear_all_cts(void) {}

void error_all_cts(void) {}
