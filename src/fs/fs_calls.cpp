#include "fs/fs_calls.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace quillmar {
namespace {

// Runs `call` again while it is interrupted; its result, or -errno.
template <class Call>
auto retried(Call call) noexcept -> decltype(call()) {
    for (;;) {
        const auto result = call();
        if (result >= 0) return result;
        if (errno != EINTR) return -errno;
    }
}

int open_how_cached(int dir_fd, const char* path, int flags, mode_t mode, bool no_symlinks) noexcept {
    open_how how{};
    how.flags = uint64_t(unsigned(flags));
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_CACHED | (no_symlinks ? RESOLVE_NO_SYMLINKS : 0);
    return retried([&] { return int(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how)); });
}

}  // namespace

StatFields stat_fields(const struct statx& st) noexcept {
    StatFields f;
    f.mode = st.stx_mode;
    f.ino = st.stx_ino;
    f.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    f.nlink = st.stx_nlink;
    f.uid = st.stx_uid;
    f.gid = st.stx_gid;
    f.size = st.stx_size;
    f.atime_sec = st.stx_atime.tv_sec;
    f.atime_nsec = st.stx_atime.tv_nsec;
    f.mtime_sec = st.stx_mtime.tv_sec;
    f.mtime_nsec = st.stx_mtime.tv_nsec;
    f.ctime_sec = st.stx_ctime.tv_sec;
    f.ctime_nsec = st.stx_ctime.tv_nsec;
    f.blksize = st.stx_blksize;
    f.blocks = st.stx_blocks;
    f.rdev = makedev(st.stx_rdev_major, st.stx_rdev_minor);
    f.mount_id = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;
    return f;
}

int stat_at(int dir_fd, const char* path, int flags, StatFields& out) noexcept {
    struct statx st;
    const int result = retried([&] { return ::statx(dir_fd, path, flags, kStatMask, &st); });
    if (result == 0) out = stat_fields(st);
    return result;
}

