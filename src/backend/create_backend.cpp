#include "backend/create_backend.h"

#include <liburing.h>

#include "threadpool/ThreadIOBackend.h"

namespace quillmar {

bool probe_io_uring() noexcept {
    struct io_uring ring;
    if (io_uring_queue_init(8, &ring, 0) != 0) return false;
    io_uring_queue_exit(&ring);
    return true;
}

// Each form probes once per process. Until the io_uring engine is built, every file is
// served by the worker pool whatever the probe found.

std::shared_ptr<IOBackendBase> create_backend(const std::string& path, const std::string& mode) {
    [[maybe_unused]] static const bool uring_usable = probe_io_uring();
    return std::make_shared<ThreadIOBackend>(path, mode);
}

std::shared_ptr<IOBackendBase> create_backend(int fd, const std::string& mode, bool owns_fd) {
    [[maybe_unused]] static const bool uring_usable = probe_io_uring();
    return std::make_shared<ThreadIOBackend>(fd, mode, owns_fd);
}

}  // namespace quillmar
