// The library's answer to platformCallAllowed: every call goes ahead. Kept
// in a file of its own so that the filter's tests can link a double that
// makes the calls of a save fail one by one.
#include "platform.h"

int32_t platformCallAllowed() { return 1; }
