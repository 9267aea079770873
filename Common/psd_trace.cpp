// The library's psdTraceFailure: the code goes back unchanged and nothing is
// kept. A file of its own, so that the filter's tests can link one that
// records where each failure came from.
#include "psd.h"

StatusCode psdTraceFailure(StatusCode code, const char*, int32_t) { return code; }
