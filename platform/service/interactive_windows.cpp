// Whether the process is a user's or the service control manager's, from its token and parent.
#include "platform/service/interactive_windows.h"

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <cstdint>

#include "platform/service/service.h"
#include "platform/windows/process.h"
#include "platform/windows/wide.h"

namespace platform::service {

namespace {

constexpr const char* kInteractiveGroup = "S-1-5-4";
constexpr const char* kServiceGroup = "S-1-5-6";

// The process's token groups as SID texts, in the token's order; nothing when it cannot be read.
std::vector<std::string> tokenGroups() {
  std::vector<std::string> sids;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sids;
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  // TOKEN_GROUPS holds pointers: the buffer must be aligned for them.
  std::vector<uint64_t> buf((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  if (size > 0 && ::GetTokenInformation(token, TokenGroups, buf.data(), size, &size)) {
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      wchar_t* text = nullptr;
      if (::ConvertSidToStringSidW(groups->Groups[i].Sid, &text)) {
        sids.push_back(windows::Narrow(text));
        ::LocalFree(text);
      } else {
        sids.emplace_back();
      }
    }
  }
  ::CloseHandle(token);
  return sids;
}

}  // namespace

bool InteractiveByGroups(const std::vector<std::string>& sids) {
  for (const auto& sid : sids) {
    if (sid == kInteractiveGroup) return true;
    if (sid == kServiceGroup) return false;
  }
  return false;
}

bool InteractiveProcess(const std::vector<std::string>& sids,
                        const std::optional<std::string>& parentExe) {
  // Only the service control manager starts services, so what started the process is certain
  // where the token is not: Wine gives a service a user's token, and an SSH or WinRM session's
  // token holds neither the interactive nor the service group.
  if (parentExe) {
    return ::CompareStringOrdinal(windows::Widen(*parentExe).c_str(), -1, L"services.exe", -1,
                                  TRUE) != CSTR_EQUAL;
  }
  // A token that cannot be read tells nothing: count the process as started by a user, as where
  // no service system is found.
  if (sids.empty()) return true;
  return InteractiveByGroups(sids);
}

bool Interactive(const Environment&) {
  static const bool interactive = InteractiveProcess(tokenGroups(), windows::ParentExe());
  return interactive;
}

}  // namespace platform::service
