#include "backend/create_backend.h"

#include <liburing.h>

#include <exception>

#include <nanobind/nanobind.h>

#include "backend/OpState.h"
#include "threadpool/ThreadIOBackend.h"
#include "uring/IOUringBackend.h"

namespace nb = nanobind;

namespace quillmar {

bool probe_io_uring() noexcept {
    struct io_uring ring;
    if (io_uring_queue_init(8, &ring, 0) != 0) return false;
    io_uring_queue_exit(&ring);
    return true;
}

bool io_uring_usable() noexcept {
    static const bool usable = probe_io_uring();
    return usable;
}

std::shared_ptr<IOBackendBase> create_backend(const std::string& path, const std::string& mode) {
    OpenedFile file = OpenedFile::open(path, mode);
    if (file.error != 0) raise_os_error(file.error, "Failed to open file", path.c_str());
    try {
        return create_backend(file);
    } catch (...) {
        file.close_opened();
        throw;
    }
}

std::shared_ptr<IOBackendBase> create_backend(int fd, const std::string& mode, bool owns_fd) {
    OpenedFile file = OpenedFile::adopt(fd, mode, owns_fd);
    if (file.error != 0) raise_os_error(file.error, "Failed to open file", nullptr);
    try {
        return create_backend(file);
    } catch (...) {
        file.close_opened();
        throw;
    }
}

// Files of file systems the ring cannot serve as it should (see
// MountTable::ring_serves_type) go to the worker pool, whose plain calls those file
// systems answer correctly. A file whose ring engine cannot be built is served by the
// worker-pool engine.
std::shared_ptr<IOBackendBase> create_backend(const OpenedFile& file) {
    if (io_uring_usable() && file.on_ring) {
        try {
            return std::make_shared<IOUringBackend>(file);
        } catch (const nb::python_error&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    return std::make_shared<ThreadIOBackend>(file);
}

}  // namespace quillmar
