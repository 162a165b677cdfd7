/*
 * Supplies a version string with the compile date and turns marker-cloud saving on.
 */
#include "build_variant.h"
#include "selvatrix/cloud.h"

const char* VQ_VERSION = "ovSelvaTrix VERSION: 1.0.4_compiled_@" __DATE__;

namespace selvatrix_build {
bool saveMatchCloud() { return true; }
}  // namespace selvatrix_build
