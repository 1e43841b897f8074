// The Windows pieces behind Interactive and Run that tests reach directly: the decision whether the
// process is a service and what the console control handler does with an event.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::service {

// Whether a token with these groups (SIDs as text, in the token's order) belongs to a user's
// session: the interactive logon group S-1-5-4 comes before the service group S-1-5-6. A token
// with neither is no user's session.
bool InteractiveByGroups(const std::vector<std::string>& sids);

// Whether a process with these token groups (an empty list: the token could not be read) and this
// parent executable was started from a user's session rather than by the service control manager.
// A child of services.exe is a service whatever its token says: Wine gives services a user's
// token. Otherwise the token decides; an unreadable one counts as a user's.
bool InteractiveProcess(const std::vector<std::string>& sids,
                        const std::optional<std::string>& parentExe);

// The console control handler's work, for event (CTRL_C_EVENT ... CTRL_SHUTDOWN_EVENT): true when
// it was taken as a stop request for Run. The system ends the process as soon as the handler
// returns from a close, logoff or shutdown event, so for those it returns only once a Run has
// stopped the program.
bool OnConsoleEvent(unsigned long event);

}  // namespace platform::service
