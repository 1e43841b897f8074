// Files as the program keeps them: replaced whole so that no reader ever sees half of one,
// folders made on demand, and the leftovers of a replacement that was killed half-way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::file {

// Permission bits of a file that ReplaceAtomic creates.
inline constexpr unsigned kNewFileMode = 0644;

// What ReplaceAtomic does with a symbolic link at the path: write the file it names, or put the
// new file in the link's place, so that a link planted there never redirects the write.
enum class Links { Follow, Replace };

// Replaces the file at path with contents so that a crash at any point leaves either the old or
// the new text: a temporary file ".<name>.XXXXXX" beside it is written, flushed and renamed over
// it, then the folder is flushed. An existing file keeps its permission bits (and owner, where
// allowed) and a link keeps pointing at the file it names; a new file gets mode. The errors name
// the step and path ("open <path>: <reason>", likewise chmod, write, sync, close) except the
// rename, which names both files ("rename <temporary> <target>: <reason>"). With Links::Replace a
// link is replaced by the new file, which gets mode.
errors::Error ReplaceAtomic(const std::string& path, std::string_view contents,
                            unsigned mode = kNewFileMode, Links links = Links::Follow);

// True when others than its owner may create, rename or remove files in folder (Linux: the group
// or other write bit); false where the system has no such bits or folder cannot be examined.
bool WritableByOthers(const std::string& folder);

// Bits for CreateFolders that leave new folders as the umask makes them.
inline constexpr unsigned kUmaskFolderMode = 0777;

// Creates the folder path (UTF-8) and its missing parents; an existing folder is fine. A failure
// names the first folder on the way down that could not be made: "mkdir <folder>: <reason>".
// Linux: every folder made here gets exactly mode, whatever the umask, unless mode is
// kUmaskFolderMode. Windows: the folder gets the protected access list WindowsFolderAccess(mode),
// its missing parents WindowsFolderAccess(0755), instead of what ProgramData would pass on (where
// any user may create files). Folders that existed keep their bits or list: an administrator may
// have set them.
errors::Error CreateFolders(const std::string& path, unsigned mode = kUmaskFolderMode);

// The access list, as an SDDL text, of a folder that CreateFolders makes on Windows for mode: full
// control for SYSTEM and Administrators, and read and execute for Users when mode lets others read
// and enter (o+rx); nothing inherited from the parent.
std::string WindowsFolderAccess(unsigned mode);

struct Removed {
  std::vector<std::string> paths;  // what was removed
  errors::Error err;               // the first failure; the other files were still tried
};

// Removes from folder the temporary files that ReplaceAtomic of <folder>/<name> leaves behind when
// killed: regular files named exactly ".<name>.XXXXXX". While a replacement runs in that folder
// (in any process) nothing is removed, so that only files no one will rename are taken. A missing
// folder has nothing to remove.
Removed RemoveStaleTemporaries(const std::string& folder, std::string_view name);

}  // namespace platform::file
