// The filter's tests link this in place of the library's platform_calls.cpp:
// each system call of a save takes one call from the kernel's fault budget,
// so that a test can make any one of them fail.
#include "krn_host.h"
#include "platform/platform.h"

int32_t platformCallAllowed() { return krnFaultSystemCall(); }
