#include "backend/create_backend.h"

#include <liburing.h>

#include "threadpool/ThreadIOBackend.h"
#include "uring/IOUringBackend.h"

namespace quillmar {

bool probe_io_uring() noexcept {
    struct io_uring ring;
    if (io_uring_queue_init(8, &ring, 0) != 0) return false;
    io_uring_queue_exit(&ring);
    return true;
}

// Each form probes once per process. A file whose ring engine cannot be built (a bad
// mode, a path that cannot be opened) is tried by the worker-pool engine, whose error
// is the one the caller sees.

std::shared_ptr<IOBackendBase> create_backend(const std::string& path, const std::string& mode) {
    static const bool uring_usable = probe_io_uring();
    if (uring_usable) {
        try {
            return std::make_shared<IOUringBackend>(path, mode);
        } catch (const std::exception&) {
        }
    }
    return std::make_shared<ThreadIOBackend>(path, mode);
}

std::shared_ptr<IOBackendBase> create_backend(int fd, const std::string& mode, bool owns_fd) {
    static const bool uring_usable = probe_io_uring();
    if (uring_usable) {
        try {
            return std::make_shared<IOUringBackend>(fd, mode, owns_fd);
        } catch (const std::exception&) {
        }
    }
    return std::make_shared<ThreadIOBackend>(fd, mode, owns_fd);
}

}  // namespace quillmar
