// Puts the sanitizer builds' parallel_for_ back end (ov_parallel_checked.h)
// in when the library loads and takes it out when this copy leaves.
#include "ov_common_inside.h"

#ifdef OV_THREAD_SANITIZER

#include <memory>

namespace qv {

namespace {

// Set by the copy of the library that put the back end in (a program may
// hold the library twice: linked, and opened by file name).
bool g_installed = false;

}  // namespace

void UseCheckedParallelBackend(bool on) {
  if (on) {
    if (InstallCheckedParallelBackend()) g_installed = true;
  } else if (g_installed) {
    // The back end's code leaves with this copy of the library.
    cv::parallel::setParallelForBackend(std::shared_ptr<cv::parallel::ParallelForAPI>());
    g_installed = false;
  }
}

}  // namespace qv

#endif
