// The OpenCL programs of the all-GPU Pav8G frame path: which text, kernel,
// type text and build options each kernel is compiled from. Internal.
#pragma once

#include <string>

namespace qv {
namespace pav8g {

enum KernelId { kSplitToZ, kSplit, kMedian, kRmFlyPixel, kAlign, kRefine, kRemap, kKernelCount };

struct Program {
  std::string* text;    // whole program text
  const char* kernel;   // kernel used from it
  const char* type;     // type text of the kernel cache key
  std::string options;  // build options
};

// The program of one kernel. The median and flying-pixel programs are the
// depth filters' own texts, compiled for unsigned 16-bit depth.
const Program& ProgramOf(KernelId id);

}  // namespace pav8g
}  // namespace qv
