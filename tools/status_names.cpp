/*
 * Turns a status code into readable text. A switch picks a fixed name for each code it lists, and
 * the longer form builds on that name by adding the number in parentheses. Neither function keeps
 * state between calls.
 */
#include "status_names.h"

#include "interrupt.h"

std::string statusName(StatusCode status) {
  const char* name = nullptr;
  switch (status) {
    case kStatusSuccess: name = "StatusSuccess"; break;
    case kStatusIncomplete: name = "StatusIncomplete"; break;
    case kStatusNoMemory: name = "StatusNoMemory"; break;
    case kStatusSeekFailed: name = "StatusSeekFailed"; break;
    case kStatusWriteFailed: name = "StatusWriteFailed"; break;
    case kStatusReadFailed: name = "StatusReadFailed"; break;
    case kStatusNoFileName: name = "StatusNoFileName"; break;
    case kStatusBadStructure: name = "StatusBadStructure"; break;
    case kStatusOpenFailed: name = "StatusOpenFailed"; break;
    case kStatusUnsupportedMode: name = "StatusUnsupportedMode"; break;
    case kStatusBadLayer: name = "StatusBadLayer"; break;
    case kStatusCreateFailed: name = "StatusCreateFailed"; break;
    case kStatusBadCompression: name = "StatusBadCompression"; break;
    case kStatusBadBitsPerPixel: name = "StatusBadBitsPerPixel"; break;
    case kStatusNoSuchLayer: name = "StatusNoSuchLayer"; break;
    // Unlike the cases above, this yields a plain lowercase word without the Status prefix.
    case kStatusInterrupted: name = "interrupted"; break;
  }
  // A null name means no case matched, so the number itself becomes part of the text.
  return name != nullptr ? name : "host status " + std::to_string(status);
}

std::string statusText(StatusCode status) {
  return statusName(status) + " (" + std::to_string(status) + ")";
}
