// Names a device for the Windows programs of this session, as a driver names a serial port:
//   dosdevice define NAME TARGET   \??\NAME (e.g. COM20) becomes a link to the NT path TARGET
//   dosdevice remove NAME          takes that link away again
// The end-to-end runs under Wine give a pseudo-terminal a COM name with it: a link in the
// prefix's dosdevices folder opens the line, but only a named device is found by QueryDosDevice.
// (Wine's DefineDosDevice knows COM1 to COM9 only, hence the object calls.) The link stays until
// it is removed or the Wine server ends.
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <string>
#include <string_view>

extern "C" {
NTSTATUS NTAPI NtCreateSymbolicLinkObject(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                          PUNICODE_STRING);
NTSTATUS NTAPI NtOpenSymbolicLinkObject(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
NTSTATUS NTAPI NtMakeTemporaryObject(HANDLE);
}

namespace {

constexpr ACCESS_MASK kLinkAccess = STANDARD_RIGHTS_REQUIRED | 0x1;  // SYMBOLIC_LINK_ALL_ACCESS

int fail(const wchar_t* what, const std::wstring& name, NTSTATUS status) {
  std::fprintf(stderr, "dosdevice: %ls %ls: status 0x%08lx\n", what, name.c_str(),
               static_cast<unsigned long>(status));
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view verb = argc > 1 ? argv[1] : L"";
  const bool define = verb == L"define" && argc == 4;
  if (!define && !(verb == L"remove" && argc == 3)) {
    std::fputs("usage: dosdevice define NAME TARGET | remove NAME\n", stderr);
    return 2;
  }
  std::wstring name = std::wstring(L"\\??\\") + argv[2];
  UNICODE_STRING nameU;
  ::RtlInitUnicodeString(&nameU, name.c_str());
  OBJECT_ATTRIBUTES attr;
  HANDLE link = nullptr;
  if (define) {
    UNICODE_STRING targetU;
    ::RtlInitUnicodeString(&targetU, argv[3]);
    // Permanent: the link outlives this program.
    InitializeObjectAttributes(&attr, &nameU, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr,
                               nullptr);
    NTSTATUS s = ::NtCreateSymbolicLinkObject(&link, kLinkAccess, &attr, &targetU);
    if (s != 0) return fail(L"create", name, s);
  } else {
    InitializeObjectAttributes(&attr, &nameU, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    NTSTATUS s = ::NtOpenSymbolicLinkObject(&link, kLinkAccess, &attr);
    if (s != 0) return fail(L"open", name, s);
    // Temporary again, it goes with its last handle.
    s = ::NtMakeTemporaryObject(link);
    if (s != 0) {
      ::CloseHandle(link);
      return fail(L"remove", name, s);
    }
  }
  ::CloseHandle(link);
  return 0;
}
