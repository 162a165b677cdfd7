// The feature and command ids of the public OvFeatureIds.h, also reachable as
// ZTAPI::feature::<name> for the device code.
#pragma once
#include <cstdint>

#include "OvFeatureIds.h"

namespace ZTAPI {
namespace feature {
#define OV_FEATURE_ID_USING(name, id) using ::name;
OV_FEATURE_ID_LIST(OV_FEATURE_ID_USING)
#undef OV_FEATURE_ID_USING
}  // namespace feature
}  // namespace ZTAPI
