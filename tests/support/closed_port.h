// A loopback port with nothing listening on it, for tests of refused connections.
#pragma once

namespace testsupport {

// The port was free a moment ago: the system handed it out and it has been closed since.
unsigned short ClosedPort();

}  // namespace testsupport
