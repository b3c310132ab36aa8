#pragma once
// Files in a folder that someone else controls: the guest writes the shared folder, and may put
// links, directories, FIFOs or huge sparse files where the program expects a small text file.
// A name is resolved inside its folder one component at a time, through descriptors opened
// without following links, so that nothing outside the folder is ever opened or removed, also
// when the folder changes while a name is resolved. Links whose target stays inside the folder
// are followed; a link with an absolute target counts as leaving it. No call blocks on a FIFO or
// reads more than its bound. Stateless; any thread.
//
// Results shared by every function here:
//   ERR_BAD_FILENAME     the name is empty, absolute, longer than PATH_MAX, or resolves outside
//                        the folder (through "..", a link at any component, or over 40 links)
//   ERR_FILE_MISSING     the file, a directory on its way, or the folder itself does not exist
//                        (a link inside the folder that points to nothing counts as missing)
//   ERR_BAD_FILE_FORMAT  the name is there but is not a regular file (a directory, a FIFO, a
//                        socket, a device)
//   ERR_FILE_TOO_BIG     a regular file larger than the caller's bound
//   ERR_OPEN             the system refused to open it (permissions, out of descriptors)
#include <cstddef>
#include <cstdint>
#include <string>

// The path of `name` inside `folder`, with every link followed and every "." and ".." taken out:
// `folder` + "/" + the components inside it. The last component need not exist. Returns 0 with
// `path` set, ERR_BAD_FILENAME or ERR_FILE_MISSING (a directory on the way is missing); `path`
// untouched on failure. A path can be overtaken by a change to the folder before it is used:
// to read or remove, use the calls below.
int resolve_guest_path(const std::string& folder, const std::string& name, std::string& path);

// Opens `name` inside `folder` for reading, without blocking and without becoming its
// controlling terminal, and only when it is a regular file of at most `max_bytes` bytes (checked
// on the open descriptor). Returns 0 with `fd` set (close-on-exec; the caller closes it), or one
// of the results above with `fd` untouched.
int open_guest_file(const std::string& folder, const std::string& name, uint64_t max_bytes,
                    int& fd);

// Reads the whole of `name` inside `folder` into `out`, when it is a regular file of at most
// `max_bytes` bytes. A larger file is refused from its size alone, without reading it. Returns 0,
// one of the results above (also when the file grows past the bound while it is read), or
// ERR_READ; `out` untouched on failure.
int read_guest_file(const std::string& folder, const std::string& name, size_t max_bytes,
                    std::string& out);

// What tells one state of a regular file's contents from another without reading them: the
// file's identity, size and modification and change times (ns). A file written again in place
// within the same tick of the file system's clock, to the same size, keeps its stamp: see
// guest_file_has_stamp.
struct GUEST_FILE_STAMP {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = -1;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;

    bool operator==(const GUEST_FILE_STAMP& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified_ns == other.modified_ns && changed_ns == other.changed_ns;
    }
    bool operator!=(const GUEST_FILE_STAMP& other) const { return !(*this == other); }
};

// Reads the last `bytes` bytes of `name` inside `folder` into `out` (all of a shorter file), when
// it is a regular file of any size. Returns 0, one of the results above, or ERR_READ; `out`
// untouched on failure. With `stamp`, also sets it to the file's stamp as it was opened (before
// the read: a change while it is read gives a later stamp).
int read_guest_file_tail(const std::string& folder, const std::string& name, size_t bytes,
                         std::string& out, GUEST_FILE_STAMP* stamp = nullptr);

// True when `name` inside `folder` is, right now, the regular file of `stamp`: one stat of the
// path, which opens nothing and so cannot block. Whatever the path leads through, a match is
// the very file that a read inside the folder stamped, unchanged since, so that what was read
// from it still holds; anything else (a missing file, another file, a link swapped in, a changed
// size or time) is false, and the caller reads it again through the calls above. Two stats of
// the same stamp at least a tick of the file system's clock apart also cover a rewrite within
// the tick of the read: read again after the first match, and trust the second.
bool guest_file_has_stamp(const std::string& folder, const std::string& name,
                          const GUEST_FILE_STAMP& stamp);

// True when `name` inside `folder` is there, of whatever kind (links inside the folder followed).
// A name that resolves outside the folder, or that cannot be resolved, counts as absent.
bool guest_file_exists(const std::string& folder, const std::string& name);

// Removes `name` inside `folder`. Links on the way are followed when they stay inside the folder;
// a link in the last place is removed itself, never its target. Returns 0 when the name is gone
// (also when it was never there), ERR_BAD_FILENAME, ERR_FILE_MISSING when the folder itself is
// missing, or ERR_UNLINK (a directory, or the system refused).
int remove_guest_file(const std::string& folder, const std::string& name);
