// Where a document's composite comes from, as the filter's own composite
// load decides it: the stored merged image, or the layers rendered (the
// document holds no merged image, or --flatten asks), and what the
// rendering leaves out, layer by layer. The filter's own code answers, so
// that the tool and the load never disagree.
#pragma once

#include <string>
#include <vector>

#include "zvkrn.h"

struct CompositeNote {
  int record;       // the layer record, from 0, bottom first
  int layer;        // its number as the host counts layers, -1 for a record it does not count
  std::string text; // "effects not rendered"
};

struct CompositeSource {
  bool known = false;  // false: the document's layers could not be read at all
  int mergedData = -1; // 1 a real merged image, 0 a placeholder, -1 not said
  bool rendered = false;
  std::vector<CompositeNote> leftOut;  // visible records only
};

CompositeSource describeComposite(KrnFile file, bool fromLayers);
// The warning a command gives when the composite it writes is the stored
// placeholder of a document without a merged image ("" otherwise).
std::string placeholderWarning(const std::u16string& path, bool fromLayers);
// "stored", "rendered from the layers", ...: one line for people.
std::string compositeSourceText(const CompositeSource& source);
