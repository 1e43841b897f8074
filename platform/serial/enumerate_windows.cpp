// clang-format off
#include <initguid.h>  // before devguid.h: defines the class GUIDs here
#include <windows.h>
#include <devguid.h>
// clang-format on
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cwctype>
#include <memory>
#include <string>

#include "platform/serial/enumerate.h"
#include "platform/windows/error.h"
#include "platform/windows/wide.h"

namespace platform::serial {

namespace {

namespace win = platform::windows;

struct DevInfoFree {
  void operator()(HDEVINFO set) const { ::SetupDiDestroyDeviceInfoList(set); }
};
using DevInfo = std::unique_ptr<std::remove_pointer_t<HDEVINFO>, DevInfoFree>;

// The port's name, the value PortName of its device key; empty when it has none.
std::string portName(HDEVINFO set, SP_DEVINFO_DATA& dev) {
  HKEY key = ::SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE) return {};
  wchar_t buf[256];
  DWORD size = sizeof buf;
  LONG r = ::RegGetValueW(key, nullptr, L"PortName", RRF_RT_REG_SZ, nullptr, buf, &size);
  ::RegCloseKey(key);
  if (r != ERROR_SUCCESS || size < sizeof(wchar_t)) return {};
  return win::Narrow(std::wstring_view(buf, size / sizeof(wchar_t) - 1));
}

std::string instanceID(HDEVINFO set, SP_DEVINFO_DATA& dev) {
  wchar_t buf[MAX_DEVICE_ID_LEN + 1];
  if (!::SetupDiGetDeviceInstanceIdW(set, &dev, buf, static_cast<DWORD>(std::size(buf)), nullptr))
    return {};
  return win::Narrow(buf);
}

std::string parentID(DEVINST inst) {
  DEVINST parent = 0;
  if (::CM_Get_Parent(&parent, inst, 0) != CR_SUCCESS) return {};
  wchar_t buf[MAX_DEVICE_ID_LEN + 1];
  if (::CM_Get_Device_IDW(parent, buf, static_cast<ULONG>(std::size(buf)), 0) != CR_SUCCESS)
    return {};
  return win::Narrow(buf);
}

// A text property of the device; empty when it has none.
std::string textProperty(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD property) {
  wchar_t buf[512];
  DWORD type = 0;
  DWORD size = 0;
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &dev, property, &type, reinterpret_cast<BYTE*>(buf),
                                           sizeof buf - sizeof *buf, &size) ||
      type != REG_SZ)
    return {};
  buf[size / sizeof(wchar_t)] = L'\0';  // the stored text need not end in a zero
  return win::Narrow(buf);
}

class SetupApiSource : public TtySource {
 public:
  errors::Result<std::vector<TtyDevice>> TtyDevices() override {
    DevInfo set(::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT));
    if (set.get() == INVALID_HANDLE_VALUE) {
      (void)set.release();
      return errors::Fail(win::CallError("SetupDiGetClassDevs", ::GetLastError()));
    }
    std::vector<TtyDevice> out;
    for (DWORD i = 0;; ++i) {
      SP_DEVINFO_DATA dev{};
      dev.cbSize = sizeof dev;
      if (!::SetupDiEnumDeviceInfo(set.get(), i, &dev)) {
        DWORD err = ::GetLastError();
        if (err == ERROR_NO_MORE_ITEMS) break;
        return errors::Fail(win::CallError("SetupDiEnumDeviceInfo", err));
      }
      // A device may go away between the listing and these look-ups; it then has no name and
      // is left out.
      std::string name = portName(set.get(), dev);
      if (name.empty()) continue;
      std::string shown = textProperty(set.get(), dev, SPDRP_FRIENDLYNAME);
      if (shown.empty()) shown = textProperty(set.get(), dev, SPDRP_DEVICEDESC);
      out.push_back(WindowsPort(name, instanceID(set.get(), dev), parentID(dev.DevInst), shown));
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<TtySource> NewSystemSource() { return std::make_unique<SetupApiSource>(); }

bool HasLinkFolders() { return false; }

errors::Result<std::string> ResolvePortName(const std::string& name) {
  std::wstring device = win::Widen(name);
  for (std::wstring_view prefix : {L"\\\\.\\", L"\\\\?\\"}) {
    if (device.starts_with(prefix)) device.erase(0, prefix.size());
  }
  for (wchar_t& c : device) c = static_cast<wchar_t>(std::towupper(c));
  // Only names of devices: a path with folders in it is no port.
  if (device.empty() || device.find_first_of(L"\\/:") != std::wstring::npos)
    return errors::Fail(win::CallError("QueryDosDevice", ERROR_FILE_NOT_FOUND));
  wchar_t target[1024];
  if (::QueryDosDeviceW(device.c_str(), target, static_cast<DWORD>(std::size(target))) == 0) {
    // A target too long for the buffer still is a device.
    if (DWORD err = ::GetLastError(); err != ERROR_INSUFFICIENT_BUFFER)
      return errors::Fail(win::CallError("QueryDosDevice", err));
  }
  return win::Narrow(device);
}

}  // namespace platform::serial
