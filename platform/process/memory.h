// How freed memory goes back to the system.
#pragma once

namespace platform::process {

// Makes every large block (128 KiB and more) a mapping of its own that goes back to the system
// the moment it is freed. Without it, glibc raises that threshold after the first large free, and
// the buffers of many large requests stay with the process after their connections close. Call
// once at start, before threads. Windows already maps large blocks on their own: nothing to do.
void ReturnLargeBlocksAtOnce();

}  // namespace platform::process
