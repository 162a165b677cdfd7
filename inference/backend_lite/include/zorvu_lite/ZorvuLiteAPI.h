// Exported functions of libZorvuLite: the eighteen names of the inference
// interface (zorvu/ZorvuAPI.h) and the result classes they hand out.
#pragma once

#include "zorvu/ZorvuAPI.h"
#include "zorvu_lite/ZorvuLiteResult.h"
