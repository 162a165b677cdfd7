/*
 * Supplies a fixed version string and turns marker-cloud saving off.
 */
#include "build_variant.h"
#include "selvatrix/cloud.h"

const char* VQ_VERSION = "666";

namespace selvatrix_build {
bool saveMatchCloud() { return false; }
}  // namespace selvatrix_build
