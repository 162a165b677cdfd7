// Command names of the Brisel command set; index = command code.
#pragma once

namespace ZTAPI {
extern const char* const EnumCmdStrings[45];
}
