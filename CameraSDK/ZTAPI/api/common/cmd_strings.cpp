/*
 * Gives a printable name for a command code, through a constant table that is indexed directly by
 * the code.
 */
#include "cmd_strings.h"

namespace ZTAPI {

// Position is the code, so entries must not be reordered or removed: SCAN is 4 and
// GET_EXTRA_IMAGE_JPEG is 43. The size 45 is repeated in the header and must match.
const char* const EnumCmdStrings[45] = {
    "NULL",          "GET_SIZE",          "GET_RAYS",        "SET",
    "SCAN",          "GET_COLOR",         "GET_DEPTH",       "GET_PARAM_CAPABILITY",
    "GET_FUNC_CAPABILITY", "STOP",        "CLOSE",           "SET_IP",
    "GET_VERSION",   "UPDATEVERSION",     "GET_ID",          "SET_DEFAULT",
    "GET_SET",       "GET_TRANSPARAMS",   "SET_COLORTYPE",   "SET_LIGHTINTENSITY",
    "GET_COLOR_PATTERN", "GET_XYZ",       "SET_BITDEPTH",    "SET_IMAGE_SIZE",
    "SET_BALANCE",   "RETURNVERSION",     "RESTART",         "SET_EXTRA_COORDINATE",
    "SET_EXTRA_SIZE", "GET_EXTRA_SIZE",   "GET_EXTRA_IMAGE", "GET_CALIB_DATA",
    "GET_CALIB_SIZE", "SCAN_PATTERN",     "GET_TEMP",        "SET_FLICKER",
    "GET_MEMS_TEMP", "GET_LOG",           "SET_DATE",        "SET_TEMP_COEFF",
    "SET_AUTO_EXPOSURE", "AUTO_CORRECT",  "ENABLE_FILTER",   "GET_EXTRA_IMAGE_JPEG",
    ""};

}  // namespace ZTAPI
