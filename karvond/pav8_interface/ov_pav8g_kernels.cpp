// Program table of the Pav8G kernels.
#include "ov_pav8g_kernels.h"

#include "ov_image_filter_cl.h"

// Embedded kernel sources are copied into strings at start-up, and a table built on the first
// lookup pairs pointers to them, or to the depth filters' texts, with build settings.
extern const char ovcl_pav8g_split_to_z[];
extern const char ovcl_pav8g_split[];
extern const char ovcl_pav8g_align[];
extern const char ovcl_pav8g_refine[];
extern const char ovcl_pav8g_remap[];

namespace qv {
namespace pav8g {
namespace {

// Program::text points to a non-const std::string, so each character array needs a string object
// that outlives the table.
std::string split_to_z_code = ovcl_pav8g_split_to_z;
std::string split_code = ovcl_pav8g_split;
std::string align_code = ovcl_pav8g_align;
std::string refine_code = ovcl_pav8g_refine;
std::string remap_code = ovcl_pav8g_remap;

}  // namespace

const Program& ProgramOf(KernelId id) {
  // Rows follow KernelId order: kAlign is 4 and so selects the fifth row, align_pav8g.
  static const Program table[kKernelCount] = {
      {&split_to_z_code, "split_to_z_pav8g", "ushort", ""},
      {&split_code, "split_pav8g", "ushort", ""},
      {&MedianProgramText(), "medianFilter3_u", "ushort", FilterTypeOptions("ushort", 1)},
      {&RmFlyPixelProgramText(), "rmFlyPixelFilter3_u", "ushort", FilterTypeOptions("ushort", 1)},
      {&align_code, "align_pav8g", "ushort", ""},
      {&refine_code, "refine_pav8g", "ushort", "-cl-mad-enable -cl-fast-relaxed-math -cl-no-signed-zeros"},
      {&remap_code, "remap_uyvy_linear", "uchar", " -cl-mad-enable  -cl-no-signed-zeros -cl-fast-relaxed-math"},
  };
  // The index is unchecked, so id must be below kKernelCount.
  return table[id];
}

}  // namespace pav8g
}  // namespace qv
