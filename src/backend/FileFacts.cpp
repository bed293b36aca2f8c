#include "backend/FileFacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/ExitGate.h"
#include "backend/parse_open_mode.h"

namespace quillmar {

FileFacts FileFacts::open(const std::string& path, const std::string& mode_text) {
    const OpenMode mode = parse_open_mode(mode_text);
    FileFacts facts;
    facts.append = mode.append;
    facts.owns_fd = true;
    const ExitGate::Released unlocked;
    int result;
    do {
        result = ::open(path.c_str(), mode.flags, kCreateMode);
    } while (result == -1 && errno == EINTR);
    if (result == -1) {
        facts.error = errno;
        return facts;
    }
    facts.fd = facts.io_fd = result;
    facts.opened_ = true;
    facts.learn();
    return facts;
}

FileFacts FileFacts::adopt(int fd, const std::string& mode_text, bool owns_fd) {
    const OpenMode mode = parse_open_mode(mode_text);
    FileFacts facts;
    facts.append = mode.append;
    facts.fd = facts.io_fd = fd;
    facts.owns_fd = owns_fd;
    const ExitGate::Released unlocked;
    if (!owns_fd) {
        facts.io_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (facts.io_fd == -1 && errno != EBADF) {
            facts.error = errno;
            return facts;
        }
    }
    facts.learn();
    return facts;
}

void FileFacts::learn() noexcept {
    if (io_fd < 0) return;  // nothing to ask: every operation fails with EBADF
    const int status = ::fcntl(io_fd, F_GETFL);
    kernel_appends = status != -1 && (status & O_APPEND) != 0;
    struct statfs fs;
    fs_known = ::fstatfs(io_fd, &fs) == 0;
    local = fs_known && local_file_system(fs);
    struct stat st;
    if (::fstat(io_fd, &st) == 0) {
        size = int64_t(st.st_size);
        size_reported = local && S_ISREG(st.st_mode);
    }
    // Decided as the built-in file decides seekable(): by whether the kernel seeks it.
    // A character device such as /dev/zero seeks (and ignores the offset), a pipe,
    // socket or terminal does not.
    stream = ::lseek(io_fd, 0, SEEK_CUR) == -1 && errno == ESPIPE;
}

bool FileFacts::local_file_system(const struct statfs& fs) noexcept {
    // The ring's kernel tries a request inline first, trusting the file system to refuse
    // what would block, and continues a short read itself. Local disk and memory file
    // systems keep both promises, and report sizes that are their files' ends. Others
    // may not: a FUSE file system's direct reads wait for its server inside the
    // submission, and the kernel continues their short reads from the wrong offset.
    switch (uint64_t(fs.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0xF2F52010:  // f2fs
        case 0xCA451A4E:  // bcachefs
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
        case 0x794C7630:  // overlayfs, which passes requests to such a file system below
            return true;
        default:
            return false;
    }
}

void FileFacts::close_opened() noexcept {
    if (io_fd >= 0 && (opened_ || io_fd != fd)) ::close(io_fd);
    io_fd = -1;
}

}  // namespace quillmar
