#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file/file.h"
#include "platform/file/folders.h"
#include "platform/file/path.h"
#include "platform/file/temporary.h"
#include "platform/windows/error.h"
#include "platform/windows/wide.h"

namespace platform::file {
namespace {

using windows::Widen;

std::string randomSuffix() {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, detail::kTemporaryChars.size() - 1);
  std::string s(6, ' ');
  for (char& c : s) c = detail::kTemporaryChars[pick(gen)];
  return s;
}

struct handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

// The permission bits have no Windows counterpart; a new file inherits its folder's access list.
errors::Error ReplaceAtomic(const std::string& path, std::string_view contents, unsigned,
                            Links links) {
  std::string target = path;
  std::error_code ec;
  // A link keeps pointing at the file it names, unless it is to be replaced.
  if (links == Links::Follow && std::filesystem::is_symlink(Widen(path), ec)) {
    auto real = std::filesystem::canonical(Widen(path), ec);
    if (!ec) {
      auto u8 = real.generic_u8string();
      target.assign(u8.begin(), u8.end());
    }
  }
  auto slash = target.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  // Not shared while it is written: a sweep of leftovers cannot delete a file still in use.
  std::string tmp;
  handle f;
  for (int attempt = 0; attempt < 100 && f.h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = dir + "/" + detail::TemporaryPrefix(base) + randomSuffix();
    f.h = ::CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (f.h == INVALID_HANDLE_VALUE) return windows::SysError("open", path, ::GetLastError());

  auto fail = [&](errors::Error err) {
    if (f.h != INVALID_HANDLE_VALUE) ::CloseHandle(f.h);
    f.h = INVALID_HANDLE_VALUE;
    ::DeleteFileW(Widen(tmp).c_str());
    return err;
  };
  while (!contents.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(f.h, contents.data(), chunk, &written, nullptr)) {
      return fail(windows::SysError("write", path, ::GetLastError()));
    }
    contents.remove_prefix(written);
  }
  if (!::FlushFileBuffers(f.h)) return fail(windows::SysError("sync", path, ::GetLastError()));
  HANDLE h = f.h;
  f.h = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(h)) return fail(windows::SysError("close", path, ::GetLastError()));
  if (!::MoveFileExW(Widen(tmp).c_str(), Widen(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(windows::SysError("rename", tmp + " " + target, ::GetLastError()));
  }
  return {};
}

Removed RemoveStaleTemporaries(const std::string& folder, std::string_view name) {
  Removed out;
  WIN32_FIND_DATAW found;
  HANDLE find =
      ::FindFirstFileW(Widen(folder + "/" + detail::TemporaryPrefix(name) + "*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      out.err = windows::SysError("open", folder, code);
    }
    return out;
  }
  do {
    std::string entry = windows::Narrow(found.cFileName);
    if (!detail::IsTemporaryOf(entry, name)) continue;
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    std::string path = folder + "/" + entry;
    if (!::DeleteFileW(Widen(path).c_str())) {
      DWORD code = ::GetLastError();
      // A replacement still writing it holds it unshared: no leftover.
      if (!out.err && code != ERROR_FILE_NOT_FOUND && code != ERROR_SHARING_VIOLATION) {
        out.err = windows::SysError("remove", path, code);
      }
      continue;
    }
    out.paths.push_back(std::move(path));
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return out;
}

// Access lists have no owner/others split worth a warning here.
bool WritableByOthers(const std::string&) { return false; }

namespace detail {

namespace {

// A security descriptor from an SDDL text, freed with the object.
class descriptor {
 public:
  explicit descriptor(const std::string& sddl) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            Widen(sddl).c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
      sd_ = nullptr;
    }
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() {
    if (sd_) ::LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

}  // namespace

errors::Error MakeFolders(const std::filesystem::path& target,
                          const std::vector<std::filesystem::path>& missing, unsigned mode) {
  const descriptor leaf(WindowsFolderAccess(mode));
  const descriptor parent(WindowsFolderAccess(0755));
  if (!leaf.get() || !parent.get()) {
    return windows::CallError("ConvertStringSecurityDescriptorToSecurityDescriptorW",
                              ::GetLastError());
  }
  // From the top down, each with its list from the start: no moment in which another account
  // could plant something in it or put a junction in its place.
  const std::filesystem::path normal = target.lexically_normal();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), *it == normal ? leaf.get() : parent.get(),
                           FALSE};
    if (::CreateDirectoryW(it->c_str(), &sa)) continue;
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS) continue;  // made meanwhile by someone else
    return NamedFailure(GenericTextOf(target),
                        std::error_code(static_cast<int>(code), std::system_category()));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(target, ec)) {
    return NamedFailure(GenericTextOf(target), std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

}  // namespace detail
}  // namespace platform::file
