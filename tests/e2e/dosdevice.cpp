// Names a device for the Windows programs of this session, as a driver names a serial port:
//   dosdevice define NAME TARGET   NAME (e.g. COM20) stands for the NT path TARGET
//   dosdevice remove NAME          takes the definition of NAME away again
// The end-to-end runs under Wine give a pseudo-terminal a COM name with it: a link in the
// prefix's dosdevices folder opens the line, but only a defined name is listed by QueryDosDevice.
#include <windows.h>

#include <cstdio>
#include <string_view>

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view verb = argc > 1 ? argv[1] : L"";
  const bool define = verb == L"define" && argc == 4;
  if (!define && !(verb == L"remove" && argc == 3)) {
    std::fputs("usage: dosdevice define NAME TARGET | remove NAME\n", stderr);
    return 2;
  }
  const DWORD flags = define ? DDD_RAW_TARGET_PATH : DDD_REMOVE_DEFINITION;
  if (!::DefineDosDeviceW(flags, argv[2], define ? argv[3] : nullptr)) {
    std::fprintf(stderr, "dosdevice: DefineDosDevice %ls: error %lu\n", argv[2], ::GetLastError());
    return 1;
  }
  return 0;
}
