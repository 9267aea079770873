// One load: the record that owns everything an fltLoad call holds, composite
// or single layer, and its release.
#pragma once

#include <cstdint>

#include "layer.h"
#include "psd.h"
#include "psd_rows.h"

// What the end of a load does with the host's bitmaps. The host owns the
// records, but storage this load put into them must not outlive a load that
// failed once it had started on them, and the composite's target gives its
// storage up at every exit once its rows are planned. Which holds depends on
// how far the load got, so the record keeps it.
enum LoadEnd : int32_t {
  kEndKeepsHostBitmaps = 0,
  kEndFreesOnFailure = 1,  // a failure frees the target's storage and a user mask the load made
  kEndFreesTarget = 2,     // every exit frees the target's storage
};

// Everything one fltLoad call holds. fltLoad zero-fills it at entry and
// psdReleaseLoad frees whatever is set, once, on every exit, in this order:
// converter and its blocks, map, file, temporary copy, the host's bitmaps as
// `end` says, the rows. Helpers store what they open or allocate here at once
// and may return early.
struct LoadContext {
  LoadRequest* request;
  BitmapHandle* target;          // request->bitmap
  char16_t name[kFileNameUnits]; // the path that is open (the copy's, when staged)
  KrnFile file;                  // kKrnInvalidFile when not open
  int32_t isStaged;              // 1 while `name` is a temporary copy the load deletes
  PsdHeader header;
  PsdMap map;
  // An indexed document's colour table, read once: the target's palette and
  // the colours of an indexed layer's rows.
  uint8_t colourTable[kColourTableBytes];
  ClrParameters parameters;      // CMYK and Lab documents
  uint8_t* sharedBlock;
  uint8_t* modeBlock;            // the CMYK or the Lab block
  ClrConverter converter;
  // The handle is the host's: any value may be a live converter, so whether
  // one was started is kept beside it.
  int32_t converterStarted;
  int32_t end;                   // LoadEnd
  CompositeRows composite;       // a composite load's rows
  LayerRows layer;               // a layer load's rows
};

// Frees whatever the record holds, in the order above; `status` is the
// load's result, which decides what happens to the host's bitmaps. Tolerates
// a record that holds nothing.
void psdReleaseLoad(LoadContext* load, StatusCode status);
// Sets the target's row order, colour order, palette (an indexed document's
// table, grey for grey documents) and 16-bit sample description. A palette
// the kernel cannot attach fails the load: the rows would reach the host
// without their colours.
StatusCode psdPrepareTarget(LoadContext* load);
// Starts the host's colour converter for CMYK and Lab documents; nothing for
// other modes.
StatusCode psdStartConverter(LoadContext* load);
