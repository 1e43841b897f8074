// The side of the door a reader serves, and its one name: the log's and the health answer's
// "role", the metrics' role label, the reader task's name. Below the controller, which turns its
// loops' directions into roles, and observe, which counts by role.
//
//   observe::RoleName(observe::RoleOf(2));  // "exit"
#pragma once

#include <optional>
#include <string_view>

namespace observe {

enum class Role { Entry, Exit };

// "entry" or "exit".
constexpr std::string_view RoleName(Role r) { return r == Role::Exit ? "exit" : "entry"; }

// The role of a loop's direction as the loops take it: Exit for 2, Entry for 1 and anything else.
constexpr Role RoleOf(int direction) { return direction == 2 ? Role::Exit : Role::Entry; }

// The role named name; none for any other text (the empty one of a reader without a role too).
constexpr std::optional<Role> ParseRole(std::string_view name) {
  for (Role r : {Role::Entry, Role::Exit}) {
    if (name == RoleName(r)) return r;
  }
  return std::nullopt;
}

}  // namespace observe
