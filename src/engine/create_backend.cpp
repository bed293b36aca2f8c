#include "engine/create_backend.h"

#include <exception>

#include <nanobind/nanobind.h>

#include "backend/OpState.h"
#include "config/GlobalConfig.h"
#include "fs/FsOp.h"
#include "threadpool/GlobalThreadPool.h"
#include "threadpool/ThreadIOBackend.h"
#include "uring/IOUringBackend.h"
#include "uring/UringInstance.h"

namespace nb = nanobind;

namespace quillmar {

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

namespace {

// A step goes to the loop's ring where the process has rings and the ring has its
// request; to a worker of the pool otherwise.
FsPlace fs_place_away(FsCall call, FsStep step) noexcept {
    return io_uring_usable() && ring_has(call, step) ? FsPlace::Ring : FsPlace::Worker;
}

std::shared_ptr<FsRing> fs_ring_of(PyObject* loop) noexcept {
    GlobalConfig& config = GlobalConfig::instance();
    try {
        return UringInstance::acquire(loop, config.io_uring_queue_depth(), config.io_uring_sqpoll());
    } catch (...) {
        PyErr_Clear();
        return nullptr;
    }
}

bool fs_to_worker(void (*work)(FsOp* op) noexcept, FsOp* op) noexcept {
    GlobalThreadPool& pool = GlobalThreadPool::instance();
    try {
        pool.ensure_started(GlobalThreadPool::configured_count());
        pool.submit([work, op] { work(op); });
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

void install_engines() noexcept {
    install_fs_engines(FsEngines{
        .away = fs_place_away,
        .ring_takes = UringInstance::supports,
        .ring_of = fs_ring_of,
        .to_worker = fs_to_worker,
    });
}

}  // namespace quillmar
