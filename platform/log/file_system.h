// What the file output needs of the system, one implementation per system. Names are UTF-8 and use
// slashes; a handle is an open file, kNoFile none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log::sys {

using Handle = std::intptr_t;
inline constexpr Handle kNoFile = -1;

// Creates dir and its missing parents (bits 0750 where the system has them, whatever the umask);
// true when it is a folder afterwards.
bool MakeDirs(const std::string& dir);

// Opens path for appending, creating it (bits 0600 where the system has them, whatever the umask);
// size is its size. Where the system has links, a link at path is not followed and anything else
// that is no regular file is not written either: kNoFile with refused set, so that a link planted
// in the log folder cannot make the program append to (or create) a file elsewhere.
Handle OpenAppend(const std::string& path, std::int64_t& size, bool& refused);

// Appends data in one write where the system allows; an entry that does not fit whole is cut off
// again and false returned, so that the next entry is not glued to its remains.
bool AppendWhole(Handle h, std::string_view data);

void Close(Handle h);

// Replaces whatever non-folder is at link by a symbolic link to target (a name in the same
// folder). Failures are ignored: creating links may need rights the process lacks.
void Relink(const std::string& link, const std::string& target);

struct DirFile {
  std::string name;
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;
};
// The entries of folder that are no folders, with the modification time of the entry itself (a
// link's own). Empty when the folder cannot be read.
std::vector<DirFile> ListFiles(const std::string& folder);

void Remove(const std::string& path);

}  // namespace platform::log::sys
