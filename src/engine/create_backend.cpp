#include "engine/create_backend.h"

#include <liburing.h>

#include <atomic>
#include <cerrno>
#include <exception>

#include <nanobind/nanobind.h>

#include "backend/OpState.h"
#include "threadpool/ThreadIOBackend.h"
#include "uring/IOUringBackend.h"

namespace nb = nanobind;

namespace quillmar {

int probe_io_uring() noexcept {
    struct io_uring ring;
    const int error = io_uring_queue_init(8, &ring, 0);
    if (error != 0) return error;
    io_uring_queue_exit(&ring);
    return 0;
}

bool io_uring_usable() noexcept {
    // 0: not known yet (never asked, or the last answer was a shortage), 1: usable,
    // 2: refused. Relaxed: the value stands alone, and a thread that sees it late only
    // asks the kernel once more.
    static std::atomic<int> verdict{0};
    const int known = verdict.load(std::memory_order_relaxed);
    if (known != 0) return known == 1;
    const int error = probe_io_uring();
    if (error == 0) {
        verdict.store(1, std::memory_order_relaxed);
        return true;
    }
    // Out of descriptors or memory the kernel refuses a ring now, not for good: the next
    // call asks again. Any other refusal (ENOSYS, EPERM: a kernel without io_uring, or a
    // filter that forbids it) is the verdict.
    if (error != -EMFILE && error != -ENFILE && error != -ENOMEM)
        verdict.store(2, std::memory_order_relaxed);
    return false;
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
// worker-pool engine (and one whose loop can have no ring, by the pool through its ring
// engine: see IOUringBackend::ensure_bound).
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
