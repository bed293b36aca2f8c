// The engine that submits reads, writes and syncs to its loop's io_uring ring.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "backend/AppendOrder.h"
#include "backend/IOBackendBase.h"
#include "backend/IoDescriptor.h"
#include "backend/WriteFence.h"

namespace quillmar {

class UringInstance;

/// A file served by its loop's ring. Positions and the file's size are kept here and
/// ranges are reserved at the call, so reads and readintos plan without a system call;
/// the size is the one seen at open, raised by this file's writes and set by its
/// truncates (another writer's appends are not seen).
///
/// Lock order: `bind_mutex_` before the batcher registry's and the ring registry's
/// mutexes; `state_mutex_` is a leaf.
///
/// Thread safety, member by member:
/// - `state_mutex_` guards `position_`, `file_size_`, `fence_` and `appends_`.
/// - `io_` orders the requests' use of the descriptor against the close by itself.
/// - `instance_` is read and written with the GIL held.
/// - `append_` and `kernel_appends_` are fixed at construction.
class IOUringBackend final : public IOBackendBase {
public:
    /// What a request does; kept in OpState::request.
    enum class Request : uint8_t { Read = 1, Write = 2, Sync = 3 };

    /// Opens `path` with the flags of `mode`; raises the errno's exception on failure.
    IOUringBackend(const std::string& path, const std::string& mode);
    /// Adopts `fd`; `mode` is only validated and gives append mode.
    IOUringBackend(int fd, const std::string& mode, bool owns_fd);
    ~IOUringBackend() override;

    PyObject* read(int64_t size) override;
    PyObject* write(Py_buffer* data) override;
    PyObject* seek(int64_t offset, int whence) override;
    PyObject* flush() override;
    PyObject* close() override;
    PyObject* tell() override;
    PyObject* truncate(int64_t size) override;
    PyObject* readinto(PyObject* buffer) override;
    int fileno() override;
    void _close_impl() override;

    /// Binds to the running loop (see bind_loop) and to its ring; throws
    /// std::runtime_error "No running event loop" or "Failed to acquire io_uring
    /// instance".
    void ensure_bound();

    /// Holds the descriptor for one request: the descriptor, or -EBADF once closed.
    int acquire_descriptor() noexcept { return io_.acquire(); }
    /// Ends the hold of a request.
    void release_descriptor() noexcept { io_.release(); }
    /// One request of `op` ended with `result` (bytes, or -errno): continues a transfer
    /// the kernel shortened at its per-call limit, or ends the op. `held`: the request
    /// held the descriptor. `here`: on the loop's thread with the GIL. `ring` takes
    /// whatever is submitted next.
    void finish_request(OpState* op, int result, bool here, bool held, UringInstance& ring) noexcept;

private:
    void init_common(const std::string* path, const std::string& mode);
    bool begin(PyObject*& future);
    bool begin_transfer(PyObject*& future);
    bool closed() const noexcept;
    /// Reserves up to `wanted` bytes (all remaining when negative) from the position,
    /// against the known size. Returns false for a negative position.
    bool plan_read(int64_t wanted, int64_t& offset, int64_t& n);
    void unplan_read(int64_t offset, int64_t n) noexcept;
    void reset_engine_after_fork() noexcept override;

    IoDescriptor io_;
    std::shared_ptr<UringInstance> instance_;

    std::mutex state_mutex_;
    int64_t position_ = 0;   // guarded by state_mutex_
    int64_t file_size_ = 0;  // guarded by state_mutex_
    WriteFence fence_;       // guarded by state_mutex_
    AppendOrder appends_;    // guarded by state_mutex_

    bool append_ = false;
    bool kernel_appends_ = false;
};

}  // namespace quillmar
