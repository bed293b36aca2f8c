// The record of a file-system operation that belongs to no file's call order: opening
// a file, closing a descriptor, and the calls of quillmar.os. The ring and the worker
// pool both carry it, step by step, to its one completion.
#pragma once

#include <Python.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/fs_calls.h"
#include "fs/MountTable.h"

struct io_uring_sqe;

namespace quillmar {

class CompletionBatcher;
struct FsOp;

/// What an FsOp does.
enum class FsCall : uint8_t {
    Open,      ///< opens a path (or takes a descriptor) into a file, with its size
    Close,     ///< closes a descriptor
    Stat,      ///< the attributes of a path or a descriptor
    Rename,    ///< renames, replacing the target
    Unlink,    ///< removes a file, or with AT_REMOVEDIR an empty directory
    Mkdir,
    Symlink,
    Link,
    Chmod,
    Readlink,
    Listdir,   ///< the names in a directory
    Scandir,   ///< the names in a directory, with their types and attributes
    Access,
    Statvfs,
    Sendfile,
    Fsync,     ///< fsync, or fdatasync with `flags` set, of the descriptor `fd`
    CopyFile,  ///< a file's data, and its mode or its attributes too, onto a new or emptied file
    CopyStat,  ///< the mode, or the times, extended attributes and mode, of one path onto another
    UnlinkAll, ///< removes each of a list of names from a directory
    EmptyDir,  ///< lists a directory, and removes what in it is not a directory
};

/// Why a CopyFile's checks refused it, as shutil.copyfile refuses.
enum class CopyRefusal : uint8_t {
    None,
    SameFile,     ///< the source and the target are the same file
    SourceFifo,   ///< the source is a FIFO
    TargetFifo,   ///< the target is a FIFO
};

/// A directory that scandir reads a batch at a time, shared by its Python object and
/// the op reading its next batch, which may outlive that object: the stream is closed
/// when the last of them lets it go.
///
/// Thread safety: `reading` is the only member touched by two threads at once. Whoever
/// sets it (the loop's thread, starting a batch) has `reader` until the op that read
/// the batch is freed, which clears it; the op is handed between threads through the
/// pool's queue and the batcher, whose locks order every use of `reader`.
struct DirStream {
    /// A batch is being read. acquire/release: a later batch's reader sees where the
    /// previous one left the stream even if nothing else ordered them.
    std::atomic<bool> reading{false};
    DirReader reader;            ///< guarded by `reading`
};

/// The system call an FsOp makes next.
enum class FsStep : uint8_t {
    Done,    ///< none: the op's outcome is ready
    Open,    ///< opens `path` (Open), with `flags` and `perm`
    Statx,   ///< the attributes of `fd` (Open) or of `path` (Stat)
    Close,   ///< closes `fd` (Close), or the descriptor an Open is giving up
    Call,    ///< the op's one call, for every other kind
    /// Waits, on a worker, until a writer has opened the FIFO that an Open holds for
    /// reading (the moment the built-in open returns).
    AwaitWriter,
};

/// Where the next step is made.
enum class FsPlace : uint8_t {
    Here,    ///< at once, on the thread that has the op: it cannot wait on anything
    Ring,    ///< as a request to the loop's ring
    Worker,  ///< on a worker of the pool, as are all its later steps
};

/// A loop's ring as file-system operations see it.
class FsRing {
public:
    /// Queues the request for `op`'s step (see prepare_fs_request); the ring ends it
    /// through finish_fs_request or fail_fs_request.
    virtual void submit_fs(FsOp* op) noexcept = 0;

protected:
    ~FsRing() = default;
};

/// The engines as file-system operations reach them. This layer knows no engine: the
/// engine factory, which knows both, installs these once (install_fs_engines) while the
/// module is imported, before any operation can start.
struct FsEngines {
    /// Where a step that must not be made on the loop's thread goes: Ring or Worker.
    FsPlace (*away)(FsCall call, FsStep step) noexcept = nullptr;
    /// Whether this process's rings take the kernel's request `opcode`.
    bool (*ring_takes)(unsigned opcode) noexcept = nullptr;
    /// The ring of `loop`, made on first use; null when the loop can have none. Needs
    /// the GIL.
    std::shared_ptr<FsRing> (*ring_of)(PyObject* loop) noexcept = nullptr;
    /// Has a worker of the pool call `work(op)`; false when no worker can be had.
    bool (*to_worker)(void (*work)(FsOp* op) noexcept, FsOp* op) noexcept = nullptr;
};

/// Installs the engines' side of file-system operations; see FsEngines.
void install_fs_engines(const FsEngines& engines) noexcept;
/// Where a step of `call` that must not be made on the loop's thread goes.
FsPlace place_away(FsCall call, FsStep step) noexcept;

/// One file-system operation, from its call on the loop's thread to its one completion.
///
/// Thread safety: used by one thread at a time, as an OpState is: the loop's thread
/// until a step is handed to the ring or a worker, then the thread that makes the
/// steps, which ends it. Its Python references are touched only with the GIL.
struct FsOp {
    FsOp() = default;
    /// Releases the Python references and closes a descriptor the op still holds.
    /// Needs the GIL.
    ~FsOp();
    FsOp(const FsOp&) = delete;
    FsOp& operator=(const FsOp&) = delete;

