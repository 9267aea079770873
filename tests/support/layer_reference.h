// The layer load as it was before layers were delivered row by row, kept as
// the reference of the test that loads every corpus layer both ways.
#pragma once

#include "host_records.h"

namespace psdtest {
namespace reference {

// fltLoad of a layer (request->layerInfo set) the old way: every channel
// decoded whole, the layer composed whole, then delivered.
StatusCode loadLayer(LoadRequest* request);

}  // namespace reference
}  // namespace psdtest