int open_cached(int dir_fd, const char* path, int flags, mode_t mode, bool no_symlinks) noexcept {
    if ((flags & (O_CREAT | O_TRUNC | O_TMPFILE)) != 0) return -EAGAIN;
    // Without O_NONBLOCK the open of a FIFO would wait here for its other end.
    const int fd = open_how_cached(dir_fd, path, flags | O_NONBLOCK, mode, no_symlinks);
    if (fd < 0 || (flags & O_NONBLOCK) != 0) return fd;
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

int open_at(int dir_fd, const char* path, int flags, mode_t mode) noexcept {
    return retried([&] { return ::openat(dir_fd, path, flags, mode); });
}

int close_fd(int fd) noexcept { return ::close(fd) == 0 ? 0 : -errno; }

int stat_cached(int dir_fd, const char* path, bool follow_symlinks, bool no_symlinks,
                StatFields& out) noexcept {
    // An O_PATH descriptor names the file without opening it, so nothing of the file
    // system runs but the cached lookup and, below, its attributes.
    const int fd = open_how_cached(dir_fd, path, O_PATH | O_CLOEXEC | (follow_symlinks ? 0 : O_NOFOLLOW),
                                   0, no_symlinks);
    if (fd < 0) return fd;
    const int result = stat_at(fd, "", AT_EMPTY_PATH, out);
    ::close(fd);
    return result;
}

int rename_at(int old_dir, const char* old_path, int new_dir, const char* new_path) noexcept {
    return retried([&] { return ::renameat(old_dir, old_path, new_dir, new_path); });
}

int unlink_at(int dir_fd, const char* path, int flags) noexcept {
    return retried([&] { return ::unlinkat(dir_fd, path, flags); });
}

int mkdir_at(int dir_fd, const char* path, mode_t mode) noexcept {
    return retried([&] { return ::mkdirat(dir_fd, path, mode); });
}

int symlink_at(const char* target, int dir_fd, const char* path) noexcept {
    return retried([&] { return ::symlinkat(target, dir_fd, path); });
}

int link_at(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) noexcept {
    return retried([&] { return ::linkat(old_dir, old_path, new_dir, new_path, flags); });
}

int chmod_at(int dir_fd, const char* path, mode_t mode, int flags) noexcept {
    return retried([&] { return ::fchmodat(dir_fd, path, mode, flags); });
}

int sync_fd(int fd, bool datasync) noexcept {
    return retried([&] { return datasync ? ::fdatasync(fd) : ::fsync(fd); });
}

int read_link_at(int dir_fd, const char* path, std::string& target) noexcept {
    try {
        // A link's target can be longer than PATH_MAX; the buffer grows until it fits.
        std::string buffer(256, '\0');
        for (;;) {
            const ssize_t n = retried([&] { return ::readlinkat(dir_fd, path, buffer.data(), buffer.size()); });
            if (n < 0) return int(n);
            if (size_t(n) < buffer.size()) {
                buffer.resize(size_t(n));
                target = std::move(buffer);
                return 0;
            }
            buffer.resize(buffer.size() * 2);
        }
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

int access_at(int dir_fd, const char* path, int mode, int flags) noexcept {
    return retried([&] { return ::faccessat(dir_fd, path, mode, flags); });
}

int stat_vfs(const char* path, int fd, struct statvfs& out) noexcept {
    return retried([&] { return path != nullptr ? ::statvfs(path, &out) : ::fstatvfs(fd, &out); });
}

int64_t send_file(int out_fd, int in_fd, const int64_t* offset, uint64_t count) noexcept {
    off_t at = offset != nullptr ? off_t(*offset) : 0;
    return retried([&] {
        return int64_t(::sendfile(out_fd, in_fd, offset != nullptr ? &at : nullptr, size_t(count)));
    });
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

int OwnedFd::close() noexcept {
    if (fd_ < 0) return 0;
    const int fd = fd_;
    fd_ = -1;
    return close_fd(fd);
}

namespace {

// The most one call of a copy moves: the kernel caps a transfer below 2 GiB anyway,
// and a bounded step keeps each call interruptible.
constexpr size_t kCopyStep = size_t(1) << 30;
// The buffer of a copy by reads and writes, the last resort.
constexpr size_t kCopyBuffer = size_t(1) << 20;

// Whether a kernel copy's failure before any byte moved means only that it cannot
// serve this pair of files (another file system, a kind of file it does not take, a
// filter that refuses the call), so that a plainer way may.
bool refused_pair(int error) noexcept {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
           error == EPERM || error == EBADF;
}

int64_t copy_by_reads(int in_fd, int out_fd, int64_t total) noexcept {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBuffer]);
    if (buffer == nullptr) return -ENOMEM;
    for (;;) {
        const ssize_t got = retried([&] { return ::read(in_fd, buffer.get(), kCopyBuffer); });
        if (got < 0) return got;
        if (got == 0) return total;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = retried([&] { return ::write(out_fd, buffer.get() + put, size_t(got - put)); });
            if (n < 0) return n;
            put += n;
        }
        total += got;
    }
}

}  // namespace

int64_t copy_data(int in_fd, int out_fd) noexcept {
    int64_t total = 0;
    for (;;) {
        const ssize_t n = retried([&] {
            return ::copy_file_range(in_fd, nullptr, out_fd, nullptr, kCopyStep, 0);
        });
        if (n > 0) {
            total += n;
            continue;
        }
        if (n == 0 && total > 0) return total;
        // Nothing came at the start: an empty file, or one whose size the kernel does
        // not know (procfs), which copy_file_range does not read; sendfile reads it.
        if (n < 0 && !(total == 0 && refused_pair(int(-n)))) return n;
        break;
    }
    for (;;) {
        const int64_t n = send_file(out_fd, in_fd, nullptr, kCopyStep);
        if (n > 0) {
            total += n;
            continue;
        }
        if (n == 0) return total;
        // As shutil gives up its sendfile: on the first call, unless the disk is full.
        if (total == 0 && n != -ENOSPC) return copy_by_reads(in_fd, out_fd, 0);
        return n;
    }
}

namespace {

// The extended attributes' names of a metadata copy's end, NUL-separated.
ssize_t list_attributes(const MetaEnd& end, char* into, size_t size) noexcept {
    if (end.fd >= 0) return ::flistxattr(end.fd, into, size);
    return end.follow ? ::listxattr(end.path, into, size) : ::llistxattr(end.path, into, size);
}

ssize_t get_attribute(const MetaEnd& end, const char* name, void* into, size_t size) noexcept {
    if (end.fd >= 0) return ::fgetxattr(end.fd, name, into, size);
    return end.follow ? ::getxattr(end.path, name, into, size) : ::lgetxattr(end.path, name, into, size);
}

int set_attribute(const MetaEnd& end, const char* name, const void* value, size_t size) noexcept {
    if (end.fd >= 0) return ::fsetxattr(end.fd, name, value, size, 0);
    return end.follow ? ::setxattr(end.path, name, value, size, 0)
                      : ::lsetxattr(end.path, name, value, size, 0);
}

// Reads a variable-length answer whole: asks its size, then for it, again while it
// grew meanwhile (ERANGE). 0 or -errno.
template <class Ask>
int read_whole(std::string& out, Ask ask) noexcept {
    try {
        for (;;) {
            const ssize_t size = retried([&] { return ask(nullptr, 0); });
            if (size < 0) return int(size);
            out.resize(size_t(size));
            const ssize_t got = retried([&] { return ask(out.data(), out.size()); });
            if (got >= 0) {
                out.resize(size_t(got));
                return 0;
            }
            if (got != -ERANGE) return int(got);
        }
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

// Errors of one attribute that shutil passes over: the file system or the kernel will
// not copy that attribute, or it went away meanwhile.
bool skipped_attribute(int error) noexcept {
    return error == EPERM || error == ENOTSUP || error == ENODATA || error == EINVAL || error == EACCES;
}

int copy_attributes(const MetaEnd& src, const MetaEnd& dst, CopySide& side) noexcept {
    std::string names;
    side = CopySide::Source;
    int result = read_whole(names, [&](char* into, size_t size) { return list_attributes(src, into, size); });
    if (result < 0) return result == -ENOTSUP || result == -ENODATA || result == -EINVAL ? 0 : result;
    std::string value;
    for (size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::strlen(name) + 1;
        result = read_whole(value, [&](char* into, size_t size) { return get_attribute(src, name, into, size); });
        if (result < 0) {
            if (skipped_attribute(-result)) continue;
            side = CopySide::Source;
            return result;
        }
        result = retried([&] { return set_attribute(dst, name, value.data(), value.size()); });
        if (result < 0 && !skipped_attribute(-result)) {
            side = CopySide::Target;
            return result;
        }
    }
    return 0;
}

}  // namespace

int copy_metadata(const MetaEnd& src, const MetaEnd& dst, MetaCopy what, CopySide& side) noexcept {
    if (what == MetaCopy::None) return 0;
    side = CopySide::Source;
    struct statx st;
    const int described = src.fd >= 0
        ? retried([&] { return ::statx(src.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st); })
        : retried([&] { return ::statx(AT_FDCWD, src.path, src.follow ? 0 : AT_SYMLINK_NOFOLLOW,
                                       STATX_BASIC_STATS, &st); });
    if (described < 0) return described;
    if (what == MetaCopy::Stat) {
        const timespec times[2] = {{st.stx_atime.tv_sec, st.stx_atime.tv_nsec},
                                   {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec}};
        side = CopySide::Target;
        const int timed = dst.fd >= 0
            ? retried([&] { return ::futimens(dst.fd, times); })
            : retried([&] { return ::utimensat(AT_FDCWD, dst.path, times, dst.follow ? 0 : AT_SYMLINK_NOFOLLOW); });
        if (timed < 0) return timed;
        // Before the bits: a copy made read-only would refuse the attributes.
        const int copied = copy_attributes(src, dst, side);
        if (copied < 0) return copied;
    }
    if (!dst.follow) return 0;
    side = CopySide::Target;
    const mode_t bits = mode_t(st.stx_mode) & 07777;
    return dst.fd >= 0 ? retried([&] { return ::fchmod(dst.fd, bits); })
                       : retried([&] { return ::fchmodat(AT_FDCWD, dst.path, bits, 0); });
}

int unlink_each(int dir_fd, const std::vector<std::string>& names, std::vector<int>& results) noexcept {
    try {
        results.reserve(names.size());
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    for (const std::string& name : names) {
        const int result = unlink_at(dir_fd, name.c_str(), 0);
        results.push_back(result);  // reserved: cannot throw
        if (result < 0 && result != -ENOENT) break;
    }
    return 0;
}

int DirReader::open(const char* path, int fd, bool* duplicated) noexcept {
    const int own = path != nullptr ? open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)
                                    : retried([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
    if (duplicated != nullptr) *duplicated = path != nullptr || own >= 0;
    if (own < 0) return own;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        const int error = errno;
        ::close(own);
        return -error;
    }
    // A descriptor of the caller's may have been read before: the listing starts over.
    ::rewinddir(dir);
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = dir;
    return 0;
}

DirReader::~DirReader() {
    if (dir_ != nullptr) ::closedir(dir_);
}

int DirReader::read(size_t max, bool types, std::vector<DirEntryFacts>& out) noexcept {
    if (dir_ == nullptr) return -EBADF;
    const int dir_fd = ::dirfd(dir_);
    try {
        for (size_t count = 0; count < max;) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (entry == nullptr) return errno != 0 ? -errno : 0;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            DirEntryFacts& facts = out.emplace_back();
            facts.name = name;
            facts.ino = entry->d_ino;
            facts.type = entry->d_type;
            ++count;
            if (!types || facts.type != DT_UNKNOWN) continue;
            // The directory does not tell the type (some file systems never do): the
            // entry's own attributes do, asked here rather than on the caller's thread.
            struct stat st;
            if (retried([&] { return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW); }) == 0)
                facts.type = uint8_t(IFTODT(st.st_mode));
        }
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    return 0;
}

int read_directory(const char* path, int fd, std::vector<DirEntryFacts>& out, bool* duplicated) noexcept {
    DirReader reader;
    const int opened = reader.open(path, fd, duplicated);
    if (opened < 0) return opened;
    return reader.read(SIZE_MAX, false, out);
}

int empty_directory(int dir_fd, std::vector<DirEntryFacts>& entries, std::vector<int>& results) noexcept {
    DirReader reader;
    int result = reader.open(nullptr, dir_fd);
    if (result == 0) result = reader.read(SIZE_MAX, true, entries);
    if (result < 0) return result;
    try {
        results.reserve(entries.size());
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    for (const DirEntryFacts& entry : entries) {
        if (entry.type == DT_DIR) continue;
        const int removed = unlink_at(dir_fd, entry.name.c_str(), 0);
        results.push_back(removed);  // reserved: cannot throw
        if (removed < 0 && removed != -ENOENT) break;
    }
    return 0;
}

}  // namespace quillmar
