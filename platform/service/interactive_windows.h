// Whether the process was started from a user's session or by the service control manager, the
// decision behind Interactive on Windows, apart so that tests can reach it.
//
//   InteractiveByGroups({"S-1-1-0", "S-1-5-4", "S-1-5-6"});   // true: the logon group comes first
//   InteractiveProcess(sids, "C:\\Windows\\System32\\services.exe");   // false: the manager's
//   child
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
// parent executable (none: the parent has ended) was started from a user's session rather than by
// the service control manager. The parent decides where it is known: a child of services.exe is a
// service whatever its token says, any other process is a user's (a console, an SSH or WinRM
// session, a scheduled task). Without a parent the token decides; an unreadable one counts as a
// user's.
bool InteractiveProcess(const std::vector<std::string>& sids,
                        const std::optional<std::string>& parentExe);

}  // namespace platform::service
