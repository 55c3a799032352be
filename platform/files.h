// File access under the rules of the original platform: regular files only
// for reading, both separators, names matched without regard to ASCII case.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brantlow::platform {

using FileHandle = int;
inline constexpr FileHandle kInvalidFile = -1;

// Creation dispositions, with the values the settings store derives.
inline constexpr uint32_t CREATE_NEW = 1;     // fail when the file exists
inline constexpr uint32_t CREATE_ALWAYS = 2;  // create or replace

// Whether `path` names an entry of any kind; a link counts as itself, wherever
// it leads.
bool entryExists(const std::string& path);

// The name under which `name` exists in `folder` (empty: the working
// directory): the name itself where it exists, since the exact name always
// wins, else the entry that equals it without ASCII letter case, the first in
// byte order where several do; empty when neither exists. `exists` asks
// whether the folder holds an entry of a name, for a caller that holds the
// folder open; without it, the joined path is asked.
std::string existingName(const std::string& folder, std::string_view name);
std::string existingName(const std::string& folder, std::string_view name,
                         const std::function<bool(const std::string&)>& exists);

// `\` and `/` both separate components; each component is taken as
// existingName finds it, as sent below the first that exists in neither way.
// Returns the path to hand to the system.
std::string resolvePath(const char* path);

// A regular file for reading; a directory, FIFO or device is refused like a
// missing file, and opening one never blocks. On failure errno says why:
// EMFILE or ENFILE when no descriptor was left for it.
FileHandle openForReading(const char* path);
// Whether `path`, resolved as openForReading resolves it, names a folder
// (through a link too).
bool isFolder(const char* path);

ssize_t readFile(FileHandle file, void* buffer, size_t length);  // -1 on failure
// Reads at `offset` into `count` buffers of `each` bytes, in as few reads as
// the system takes, without moving the file's position: the bytes read,
// short only at the end of the file, or -1 on failure.
ssize_t readBlocksAt(FileHandle file, uint8_t* const* buffers, int count, size_t each, int64_t offset);
// The file's position, and moving it; -1 on failure.
int64_t filePosition(FileHandle file);
int64_t seekFile(FileHandle file, int64_t position);
bool writeFile(FileHandle file, const void* data, size_t length);  // all or failure
int64_t fileSize(FileHandle file);                                 // -1 on failure
void closeFile(FileHandle& file);                                  // sets it to kInvalidFile
void adviseSequential(FileHandle file);

// Bytes available to the caller on the volume holding `directory`; false when
// the query fails.
bool freeBytesAvailable(const char* directory, uint64_t& bytes);

}  // namespace brantlow::platform
