// The record that carries one asynchronous operation, and the helpers that resolve
// futures and raise errors toward Python.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

namespace quillmar {

class IOBackendBase;
class CompletionBatcher;
struct PooledBuffer;

/// What a successful operation resolves its future with.
enum class ResultKind : uint8_t {
    Data = 0,     ///< bytes of the data read; the count when reading into the caller's view
    Count = 1,    ///< the transferred count
    Nothing = 2,  ///< None
};

/// How an operation ended, as an engine thread reports it without the GIL.
enum class Outcome : uint8_t {
    Done = 0,        ///< the value is the count of bytes moved
    Failed = 1,      ///< the value is an errno: the errno's class, "I/O operation failed"
    SyncFailed = 2,  ///< the value is an errno: OSError, "fsync failed"
    TruncateFailed = 3,  ///< the value is an errno: OSError, "truncate failed"
};

/// One asynchronous operation, from its start on the loop thread to its one completion.
///
/// Thread safety: used by one thread at a time: the loop thread until the work is handed
/// over, then the thread doing the work, which ends it with exactly one completion call.
struct OpState {
    /// Keeps the backend alive until the completion, whatever happens to its AsyncFile.
    std::shared_ptr<IOBackendBase> backend;
    /// The batcher of the loop the op was started on. Held here, not only by the
    /// backend: a completion uses it after the op stops counting as in flight, when the
    /// file may already have moved to another loop and let go of this one.
    std::shared_ptr<CompletionBatcher> batcher;
    /// The operation's future; resolved through its set_result or set_exception, looked
    /// up by interned name when the operation ends (no bound methods are made for an op
    /// resolved at once on its loop's thread).
    PyObject* future = nullptr;
    PooledBuffer* buffer = nullptr;
    void* heap_buffer = nullptr;
    /// Where the data starts in `buffer` or `heap_buffer`: a write's copy keeps the
    /// caller's place within a page (see IOBackendBase::write).
    uint32_t data_shift = 0;
    /// A read's result, allocated at the start so the data lands in it without a copy;
    /// for a write of a bytes object, that object, kept instead of a copy of its data.
    PyObject* result_bytes = nullptr;
    /// The storage of `result_bytes`, found with the GIL when it was set, so that the
    /// thread doing the work reaches it without calling into Python.
    char* bytes_data = nullptr;
    uint64_t length = 0;
    ResultKind result_kind = ResultKind::Data;
    PyObject* view_owner = nullptr;
    Py_buffer view{};
    bool has_view = false;
    int64_t offset = 0;  ///< file offset the engine transfers at
    uint64_t tag = 0;    ///< the op's ticket in its file's call order
    OpState* chain_next = nullptr;  ///< the next op in whichever list holds this one
    uint8_t order_kind = 0;  ///< what a released op is in its file's call order (OpOrder::Kind)
    /// From its call to its first system call or request, the op keeps the file's
    /// descriptor open, as a running call does, so that a close meanwhile does not lose
    /// it.
    bool holds_descriptor = false;
    uint64_t progress = 0;  ///< bytes moved so far by an engine that transfers in steps
    int64_t size_before = 0;  ///< the end a write found when it was planned
    int64_t position_after = 0;  ///< where a read's reservation left the position
    uint8_t request = 0;    ///< engine-private: what the engine does for this op
    /// A read that goes on until the kernel says end of file, into heap memory that
    /// grows (`length` is its room so far).
    bool to_end = false;
    /// A read of a descriptor the kernel does not seek: one call gives what it gives.
    bool single_call = false;
    /// A sync of the data only, and of the attributes reading it back needs (fdatasync),
    /// not of every attribute.
    bool datasync = false;

    /// Where the data moves: the caller's view, else the result bytes, else the pooled
    /// buffer, else the heap.
    void* data() const noexcept;
    /// Whether a transfer that has moved `progress` bytes, the last call `last` of them,
    /// goes on (1): the planned range is not done and the file has not ended, or a read
    /// to the end found its room full, which then grows. 0 when it ends; -ENOMEM when
    /// the room cannot grow, which fails the read. No GIL needed.
    int goes_on(uint64_t last) noexcept;
};

/// The exception class reported for `error`: PermissionError, FileNotFoundError, ...
PyObject* error_class_for_errno(int error) noexcept;

/// Resolves `future` with `value` (borrowed) at once.
void set_result_now(PyObject* future, PyObject* value) noexcept;
/// Resolves `future` at once with bytes copied from `length` bytes at `data`.
void set_bytes_result_now(PyObject* future, const void* data, size_t length) noexcept;
/// Fails `future` at once with exc_class(message), or exc_class(error, message) when error != 0.
void set_exception_now(PyObject* future, PyObject* exc_class, int error, const char* message) noexcept;
/// Raises exc_class(error, message[, filename]) to Python by throwing nanobind::python_error.
[[noreturn]] void raise_os_error(int error, const char* message, const char* filename);
/// A new future of `loop` (or of the running loop) that already carries the exception;
/// null with the error set when there is no loop to make one.
PyObject* failed_future(PyObject* loop, PyObject* exc_class, const char* message, int error) noexcept;
/// A new exception instance exc_class(message) or exc_class(error, message), or null.
PyObject* build_exception(PyObject* exc_class, int error, const char* message) noexcept;

}  // namespace quillmar
