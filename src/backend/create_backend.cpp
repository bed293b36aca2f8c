#include "backend/create_backend.h"

#include <liburing.h>

#include <utility>

#include "backend/FileFacts.h"
#include "backend/OpState.h"
#include "threadpool/ThreadIOBackend.h"
#include "uring/IOUringBackend.h"

namespace quillmar {

bool probe_io_uring() noexcept {
    struct io_uring ring;
    if (io_uring_queue_init(8, &ring, 0) != 0) return false;
    io_uring_queue_exit(&ring);
    return true;
}

namespace {

// The process probes once. Files of file systems the ring cannot serve as it should
// (see FileFacts::local_file_system) go to the worker pool, whose plain calls those file
// systems answer correctly; so do files whose file system could not be told, when the
// ring is there, the ring serves.
std::shared_ptr<IOBackendBase> make_backend(FileFacts& file) {
    static const bool uring_usable = probe_io_uring();
    try {
        if (uring_usable && (file.local || !file.fs_known))
            return std::make_shared<IOUringBackend>(file);
        return std::make_shared<ThreadIOBackend>(file);
    } catch (...) {
        file.close_opened();
        throw;
    }
}

}  // namespace

std::shared_ptr<IOBackendBase> create_backend(const std::string& path, const std::string& mode) {
    FileFacts file = FileFacts::open(path, mode);
    if (file.error != 0) raise_os_error(file.error, "Failed to open file", path.c_str());
    return make_backend(file);
}

std::shared_ptr<IOBackendBase> create_backend(int fd, const std::string& mode, bool owns_fd) {
    FileFacts file = FileFacts::adopt(fd, mode, owns_fd);
    if (file.error != 0) raise_os_error(file.error, "Failed to open file", nullptr);
    return make_backend(file);
}

}  // namespace quillmar
