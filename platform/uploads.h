// Uploads that never destroy a file: the blocks go into a new file without a
// name in the target's folder, and the file takes the target's name only
// once it is whole and on disk. The target's folder is found below the root
// without leaving it, through links neither, and nothing is written through
// a link.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/files.h"

namespace brantlow::platform {

inline constexpr int kNameCapacity = 256;  // one name in a folder, terminator included
// Where the file system has no files without a name, an upload is written
// under this prefix and random hex digits until it is put in place.
inline constexpr const char* kHiddenUploadPrefix = ".brantlow-upload-";

struct PendingUpload {
  int folder = -1;                // the target's folder
  char name[kNameCapacity] = {};  // the target's name in it
  // Where the file system has no files without a name: the hidden name the
  // blocks are written under meanwhile. Empty otherwise.
  char hidden[kNameCapacity] = {};
};

enum class UploadStart {
  Started,
  Exists,         // the target exists and may not be replaced
  Denied,         // a folder, a file that may not be written, a folder that does not exist or leaves the root
  NoDescriptors,  // the process or the system has no descriptor left to open a file or a folder
};

// Starts the upload of `name`, a path below `root` (both separators; `root`
// empty for the working directory), where a component that does not exist is
// taken without ASCII letter case like a read's, and a new file takes the
// name as sent. `file` is where the blocks go. `replace` false: an existing
// target refuses the upload.
UploadStart startUpload(const char* root, const char* name, bool replace, FileHandle& file, PendingUpload& upload);

enum class UploadEnd {
  InPlace,
  Exists,  // the target appeared meanwhile and may not be replaced; nothing changed
  // The file could not be flushed or named, and nothing changed; or its
  // folder could not be flushed after it was named.
  Failed,
};
// Flushes `file` to disk and gives it the target's name: over the target
// when `replace`, keeping the replaced file's permission bits, and beside no
// existing file when not; then flushes the folder, so that the name is on
// disk too.
UploadEnd finishUpload(FileHandle file, PendingUpload& upload, bool replace);
// Test API: how many folders finishUpload has flushed; and uploads written
// under hidden names, as where the file system has no files without a name.
uint64_t folderFlushes();
void useHiddenNamesForTesting(bool always);

// Lets go of the upload: what was written and not put in place goes, and the
// folder is as it was. After finishUpload it only closes. `file` is closed
// by its owner.
void endUpload(PendingUpload& upload);
// Whether the last component of `name` (either separator) begins with
// kHiddenUploadPrefix, in any ASCII letter case: such a name is an upload in
// progress, never a file to serve or to replace.
bool isHiddenUploadName(std::string_view name);

// Removes from `root` (not from the folders below it) the regular files
// whose names are exactly those of hidden uploads and that no running upload
// holds: what a server that was killed left behind. How many it removed.
int removeLeftoverUploads(const char* root);

// Asks the system to start writing `length` bytes from `offset` to the disk,
// without waiting for them.
void startWriteback(FileHandle file, int64_t offset, int64_t length);

}  // namespace brantlow::platform
