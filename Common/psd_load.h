// One load: the record that owns everything an fltLoad call holds, composite
// or single layer, and its release.
#pragma once

#include <cstdint>

#include "psd.h"

// What every fltLoad call holds, composite or single layer. fltLoad
// zero-fills it at entry and psdReleaseLoad frees whatever is set, on every
// exit, in this order: converter blocks and converter, file, temporary copy,
// target storage.
struct LoadContext {
  LoadRequest* request;
  BitmapHandle* target;          // request->bitmap
  char16_t name[kFileNameUnits]; // the path that is open (the copy's, when staged)
  KrnFile file;                  // kKrnInvalidFile when not open
  int32_t isStaged;              // 1 while the file is a temporary copy of the source
  PsdHeader header;
  PsdMap map;                    // its records released with the load
  ClrParameters parameters;      // CMYK and Lab documents
  uint8_t* sharedBlock;
  uint8_t* modeBlock;            // the CMYK or the Lab block
  ClrConverter converter;
  int32_t converterStarted;
  int32_t releaseTarget;         // 1: krnBitmapFree on the target at the end
};

// Frees whatever the context holds, in the order above, and tolerates a
// context that holds nothing.
void psdReleaseLoad(LoadContext* load);
// Sets the target's row order, colour order, palette (an indexed document's
// table, grey for grey documents) and 16-bit sample description. A palette
// the kernel cannot attach fails the load: the rows would reach the host
// without their colours.
StatusCode psdPrepareTarget(LoadContext* load);
// Starts the host's colour converter for CMYK and Lab documents; nothing for
// other modes.
StatusCode psdStartConverter(LoadContext* load);
