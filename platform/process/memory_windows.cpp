#include "platform/process/memory.h"

namespace platform::process {

// The heap of Windows gives blocks over 512 KiB (64-bit) their own allocation, freed at once.
void ReturnLargeBlocksAtOnce() {}

}  // namespace platform::process