    FsCall call = FsCall::Stat;
    FsStep step = FsStep::Done;
    FsPlace place = FsPlace::Worker;
    /// A ring step goes to the kernel's workers at once instead of being tried inline.
    bool ring_async = false;

    // -- what the caller asked ---------------------------------------------------------
    std::string path, path2;     ///< encoded as the os module encodes them
    int dir_fd = AT_FDCWD, dir_fd2 = AT_FDCWD;
    int fd = -1, fd2 = -1;       ///< a descriptor given instead of a path; sendfile's in_fd
    int flags = 0;               ///< open flags, or the AT_* flags of the call
    uint32_t perm = 0;           ///< creation mode, or access's mode
    int64_t offset = 0;          ///< sendfile's offset, with `at_offset`
    bool at_offset = false;      ///< sendfile reads at `offset`, not at the input's position
    uint64_t count = 0;          ///< sendfile's count, as the kernel takes it
    bool of_descriptor = false;  ///< Stat, Listdir, Scandir, Statvfs of `fd`, not of `path`
    /// Names and link targets come back as bytes (the path was bytes), not as str.
    bool bytes_names = false;

    // -- Open --------------------------------------------------------------------------
    std::string mode;            ///< the native file's mode string
    bool owns_fd = true;         ///< the file closes `fd` (Open of a descriptor)
    bool adopt = false;          ///< Open of the descriptor `fd`, not of `path`
    /// A directory fails with EISDIR, as the built-in open fails; os.open opens it.
    bool refuse_directories = true;
    /// Where the open may be tried (MountTable::reach); Away for a descriptor's facts
    /// unless every mount is local.
    MountTable::Reach reach = MountTable::Reach::Away;
    /// The open was tried from the caches with O_NONBLOCK's semantics: a FIFO opened so
    /// for reading did not wait for a writer, and waits for one on a worker.
    bool tried_cached = false;
    int stage = 0;               ///< Open's progress (see FsOp.cpp)
    int held_fd = -1;            ///< a descriptor the op owns until it is handed over or closed
    int64_t position = 0;        ///< where the file starts: the descriptor's offset
    bool file_local = false;     ///< the file's system never waits on a server
    bool file_on_ring = false;   ///< the ring serves the file's system as it should
    bool file_stream = false;    ///< the kernel does not seek it (OpenedFile::stream)
    bool file_seeks = false;     ///< lseek answered (OpenedFile::seeks)

