#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/windows/error.h"
#include "platform/windows/wide.h"
#include "tests/support/system_text.h"

namespace testsupport {
namespace {

namespace win = platform::windows;

// The symbolic-link form of the reparse data (ntifs.h, which user programs do not get).
struct LinkReparseData {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  USHORT SubstituteNameOffset;
  USHORT SubstituteNameLength;
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
  ULONG Flags;
  WCHAR PathBuffer[1];
};

}  // namespace

std::string FileNotFoundText() { return win::ErrorText(ERROR_FILE_NOT_FOUND); }

// Windows looks for the folder and does not find one.
std::string FolderIsAFileText() { return win::ErrorText(ERROR_PATH_NOT_FOUND); }

bool PermissionsRestrictReading() { return false; }

std::string ProgramPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return win::Narrow(buf);
}

std::optional<std::string> LinkTarget(const std::string& path) {
  HANDLE h = ::CreateFileW(
      win::Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<std::byte> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  BOOL ok = ::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                              static_cast<DWORD>(buf.size()), &got, nullptr);
  ::CloseHandle(h);
  if (!ok || got < offsetof(LinkReparseData, PathBuffer)) return std::nullopt;
  LinkReparseData head;
  std::memcpy(&head, buf.data(), offsetof(LinkReparseData, PathBuffer));
  if (head.ReparseTag != IO_REPARSE_TAG_SYMLINK) return std::nullopt;
  if (offsetof(LinkReparseData, PathBuffer) + head.PrintNameOffset + head.PrintNameLength > got)
    return std::nullopt;
  const auto* names = buf.data() + offsetof(LinkReparseData, PathBuffer);
  std::wstring print(head.PrintNameLength / sizeof(WCHAR), L'\0');
  std::memcpy(print.data(), names + head.PrintNameOffset, head.PrintNameLength);
  return win::Narrow(print);
}

// Made and looked at: Wine's call reports success without making anything.
bool CanMakeLinks(const std::string& dir) {
  const std::string link = dir + "/link-probe";
  std::wstring wlink = win::Widen(link);
  if (!::CreateSymbolicLinkW(wlink.c_str(), win::Widen(dir + "/link-probe-target").c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return false;
  bool made = LinkTarget(link).has_value();
  ::DeleteFileW(wlink.c_str());
  return made;
}

}  // namespace testsupport
