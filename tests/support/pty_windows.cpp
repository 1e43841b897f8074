// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstdint>
#include <string>
#include <utility>

#include "platform/windows/wide.h"
#include "tests/support/pty.h"

namespace testsupport {
namespace {

// A pseudo-terminal on the Linux side of Wine, played by a helper process. Given the Wine prefix,
// the helper links the line into the prefix's dosdevices folder as the first free COM port from
// COM100 up (a link is made or refused at once, so tests running side by side never share one),
// and Windows programs open it by that name; without a prefix it names the line itself
// (/dev/pts/N, Z:\dev\pts\N to Windows programs). The link goes when the helper ends.
// Wine makes DOS device names only from the links it finds as it starts, so the test gives the
// new COM name one in the object namespace for as long as the line lives: QueryDosDevice then
// knows it, as Windows knows a plugged-in port.
// The helper reaches the test over loopback TCP: it first sends the name and the line's path,
// separated by a tab, on one line; then every message is a mode byte ('q': answer once
// the bytes are queued on the port side, 's': at once), a four-byte length and the bytes, which
// it writes as the device; it answers 'k'. Closing the connection unplugs the device.
constexpr const char* kHelper = R"(import array, fcntl, os, pty, socket, sys, termios, time
m, s = pty.openpty()
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
link = None
name = os.ttyname(s)
if len(sys.argv) > 2 and sys.argv[2]:
    for n in range(100, 256):
        try:
            os.symlink(name, os.path.join(sys.argv[2], "dosdevices", "com%d" % n))
        except FileExistsError:
            continue
        link = os.path.join(sys.argv[2], "dosdevices", "com%d" % n)
        name = "COM%d" % n
        break
def take(n):
    b = b""
    while len(b) < n:
        got = c.recv(n - len(b))
        if not got:
            return None
        b += got
    return b
try:
    c.sendall(name.encode() + b"\t" + os.ttyname(s).encode() + b"\n")
    while True:
        head = take(5)
        if head is None:
            break
        data = take(int.from_bytes(head[1:], "little"))
        os.write(m, data)
        until = time.time() + 10
        while head[:1] == b"q" and time.time() < until:
            n = array.array("i", [0])
            fcntl.ioctl(s, termios.FIONREAD, n)
            if n[0] >= len(data):
                break
            time.sleep(0.001)
        c.sendall(b"k")
finally:
    if link:
        os.remove(link)
    os.close(m)
)";

// The Wine prefix, which Wine passes on in the environment; empty elsewhere.
std::wstring winePrefix() {
  wchar_t buf[4096];
  DWORD n = ::GetEnvironmentVariableW(L"WINEPREFIX", buf, static_cast<DWORD>(std::size(buf)));
  return n > 0 && n < std::size(buf) ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

struct Pty::Impl {
  bool started = false;
  SOCKET listener = INVALID_SOCKET;
  SOCKET conn = INVALID_SOCKET;
  HANDLE process = nullptr;
  HANDLE dosName = nullptr;  // the COM name's link in the object namespace
  std::string name;
};

namespace {

// The COM name as a DOS device, pointing at the line through Wine's unix path prefix. nullptr
// when the name is known already (a link Wine found as it started) or cannot be made.
HANDLE defineDosName(const std::string& name, const std::string& line) {
  struct Unicode {
    USHORT length, capacity;
    PWSTR text;
  };
  struct Attributes {
    ULONG length;
    HANDLE root;
    Unicode* name;
    ULONG attributes;
    void* security;
    void* quality;
  };
  using Create = LONG(WINAPI*)(HANDLE*, ACCESS_MASK, Attributes*, Unicode*);
  auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtCreateSymbolicLinkObject")));
  if (!create) return nullptr;
  std::wstring link = L"\\??\\" + platform::windows::Widen(name);
  std::wstring target = L"\\??\\unix" + platform::windows::Widen(line);
  Unicode linkName{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2),
                   link.data()};
  Unicode targetName{static_cast<USHORT>(target.size() * 2), static_cast<USHORT>(target.size() * 2),
                     target.data()};
  constexpr ULONG kCaseInsensitive = 0x40;
  constexpr ACCESS_MASK kAllAccess = 0xF0001;
  Attributes attributes{sizeof(Attributes), nullptr, &linkName, kCaseInsensitive, nullptr, nullptr};
  HANDLE h = nullptr;
  return create(&h, kAllAccess, &attributes, &targetName) >= 0 ? h : nullptr;
}

}  // namespace

Pty::Pty() : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
  d.started = true;
  d.listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (d.listener == INVALID_SOCKET ||
      ::bind(d.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(d.listener, 1) != 0 ||
      ::getsockname(d.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  // The script as hex text: nothing in it for the command line's quoting to change.
  std::wstring hex;
  for (unsigned char c : std::string_view(kHelper)) {
    hex += L"0123456789abcdef"[c >> 4];
    hex += L"0123456789abcdef"[c & 15];
  }
  std::wstring cmd = L"python3 -c \"exec(bytes.fromhex('" + hex + L"'))\" " +
                     std::to_wstring(ntohs(addr.sin_port)) + L" \"" + winePrefix() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(L"Z:\\usr\\bin\\python3", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi))
    return;
  d.process = pi.hProcess;
  ::CloseHandle(pi.hThread);
  timeval limit{10, 0};
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(d.listener, &ready);
  const int ready_count = ::select(0, &ready, nullptr, nullptr, &limit);
  if (ready_count == SOCKET_ERROR) {
    // Seen under Wine about once in some dozen runs of a test program: the listener, alive a
    // moment ago, is no socket to select (WSAENOTSOCK). Its handle may name another object by
    // now, so it is left open rather than closed; the line is simply not made. The helper ends
    // with this process, and takes no name another line needs: no wait for it either.
    d.listener = INVALID_SOCKET;
    ::CloseHandle(std::exchange(d.process, nullptr));
    return;
  }
  if (ready_count != 1) return;
  d.conn = ::accept(d.listener, nullptr, nullptr);
  std::string line;
  char c;
  while (d.conn != INVALID_SOCKET && ::recv(d.conn, &c, 1, 0) == 1 && c != '\n') line += c;
  const std::size_t tab = line.find('\t');
  const std::string path = tab == std::string::npos ? std::string() : line.substr(tab + 1);
  line = line.substr(0, tab);
  if (line.starts_with("COM") && !path.empty()) d.dosName = defineDosName(line, path);
  if (line.starts_with("/")) {
    line = "Z:" + line;
    for (char& ch : line) ch = ch == '/' ? '\\' : ch;
  }
  d.name = line;
}

Pty::~Pty() {
  Unplug();
  if (impl_->dosName) ::CloseHandle(impl_->dosName);
  if (impl_->listener != INVALID_SOCKET) ::closesocket(impl_->listener);
  if (impl_->process) {
    // The helper removes its link as it ends: the name is free again once it has.
    ::WaitForSingleObject(impl_->process, 10000);
    ::CloseHandle(impl_->process);
  }
  if (impl_->started) ::WSACleanup();
}

const std::string& Pty::Name() const { return impl_->name; }

bool Pty::Send(std::string_view bytes, bool queued) {
  if (impl_->conn == INVALID_SOCKET) return false;
  std::string msg(1, queued ? 'q' : 's');
  auto n = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) msg += static_cast<char>((n >> (8 * i)) & 0xff);
  msg += bytes;
  if (::send(impl_->conn, msg.data(), static_cast<int>(msg.size()), 0) !=
      static_cast<int>(msg.size()))
    return false;
  char ack = 0;
  return ::recv(impl_->conn, &ack, 1, 0) == 1 && ack == 'k';
}

void Pty::Unplug() {
  if (impl_->conn != INVALID_SOCKET) ::closesocket(impl_->conn);
  impl_->conn = INVALID_SOCKET;
}

}  // namespace testsupport
