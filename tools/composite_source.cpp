/*
 * Turns the filter's plan for a composite into words for the user. describeComposite copies what
 * matters into a CompositeSource and releases the plan; compositeSourceText words that result, and
 * placeholderWarning opens the file itself, asks describeComposite and closes it again.
 */
#include "composite_source.h"

#include "psd_render.h"

CompositeSource describeComposite(KrnFile file, bool fromLayers) {
  CompositeSource out;
  CompositePlan plan = {};
  StatusCode status = psdPlanComposite(file, fromLayers ? 1 : 0, &plan);
  if (status == kStatusSuccess) {
    out.known = true;
    out.mergedData = plan.mergedData;
    out.rendered = plan.rendered == 1;
    const LayerStack& stack = plan.render.stack;
    // Advances only past records whose right and bottom are both nonzero. With rights 100, 0, 50
    // and nonzero bottoms, records 0, 1, 2 get the numbers 0, -1, 1.
    int hostIndex = 0;
    for (int32_t i = 0; i < stack.layerCount && stack.layers != nullptr; ++i) {
      const LayerEntry& entry = plan.map.layers[i];
      const bool counted = entry.right != 0 && entry.bottom != 0;
      const StackLayer& layer = stack.layers[i];
      if (layer.visible || layer.section == kSectionDivider) {
        for (int32_t bit = 0; bit < kLayerNoteKinds; ++bit) {
          if (layer.notes & (1u << bit)) {
            out.leftOut.push_back({i, counted ? hostIndex : -1, layerNoteText(bit)});
          }
        }
      }
      if (counted) ++hostIndex;
    }
  }
  // Reached after a failed plan too, with out still at its defaults.
  psdReleaseCompositePlan(&plan);
  return out;
}

std::string compositeSourceText(const CompositeSource& source) {
  if (source.rendered) {
    return source.mergedData == 0 ? "rendered from the layers (the document holds no merged image)"
                                  : "rendered from the layers";
  }
  if (source.mergedData == 0) {
    return "stored, a placeholder: the document holds no merged image and no layers to render it from";
  }
  return "stored";
}

std::string placeholderWarning(const std::u16string& path, bool fromLayers) {
  KrnFile file = krnFileOpen(path.c_str(), kKrnOpenReadOnly, kKrnPermissionRead);
  if (file == kKrnInvalidFile) return "";
  CompositeSource source = describeComposite(file, fromLayers);
  krnFileClose(file);
  // With mergedData 1, fromLayers false ends here; true goes on to the last text, since rendering
  // was asked for and did not happen.
  if (!source.known || source.rendered || (source.mergedData != 0 && !fromLayers)) return "";
  return source.mergedData == 0
             ? "the document holds no merged image and its layers cannot be rendered: the "
               "composite written is the stored placeholder"
             : "the layers cannot be rendered: the composite written is the stored image";
}
