#include "backend/create_backend.h"

#include <sys/vfs.h>

#include <liburing.h>

#include <cerrno>

#include <nanobind/nanobind.h>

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

namespace {

// Whether the ring can serve a file of the file system holding `path`: asked of the
// path, or of its directory for a file not created yet. When that cannot be told, the
// ring serves it; its requests then never run inline (see IOUringBackend).
bool ring_serves_path(const std::string& path) noexcept {
    struct statfs fs;
    if (::statfs(path.c_str(), &fs) == 0) return IOUringBackend::trusted_file_system(fs);
    if (errno != ENOENT) return true;
    const std::string::size_type slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::statfs(directory.c_str(), &fs) == 0) return IOUringBackend::trusted_file_system(fs);
    return true;
}

bool ring_serves_descriptor(int fd) noexcept {
    struct statfs fs;
    return ::fstatfs(fd, &fs) != 0 || IOUringBackend::trusted_file_system(fs);
}

}  // namespace

// Each form probes once per process. Files of file systems the ring cannot serve as it
// should (see IOUringBackend::trusted_file_system) go to the worker pool, whose plain
// calls those file systems answer correctly. A file whose ring engine cannot be built is
// tried by the worker-pool engine, whose error is the one the caller sees; a refused
// open is raised as it is, since opening again would only ask the file system twice
// (and could turn a passing failure into a silent success served by the other engine).

std::shared_ptr<IOBackendBase> create_backend(const std::string& path, const std::string& mode) {
    if (io_uring_usable() && ring_serves_path(path)) {
        try {
            return std::make_shared<IOUringBackend>(path, mode);
        } catch (const nb::python_error&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    return std::make_shared<ThreadIOBackend>(path, mode);
}

std::shared_ptr<IOBackendBase> create_backend(int fd, const std::string& mode, bool owns_fd) {
    if (io_uring_usable() && ring_serves_descriptor(fd)) {
        try {
            return std::make_shared<IOUringBackend>(fd, mode, owns_fd);
        } catch (const nb::python_error&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    return std::make_shared<ThreadIOBackend>(fd, mode, owns_fd);
}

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
