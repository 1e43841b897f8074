#include "pkg/controller/audit.h"

#include "pkg/controller/mask.h"
#include "pkg/observe/role.h"
#include "platform/log/log.h"

namespace controller {

namespace log = platform::log;

std::string UserName(const model::AccessResponse& answer) {
  if (!answer.User) return "";
  std::string name = answer.User->name();
  const std::string& surname = answer.User->surname();
  if (!name.empty() && !surname.empty()) name += ' ';
  return name + surname;
}

void Audit(int direction, observe::Decision decision, std::string_view code,
           const model::AccessResponse* answer, std::optional<std::chrono::nanoseconds> latency) {
  const std::string_view role = observe::RoleName(observe::RoleOf(direction));
  observe::ScanDecided(role, decision);

  auto ev = log::Info();
  if (!ev.Enabled()) return;
  ev.Str("role", role).Int("direction", direction == 2 ? 2 : 1);
  ev.Str("decision", observe::Name(decision));
  if (answer) {
    if (std::string user = UserName(*answer); !user.empty()) ev.Str("user", user);
  }
  if (latency) ev.Dur("latency", *latency);
  ev.Str("code", MaskCode(code)).Msg("access");
}

}  // namespace controller
