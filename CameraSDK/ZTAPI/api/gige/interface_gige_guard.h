// Guards shared by the typed feature operations of the GigE interface.
#pragma once
#include <mutex>
#include <string>

namespace ZTAPI {

class InterfaceGige;

// First-failure flags of the three guards of one operation.
struct OnceSite {
  bool flag[3] = {true, true, true};
};

// Checks 1 device object, 2 open, 4 connected, as selected by `mask`: 0 when
// all pass, else the state to return (the failure logged once per run of
// failures and kept as the last-error text).
int typedGuard(InterfaceGige& self, OnceSite& site, int mask, const char* op, std::string& prefix,
               std::recursive_mutex& error_mutex, std::string& last_error);

}  // namespace ZTAPI
