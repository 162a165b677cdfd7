// What differs between the two builds of the library.
#pragma once

namespace selvatrix_build {
// Whether the eye-in-hand calibration saves its matched marker cloud.
bool saveMatchCloud();
}  // namespace selvatrix_build
