#include <malloc.h>

#include "platform/process/memory.h"

namespace platform::process {

void ReturnLargeBlocksAtOnce() {
  // Setting the threshold also turns off its growth (mallopt(3), M_MMAP_THRESHOLD).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace platform::process
