#pragma once

#include <string>

#include "host_status.h"

// "StatusReadFailed" for the filter's codes; "host status N" for codes that
// come from the host or a callback.
std::string statusName(StatusCode status);
// The name with the number: "StatusReadFailed (-7)".
std::string statusText(StatusCode status);
