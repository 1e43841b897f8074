// Tests only: the reported state put back to that of a fresh start.
#pragma once

namespace observe::testing {

// Forgets the readers, the last exchange, the last heartbeat and the doors' states; the counters stay (they only
// ever grow).
void ResetState();

}  // namespace observe::testing
