#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/log/file_system.h"
#include "platform/windows/wide.h"

namespace platform::log::sys {
namespace {

HANDLE handleOf(Handle h) { return reinterpret_cast<HANDLE>(h); }

// FILETIME counts 100 ns steps from 1601; only the order of the times matters here.
void split(const FILETIME& ft, std::int64_t& sec, std::int64_t& nsec) {
  std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  sec = static_cast<std::int64_t>(t / 10000000);
  nsec = static_cast<std::int64_t>(t % 10000000) * 100;
}

}  // namespace

bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  std::filesystem::path p(windows::Widen(dir));
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  return std::filesystem::is_directory(p, ec);
}

Handle OpenAppend(const std::string& path, std::int64_t& size, bool& refused) {
  refused = false;
  // Others may read, rename and remove the file while it is written, as on Linux (pruning in
  // another process, an operator's tail).
  HANDLE h = ::CreateFileW(windows::Widen(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoFile;
  LARGE_INTEGER li{};
  size = ::GetFileSizeEx(h, &li) ? li.QuadPart : 0;
  return reinterpret_cast<Handle>(h);
}

bool AppendWhole(Handle handle, std::string_view data) {
  HANDLE h = handleOf(handle);
  LARGE_INTEGER start{};
  if (!::GetFileSizeEx(h, &start)) return false;
  size_t done = 0;
  while (done < data.size()) {
    // Every write goes to the end of the file, whoever else appended meanwhile.
    OVERLAPPED at{};
    at.Offset = at.OffsetHigh = 0xFFFFFFFF;
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    if (!::WriteFile(h, data.data() + done, chunk, &n, &at) || n == 0) break;
    done += n;
  }
  if (done == data.size()) return true;
  // A full disk took part of the entry: cut it off.
  if (done > 0) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile = start;
    (void)::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end);
  }
  return false;
}

void Close(Handle h) { ::CloseHandle(handleOf(h)); }

void Relink(const std::string& link, const std::string& target) {
  std::wstring wlink = windows::Widen(link);
  DWORD attrs = ::GetFileAttributesW(wlink.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::DeleteFileW(wlink.c_str());
  }
  // Without administrator rights this works only in developer mode; the dated file is what
  // matters, so a refusal is of no consequence.
  (void)::CreateSymbolicLinkW(wlink.c_str(), windows::Widen(target).c_str(),
                              SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
}

std::vector<DirFile> ListFiles(const std::string& folder) {
  std::vector<DirFile> out;
  WIN32_FIND_DATAW fd{};
  HANDLE f = ::FindFirstFileExW(windows::Widen(folder + "/*").c_str(), FindExInfoBasic, &fd,
                                FindExSearchNameMatch, nullptr, 0);
  if (f == INVALID_HANDLE_VALUE) return out;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    DirFile e;
    e.name = windows::Narrow(fd.cFileName);
    // The entry's own time: for a link, the link's, as Linux's lstat gives.
    split(fd.ftLastWriteTime, e.mtimeSec, e.mtimeNsec);
    out.push_back(std::move(e));
  } while (::FindNextFileW(f, &fd));
  ::FindClose(f);
  return out;
}

void Remove(const std::string& path) { ::DeleteFileW(windows::Widen(path).c_str()); }

}  // namespace platform::log::sys