    // -- CopyFile, CopyStat, UnlinkAll ----------------------------------------------------
    MetaCopy meta = MetaCopy::None;  ///< what a copy takes besides the data
    /// CopyFile first refuses the same file twice and FIFOs, as shutil.copyfile does.
    bool copy_checks = false;
    /// CopyFile into a directory `path2` under the source's last name, as shutil.copy
    /// does; `path2` becomes that path.
    bool into_directory = false;
    bool went_into = false;          ///< the copy went into the directory `path2` named
    bool follow = true;              ///< CopyStat: shutil's follow_symlinks
    CopyRefusal refusal = CopyRefusal::None;
    /// Which of the two paths the op's failure names, as shutil's errors name them.
    CopySide side = CopySide::Both;
    std::vector<std::string> names;  ///< UnlinkAll's names, in the directory `fd`
    std::vector<int> results;        ///< UnlinkAll: each name's 0 or -errno

    // -- the outcome -------------------------------------------------------------------
    int64_t result = 0;          ///< the value of the last step, or -errno
    int error = 0;               ///< the errno the op fails with; 0 while it succeeds
    /// The failure names no file: a listing of a descriptor that could not be
    /// duplicated, which os.listdir reports so.
    bool names_nothing = false;
    StatFields stat;
    struct statx raw_stat {};    ///< where the ring's statx lands
    open_how how{};              ///< what the ring's openat2 reads
    struct statvfs vfs {};
    std::string text;            ///< readlink's target
    std::vector<DirEntryFacts> entries;

    // -- Scandir -----------------------------------------------------------------------
    /// The directory a batch is read from; its `reading` is set while the op holds it.
    std::shared_ptr<DirStream> dir;
    size_t batch = 0;            ///< how many entries the batch may hold
    /// What the entries are built with: (entry type, path prefix, dir_fd or None).
    PyObject* entry_context = nullptr;

    // -- delivery ----------------------------------------------------------------------
    PyObject* future = nullptr;
    /// What the exception of a failure names, as the os module's errors do.
    PyObject* filename = nullptr;
    PyObject* filename2 = nullptr;
    /// Builds the result of a successful op (a new reference, or null with an error
    /// set). Needs the GIL.
    PyObject* (*build)(FsOp& op) = nullptr;
    /// The batcher of the loop the op was called on.
    std::shared_ptr<CompletionBatcher> batcher;
    FsOp* next = nullptr;        ///< the ring's backlog
};

/// Starts `op` on the thread of `loop`, with the GIL held: its first step is made here,
/// on the loop's ring, or on a worker, as `op->place` says. Takes ownership of `op`; its
/// future may be done when this returns.
void start_fs_op(FsOp* op, PyObject* loop) noexcept;
/// Prepares the ring's request for the op's step.
void prepare_fs_request(io_uring_sqe* sqe, FsOp& op) noexcept;
/// The ring ended the step of `op` with `result` (a value or -errno): makes the next
/// steps, or completes the op. `here`: on the loop's thread with the GIL.
void finish_fs_request(FsOp* op, int result, bool here, FsRing& ring) noexcept;
/// Ends `op` with `error`, its request refused by a ring that takes no more.
void fail_fs_request(FsOp* op, int error, bool here) noexcept;
/// Resolves the future of an op whose steps are done: on the loop's thread with the GIL
/// when `here`, else through the batcher (the GIL is taken). Frees the op.
void settle_fs_op(FsOp* op, bool here) noexcept;
/// Frees an op that can never be completed (its loop is gone). Needs the GIL.
void discard_fs_op(FsOp* op) noexcept;
/// Whether the ring of this kernel has the request for `step` of `call`.
bool ring_has(FsCall call, FsStep step) noexcept;
/// The OSError the os module raises for `error` on `filename` (and `filename2`): the
/// subclass the errno maps to, with strerror's text. A new reference.
PyObject* os_error(int error, PyObject* filename, PyObject* filename2) noexcept;

}  // namespace quillmar
