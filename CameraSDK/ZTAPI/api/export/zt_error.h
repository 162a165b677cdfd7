// Library-wide error state read by the exported error functions.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace ZTAPI {

extern std::string g_common_err;
extern std::mutex g_common_err_lk;

// Last error text of an open camera; the device manager installs it. Returns
// false for a handle it does not know.
using DevLastErrorLookup = std::function<bool(uint64_t handle, std::string& text)>;
void SetDevLastErrorLookup(DevLastErrorLookup lookup);

}  // namespace ZTAPI
