// The system calls behind the file-system operations. Each returns its result, or
// -errno as the kernel's own helpers do; interrupted calls are made again.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar {

/// What statx reports of a file, in the form os.stat_result is built from.
struct StatFields {
    uint64_t mode = 0, ino = 0, dev = 0, nlink = 0, uid = 0, gid = 0, size = 0;
    int64_t atime_sec = 0, mtime_sec = 0, ctime_sec = 0;
    uint32_t atime_nsec = 0, mtime_nsec = 0, ctime_nsec = 0;
    uint64_t blksize = 0, blocks = 0, rdev = 0;
    uint64_t mount_id = 0;   ///< 0 when the kernel does not report it
};

/// The statx mask the operations ask for: what os.stat reports, and the mount.
constexpr unsigned kStatMask = STATX_BASIC_STATS | STATX_MNT_ID;

/// Converts what statx filled in.
StatFields stat_fields(const struct statx& st) noexcept;

/// statx of `path` from `dir_fd` (AT_EMPTY_PATH with "" for the descriptor itself).
int stat_at(int dir_fd, const char* path, int flags, StatFields& out) noexcept;

/// Opens `path` only if the kernel can look it up from its caches alone: a descriptor,
/// or -EAGAIN when it cannot (and for O_CREAT, O_TRUNC and O_TMPFILE, which it never
/// tries). The lookup then cannot wait for a disk or a server; whether the open itself
/// may is the caller's concern (see MountTable). `no_symlinks` refuses symbolic links on
/// the way with -ELOOP. The open does not wait for the other end of a FIFO, as an
/// O_NONBLOCK open would not, but the descriptor has O_NONBLOCK only when `flags` asks
/// for it. -ENOSYS on a kernel without openat2.
int open_cached(int dir_fd, const char* path, int flags, mode_t mode, bool no_symlinks) noexcept;
/// openat(2).
int open_at(int dir_fd, const char* path, int flags, mode_t mode) noexcept;
/// close(2), never made again: on Linux the descriptor is gone whatever it reports.
int close_fd(int fd) noexcept;
/// stat_at for a path the kernel can look up from its caches alone, without opening the
/// file or asking its file system for anything but its attributes: -EAGAIN when it
/// cannot, -ELOOP at a symbolic link on the way with `no_symlinks`.
int stat_cached(int dir_fd, const char* path, bool follow_symlinks, bool no_symlinks,
                StatFields& out) noexcept;

int rename_at(int old_dir, const char* old_path, int new_dir, const char* new_path) noexcept;
/// unlinkat(2); with AT_REMOVEDIR in `flags`, rmdir.
int unlink_at(int dir_fd, const char* path, int flags) noexcept;
int mkdir_at(int dir_fd, const char* path, mode_t mode) noexcept;
int symlink_at(const char* target, int dir_fd, const char* path) noexcept;
/// linkat(2); AT_SYMLINK_FOLLOW in `flags` links what a final symbolic link names.
int link_at(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) noexcept;
/// fchmodat(2); AT_SYMLINK_NOFOLLOW in `flags` changes a symbolic link itself, which
/// Linux refuses (EOPNOTSUPP), as os.chmod reports it.
int chmod_at(int dir_fd, const char* path, mode_t mode, int flags) noexcept;
/// The target of the symbolic link, whatever its length.
int read_link_at(int dir_fd, const char* path, std::string& target) noexcept;
/// faccessat(3): 0 when allowed.
int access_at(int dir_fd, const char* path, int mode, int flags) noexcept;
/// statvfs(3) of a path, or fstatvfs(3) of `fd` when `path` is null.
int stat_vfs(const char* path, int fd, struct statvfs& out) noexcept;
/// sendfile(2): the count sent. A null `offset` sends from the input's own position;
/// the kernel refuses a negative one, as it refuses a count past the largest ssize_t.
int64_t send_file(int out_fd, int in_fd, const int64_t* offset, uint64_t count) noexcept;

