// Interruptions of the tool: SIGINT and SIGTERM become a stop at the next
// row, so that the load ends through its own exits (the filter deletes its
// temporary copy, the tool its partial PNG) and the tool exits with the
// status of an interrupted command, 128 + the signal's number. SIGPIPE is
// ignored: a write to a closed pipe then fails, and the failed write stops
// the load the same way.
#pragma once

#include <cstdint>

// What a host callback returns to stop a load or a save that was
// interrupted; the filter passes it on as the call's status.
constexpr int32_t kStatusInterrupted = -130;

void installInterruptHandlers();
// 0, or the number of the signal that asked the tool to stop.
int interruptSignal();
