/*
 * Builds an OpenedFile from a path or from an existing descriptor, then has describe() ask the
 * kernel what the engines need to know. Mode text is parsed first, so a bad mode throws before any
 * descriptor is made. Kernel failures come back in the error field, with the description skipped.
 */
#include "backend/OpenedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/parse_open_mode.h"
#include "fs/MountTable.h"
#include "lifetime/ExitGate.h"

namespace quillmar {

OpenedFile OpenedFile::open(const std::string& path, const std::string& mode_text) {
    const OpenMode mode = parse_open_mode(mode_text);
    OpenedFile file;
    file.mode = mode_text;
    file.owns_fd = true;
    const ExitGate::Released unlocked;
    int result;
    // A signal can interrupt a blocking open, so EINTR means try again.
    do {
        result = ::open(path.c_str(), mode.flags, kCreateMode);
    } while (result == -1 && errno == EINTR);
    if (result == -1) {
        file.error = errno;
        return file;
    }
    file.fd = file.io_fd = result;
    file.opened_ = true;
    file.describe();
    return file;
}

OpenedFile OpenedFile::adopt(int fd, const std::string& mode_text, bool owns_fd) {
    parse_open_mode(mode_text);
    OpenedFile file;
    file.mode = mode_text;
    file.fd = file.io_fd = fd;
    file.owns_fd = owns_fd;
    const ExitGate::Released unlocked;
    if (!owns_fd) {
        file.io_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        // EBADF is let through with io_fd at -1, which describe() accepts.
        if (file.io_fd == -1 && errno != EBADF) {
            file.error = errno;
            return file;
        }
    }
    file.describe();
    return file;
}

void OpenedFile::describe() noexcept {
    if (io_fd < 0) {
        on_ring = true;  // nothing to ask: every operation fails with EBADF
        return;
    }
    const int status = ::fcntl(io_fd, F_GETFL);
    kernel_appends = status != -1 && (status & O_APPEND) != 0;
    struct statx st;
    if (::statx(io_fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_MNT_ID, &st) == 0) {
        size = int64_t(st.stx_size);
        if ((st.stx_mask & STATX_MNT_ID) != 0) {
            const MountTable::Kind kind = MountTable::instance().mount_kind(st.stx_mnt_id);
            local = kind.local;
            on_ring = kind.ring;
        }
        size_reported = on_ring && S_ISREG(st.stx_mode);
        kernel_seeks = !S_ISREG(st.stx_mode) && !S_ISDIR(st.stx_mode);
    } else {
        on_ring = true;  // as for a descriptor that is not open
    }
    seeks = ::lseek(io_fd, 0, SEEK_CUR) != -1;
    // errno is meaningful only because !seeks shows that lseek has just failed.
    stream = !seeks && errno == ESPIPE;
}

void OpenedFile::close_opened() noexcept {
    // An adopted descriptor used directly stays open: with fd 7 and io_fd 7 nothing is closed,
    // with duplicate 9 only 9 is.
    if (io_fd >= 0 && (opened_ || io_fd != fd)) ::close(io_fd);
    io_fd = -1;
}

}  // namespace quillmar