/// fsync(2), or fdatasync(2) with `datasync`.
int sync_fd(int fd, bool datasync) noexcept;
/// A descriptor this code opened, closed when its owner goes.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) noexcept : fd_(fd) {}
    ~OwnedFd();
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const noexcept { return fd_; }
    /// Closes the descriptor now: 0 or -errno, as close(2) reports it.
    int close() noexcept;

private:
    int fd_;
};

/// Copies `in_fd` from its position to its end onto `out_fd` at its position, in the
/// kernel: copy_file_range (which shares the blocks where the file system can), then
/// sendfile where that refuses the pair, then reads and writes where both refuse it.
/// The bytes copied, or -errno.
int64_t copy_data(int in_fd, int out_fd) noexcept;

/// What copy_metadata copies, as shutil's copymode and copystat do.
enum class MetaCopy : uint8_t {
    None,
    Mode,   ///< the permission bits
    Stat,   ///< the access and modification times, the extended attributes, then the bits
};

/// Which of the two files a failed copy names, as shutil's errors name them.
enum class CopySide : uint8_t { Neither, Source, Target, Both };

/// One end of a metadata copy: an open descriptor, or a path whose final symbolic link
/// is followed or not.
struct MetaEnd {
    int fd = -1;
    const char* path = nullptr;
    bool follow = true;
};

/// Copies `what` from `src` to `dst`: 0, or -errno with `side` set to the file the
/// failing call was made on. Extended attributes the kernel or the file system will not
/// copy (unsupported, not permitted, gone meanwhile) are left out, as shutil leaves
/// them; a symbolic link itself (`follow` false) keeps its bits, which Linux cannot set.
int copy_metadata(const MetaEnd& src, const MetaEnd& dst, MetaCopy what, CopySide& side) noexcept;

/// unlinkat(2) of each name in the directory `dir_fd`, in order, each one's result (0 or
/// -errno) appended to `results`, up to the first failure other than a name already
/// gone, where it stops (the caller decides whether to go on, as shutil.rmtree's error
/// handler does): 0, or -ENOMEM when the results cannot be held.
int unlink_each(int dir_fd, const std::vector<std::string>& names, std::vector<int>& results) noexcept;

/// One directory entry as the directory reports it.
struct DirEntryFacts {
    std::string name;
    uint64_t ino = 0;
    uint8_t type = 0;        ///< DT_* of the entry (from lstat where the directory gave DT_UNKNOWN)
};

/// Every entry of the directory `path` (of `fd` when `path` is null, read from its
/// start through a descriptor of our own), but `.` and `..`. `duplicated`, when given,
/// says whether the descriptor of our own was had (false: the duplicate of `fd` failed).
int read_directory(const char* path, int fd, std::vector<DirEntryFacts>& out,
                   bool* duplicated = nullptr) noexcept;

/// An open directory read a batch at a time: the owner of its stream. Used by one
/// thread at a time.
class DirReader {
public:
    DirReader() = default;
    ~DirReader();
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;

    /// Whether open() has succeeded.
    bool is_open() const noexcept { return dir_ != nullptr; }
    /// Opens the directory `path`, or when `path` is null a descriptor of our own on
    /// `fd`'s directory, rewound to its start: 0 or -errno. `duplicated`, when given,
    /// says whether the descriptor of our own was had.
    int open(const char* path, int fd, bool* duplicated = nullptr) noexcept;
    /// Appends up to `max` of the entries not read yet (never `.` or `..`) to `out`;
    /// with `types`, an entry of type DT_UNKNOWN takes its type from lstat (and keeps
    /// DT_UNKNOWN when that fails). Fewer than `max` only at the end of the directory.
    /// 0 or -errno.
    int read(size_t max, bool types, std::vector<DirEntryFacts>& out) noexcept;

private:
    DIR* dir_ = nullptr;
};

/// Lists the directory `dir_fd` (from its start, through a descriptor of our own, the
/// types the directory does not tell taken from lstat), then removes its entries that
/// are not directories, in the listing's order, as unlink_each does: each result
/// appended to `results`, up to the first failure other than a name already gone.
/// 0, or -errno when the directory cannot be listed.
int empty_directory(int dir_fd, std::vector<DirEntryFacts>& entries, std::vector<int>& results) noexcept;

}  // namespace quillmar
