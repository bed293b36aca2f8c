// Lock order: none of its own. The ring's, the pool's and a batcher's locks are taken
// inside their own calls only.
#include "fs/FsOp.h"

#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "delivery/CompletionBatcher.h"
#include "delivery/PyGlobals.h"
#include "config/GlobalConfig.h"
#include "delivery/py_calls.h"

namespace quillmar {
namespace {

// Written once while the module is imported, before any operation can start; only read
// afterwards.
FsEngines engines;

// Open's progress.
enum Stage : int {
    kOpening = 0,       // opening the path (or taking the descriptor)
    kDescribing = 1,    // the attributes of what was opened
    kAwaitingWriter = 2, // a FIFO opened from the caches, waiting for a writer
    kGivingUp = 3,      // closing what was opened, after a failure
};

unsigned request_of(FsCall call, FsStep step) noexcept {
    switch (step) {
        case FsStep::Open: return IORING_OP_OPENAT2;
        case FsStep::Statx: return IORING_OP_STATX;
        case FsStep::Close: return IORING_OP_CLOSE;
        case FsStep::Call:
            switch (call) {
                case FsCall::Rename: return IORING_OP_RENAMEAT;
                case FsCall::Unlink: return IORING_OP_UNLINKAT;
                case FsCall::Mkdir: return IORING_OP_MKDIRAT;
                case FsCall::Symlink: return IORING_OP_SYMLINKAT;
                case FsCall::Link: return IORING_OP_LINKAT;
                case FsCall::Fsync: return IORING_OP_FSYNC;
                default: return IORING_OP_LAST;
            }
        case FsStep::AwaitWriter:
        case FsStep::Done: break;
    }
    return IORING_OP_LAST;
}

// The place of a step that must not be made on the loop's thread.
FsPlace away(const FsOp& op) noexcept { return engines.away(op.call, op.step); }

bool is_local(MountTable::Reach reach) noexcept { return reach != MountTable::Reach::Away; }

// How often a wait for a FIFO's writer looks for one that opened and writes nothing yet.
constexpr int kWriterCheckMs = 50;

// Waits until a writer has opened the FIFO that `fd` reads, since `fd` was opened: 0,
// or -errno. Without O_NONBLOCK the open itself would have waited so. Opening the FIFO
// again the blocking way cannot stand in for that wait: a writer that `fd` let in may
// write and close before the second open, which then waits for another writer that
// may never come. Three states show a writer without consuming anything: data in the
// FIFO, a writer holding it (tee refuses to wait for data, EAGAIN), and one that came
// and left without writing (poll reports POLLHUP only after a writer has gone since
// `fd` was opened). A writer that holds the FIFO without writing wakes no poll, so
// the wait looks for one every kWriterCheckMs.
int await_fifo_writer(int fd) noexcept {
    int probe[2];
    if (::pipe2(probe, O_CLOEXEC | O_NONBLOCK) != 0) return -errno;
    int result = 0;
    for (;;) {
        const ssize_t copied = ::tee(fd, probe[1], 1, SPLICE_F_NONBLOCK);
        if (copied > 0 || (copied < 0 && errno == EAGAIN)) break;
        if (copied < 0 && errno != EINTR) {
            result = -errno;
            break;
        }
        if (copied < 0) continue;
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, kWriterCheckMs);
        if (ready > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 &&
            (watched.revents & POLLIN) == 0)
            break;
        if (ready < 0 && errno != EINTR) {
            result = -errno;
            break;
        }
    }
    ::close(probe[0]);
    ::close(probe[1]);
    return result;
}

// Open: the file is open and described; it is ready to be handed over.
bool opened(FsOp& op) noexcept {
    // Asking for the offset never waits: it is the kernel's own. A descriptor whose
    // offset the kernel refuses does not seek (see OpenedFile::stream).
    const off_t at = ::lseek(op.held_fd, 0, SEEK_CUR);
    op.file_seeks = at >= 0;
    op.file_stream = at < 0 && errno == ESPIPE;
    if (op.adopt) op.position = at < 0 ? 0 : int64_t(at);
    op.step = FsStep::Done;
    return false;
}

// `dir`, then the last name of `path`, as os.path.join(dir, os.path.basename(path))
// joins them.
std::string joined_under(const std::string& dir, const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string out = dir;
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(path, slash == std::string::npos ? 0 : slash + 1);
    return out;
}

// CopyFile, made on a worker: the checks, then both files opened as shutil.copyfile
// opens them, the data moved in the kernel, the metadata asked for copied through the
// descriptors, and both closed. The bytes copied, or -errno with `op.side` naming the
// file it concerns.
int64_t copy_whole_file(FsOp& op) noexcept {
    op.side = CopySide::Neither;
    if (op.copy_checks) {
        StatFields src, dst;
        const bool have_src = stat_at(AT_FDCWD, op.path.c_str(), 0, src) == 0;
        bool have_dst = stat_at(AT_FDCWD, op.path2.c_str(), 0, dst) == 0;
        if (op.into_directory && have_dst && S_ISDIR(dst.mode)) {
            try {
                op.path2 = joined_under(op.path2, op.path);
            } catch (const std::bad_alloc&) {
                return -ENOMEM;
            }
            op.went_into = true;
            have_dst = stat_at(AT_FDCWD, op.path2.c_str(), 0, dst) == 0;
        }
        if (have_src && have_dst && src.dev == dst.dev && src.ino == dst.ino) {
            op.refusal = CopyRefusal::SameFile;
            return 0;
        }
        if (have_src && S_ISFIFO(src.mode)) {
            op.refusal = CopyRefusal::SourceFifo;
            return 0;
        }
        if (have_dst && S_ISFIFO(dst.mode)) {
            op.refusal = CopyRefusal::TargetFifo;
            return 0;
        }
    }
    op.side = CopySide::Source;
    OwnedFd in(open_at(AT_FDCWD, op.path.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (in.get() < 0) return in.get();
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return -errno;
    // The kernel opens a directory for reading; the built-in open refuses it so.
    if (S_ISDIR(st.st_mode)) return -EISDIR;
    op.side = CopySide::Target;
    OwnedFd out(open_at(AT_FDCWD, op.path2.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return out.get();
    op.side = CopySide::Both;
    const int64_t copied = copy_data(in.get(), out.get());
    if (copied < 0) return copied;
    const int described = copy_metadata(MetaEnd{in.get()}, MetaEnd{out.get()}, op.meta, op.side);
    if (described < 0) return described;
    // A file system that writes back late (NFS) reports its failure at the close.
    op.side = CopySide::Neither;
    const int closed = out.close();
    return closed < 0 ? closed : copied;
}

// CopyStat, made on a worker, as shutil.copymode and copystat decide whether symbolic
// links are followed: not only where both paths are links and follow_symlinks is false.
int64_t copy_path_metadata(FsOp& op) noexcept {
    MetaEnd src{-1, op.path.c_str(), true};
    MetaEnd dst{-1, op.path2.c_str(), true};
    if (!op.follow) {
        struct stat st;
        const auto is_link = [&st](const char* path) { return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode); };
        if (is_link(src.path) && is_link(dst.path)) {
            // Linux cannot set a link's own bits: copymode leaves the pair alone.
            if (op.meta == MetaCopy::Mode) return 0;
            src.follow = dst.follow = false;
        }
    }
    return copy_metadata(src, dst, op.meta, op.side);
}

// The one system call of the op's step, made on the calling thread: its value, or
// -errno.
int64_t make_call(FsOp& op) noexcept {
    const bool cached = op.place == FsPlace::Here;
    const bool no_symlinks = op.reach == MountTable::Reach::LocalWithoutSymlinks;
    switch (op.step) {
        case FsStep::Open:
            if (cached) return open_cached(op.dir_fd, op.path.c_str(), op.flags, op.perm, no_symlinks);
            return open_at(op.dir_fd, op.path.c_str(), op.flags, op.perm);
        case FsStep::Statx:
            if (op.call == FsCall::Open) return stat_at(op.held_fd, "", AT_EMPTY_PATH, op.stat);
            if (op.of_descriptor) return stat_at(op.fd, "", AT_EMPTY_PATH, op.stat);
            if (cached)
                return stat_cached(op.dir_fd, op.path.c_str(), (op.flags & AT_SYMLINK_NOFOLLOW) == 0,
                                   no_symlinks, op.stat);
            return stat_at(op.dir_fd, op.path.c_str(), op.flags, op.stat);
        case FsStep::Close:
            return close_fd(op.call == FsCall::Close ? op.fd : op.held_fd);
        case FsStep::AwaitWriter:
            return await_fifo_writer(op.held_fd);
        case FsStep::Call:
            break;
        case FsStep::Done:
            return 0;
    }
    const char* path = op.of_descriptor ? nullptr : op.path.c_str();
    switch (op.call) {
        case FsCall::Rename: return rename_at(op.dir_fd, op.path.c_str(), op.dir_fd2, op.path2.c_str());
        case FsCall::Unlink: return unlink_at(op.dir_fd, op.path.c_str(), op.flags);
        case FsCall::Mkdir: return mkdir_at(op.dir_fd, op.path.c_str(), op.perm);
        case FsCall::Symlink: return symlink_at(op.path2.c_str(), op.dir_fd, op.path.c_str());
        case FsCall::Link:
            return link_at(op.dir_fd, op.path.c_str(), op.dir_fd2, op.path2.c_str(), op.flags);
        case FsCall::Chmod: return chmod_at(op.dir_fd, op.path.c_str(), op.perm, op.flags);
        case FsCall::Readlink: return read_link_at(op.dir_fd, op.path.c_str(), op.text);
        case FsCall::Listdir: {
            bool duplicated = true;
            const int result = read_directory(path, op.fd, op.entries, &duplicated);
            op.names_nothing = !duplicated;
            return result;
        }
        case FsCall::Scandir: {
            if (op.dir == nullptr) return -EBADF;
            DirReader& reader = op.dir->reader;
            if (!reader.is_open()) {
                const int opened = reader.open(path, op.fd);
                if (opened < 0) return opened;
            }
            return reader.read(op.batch, true, op.entries);
        }
        case FsCall::Access: return access_at(op.dir_fd, op.path.c_str(), int(op.perm), op.flags);
        case FsCall::Statvfs: return stat_vfs(path, op.fd, op.vfs);
        case FsCall::Sendfile: return send_file(op.fd, op.fd2, op.at_offset ? &op.offset : nullptr, op.count);
        case FsCall::Fsync: return sync_fd(op.fd, op.flags != 0);
        case FsCall::CopyFile: return copy_whole_file(op);
        case FsCall::CopyStat: return copy_path_metadata(op);
        case FsCall::UnlinkAll: return unlink_each(op.fd, op.names, op.results);
        case FsCall::EmptyDir: return empty_directory(op.fd, op.entries, op.results);
        default: return -ENOSYS;
    }
}

// Open: ends the op with `error`, closing first what it opened.
bool give_up(FsOp& op, int error) noexcept {
    op.error = error;
    // A descriptor the caller gave stays open: the built-in open leaves it so too.
    if (op.held_fd < 0 || (op.adopt && op.owns_fd)) {
        op.held_fd = -1;
        return false;
    }
    op.stage = kGivingUp;
    op.step = FsStep::Close;
    op.place = op.file_local || is_local(op.reach) ? FsPlace::Here : away(op);
    op.ring_async = false;
    return true;
}

// Open, once its step ended with op.result: picks the next step; false when done.
bool advance_open(FsOp& op) noexcept {
    const int64_t result = op.result;
    switch (op.stage) {
        case kOpening:
            if (result < 0) {
                // Tried from the caches, the open may not have been possible there: a
                // lookup the caches could not serve, a symbolic link that could lead
                // elsewhere, or a FIFO without a reader, which refuses an open that does
                // not wait (ENXIO). The blocking open, away from the loop, answers.
                const int error = int(-result);
                const bool retry = error == EAGAIN || error == ENXIO || error == ENOSYS ||
                                   (error == ELOOP && op.reach == MountTable::Reach::LocalWithoutSymlinks);
                if (op.tried_cached && retry) {
                    op.tried_cached = false;
                    op.reach = MountTable::Reach::Away;
                    op.place = away(op);
                    op.ring_async = true;
                    return true;
                }
                op.error = error;
                return false;
            }
            op.held_fd = int(result);
            op.stage = kDescribing;
            op.step = FsStep::Statx;
            // A file reached from the caches is on a local file system, which answers
            // at once; another's attributes may wait on its server.
            op.place = is_local(op.reach) ? FsPlace::Here : away(op);
            op.ring_async = false;
            return true;
        case kDescribing: {
            if (result < 0) return give_up(op, int(-result));
            if (S_ISDIR(op.stat.mode) && op.refuse_directories) return give_up(op, EISDIR);
            const MountTable::Kind kind = MountTable::instance().mount_kind(op.stat.mount_id);
            op.file_local = kind.local;
            op.file_on_ring = kind.ring;
            // Only an open the kernel tried without waiting: one that may create or
            // truncate is never tried so.
            if (S_ISFIFO(op.stat.mode) && op.tried_cached && (op.flags & O_ACCMODE) == O_RDONLY &&
                (op.flags & (O_NONBLOCK | O_CREAT | O_TRUNC | O_TMPFILE)) == 0) {
                // Opened without waiting for a writer, where the built-in open waits.
                // This descriptor is kept (a writer it let in may be gone already, its
                // data in the FIFO), and a worker waits with it for a writer.
                op.stage = kAwaitingWriter;
                op.step = FsStep::AwaitWriter;
                op.place = FsPlace::Worker;
                op.ring_async = false;
                return true;
            }
            return opened(op);
        }
        case kAwaitingWriter:
            if (result < 0) return give_up(op, int(-result));
            return opened(op);
        default:  // kGivingUp
            op.held_fd = -1;  // closed, whatever close reported
            op.step = FsStep::Done;
            return false;
    }
}

// The op's step ended with op.result: picks the next step; false when the op is done.
bool advance(FsOp& op) noexcept {
    if (op.call == FsCall::Open) return advance_open(op);
    const int64_t result = op.result;
    if (result < 0 && op.place == FsPlace::Here && op.step == FsStep::Statx && !op.of_descriptor) {
        // As for an open: what the caches could not answer is asked away from the loop.
        // So is a path whose descriptor for the cached lookup could not be had (the
        // process or the system is at its limit): statx of the path needs none, as
        // os.stat needs none.
        const int error = int(-result);
        if (error == EAGAIN || error == ENOSYS || error == EMFILE || error == ENFILE ||
            (error == ELOOP && op.reach == MountTable::Reach::LocalWithoutSymlinks)) {
            op.reach = MountTable::Reach::Away;
            op.place = away(op);
            return true;
        }
    }
    // access() answers False for any failure; it raises nothing.
    if (result < 0 && op.call != FsCall::Access) op.error = int(-result);
    op.step = FsStep::Done;
    return false;
}

void hand_to_worker(FsOp* op, bool here) noexcept;

// How a batcher settles and drops the ops posted to it.
const PostedCalls kPostedFsOp{
    [](void* op, uint8_t, int64_t) noexcept { settle_fs_op(static_cast<FsOp*>(op), true); },
    [](void* op) noexcept { discard_fs_op(static_cast<FsOp*>(op)); },
};

void run_on_worker(FsOp* op) noexcept {
    // Every step from here on is made on this worker.
    do {
        op->result = make_call(*op);
    } while (advance(*op));
    // An op that opened a descriptor is settled through the GIL, which can ask whether
    // its loop is still open: posted to a loop that has closed meanwhile, it would keep
    // the descriptor open until another loop or a cleanup let go of the batcher.
    CompletionBatcher* to = op->batcher.get();
    const bool holds_descriptor = op->call == FsCall::Open && op->held_fd >= 0;
    if (to != nullptr && !holds_descriptor && to->posting() && to->post(op, kPostedFsOp)) return;
    settle_fs_op(op, false);
}

void hand_to_worker(FsOp* op, bool here) noexcept {
    if (engines.to_worker(run_on_worker, op)) return;
    // No worker can be had: the op fails as the kernel would fail it.
    op->error = ENOMEM;
    op->step = FsStep::Done;
    settle_fs_op(op, here);
}

// Settles an op on the loop's thread while the loop's turn lasts (see turn_budget).
// After it, the result goes through the loop: a task whose calls the caches all answer
// waits there, and the loop's other tasks and timers run first.
void settle_in_turn(FsOp* op, bool here) noexcept {
    CompletionBatcher* to = op->batcher.get();
    if (here && to != nullptr && to->posting() &&
        std::chrono::steady_clock::now() > to->turn_end() && to->post(op, kPostedFsOp))
        return;
    settle_fs_op(op, here);
}

// Makes the op's steps that may be made here, then hands it on, or settles it.
void carry_on(FsOp* op, bool here, FsRing* ring) noexcept {
    for (;;) {
        if (op->step == FsStep::Done) {
            settle_in_turn(op, here);
            return;
        }
        switch (op->place) {
            case FsPlace::Here:
                op->result = make_call(*op);
                if (!advance(*op)) {
                    settle_in_turn(op, here);
                    return;
                }
                continue;
            case FsPlace::Ring:
                if (ring != nullptr) {
                    ring->submit_fs(op);
                    return;
                }
                op->place = FsPlace::Worker;
                continue;
            case FsPlace::Worker:
                hand_to_worker(op, here);
                return;
        }
    }
}

}  // namespace

FsOp::~FsOp() {
    // An op dropped with a descriptor still its own (its future was cancelled, or its
    // loop is gone) closes it.
    if (held_fd >= 0 && !(adopt && owns_fd)) ::close(held_fd);
    if (dir != nullptr) dir->reading.store(false, std::memory_order_release);
    Py_XDECREF(future);
    Py_XDECREF(filename);
    Py_XDECREF(filename2);
    Py_XDECREF(entry_context);
}

void install_fs_engines(const FsEngines& installed) noexcept { engines = installed; }

FsPlace place_away(FsCall call, FsStep step) noexcept { return engines.away(call, step); }

bool ring_has(FsCall call, FsStep step) noexcept {
    const unsigned request = request_of(call, step);
    return request < IORING_OP_LAST && engines.ring_takes(request);
}

void prepare_fs_request(io_uring_sqe* sqe, FsOp& op) noexcept {
    switch (op.step) {
        case FsStep::Open:
            op.how = open_how{};
            op.how.flags = uint64_t(unsigned(op.flags));
            op.how.mode = (op.flags & (O_CREAT | O_TMPFILE)) != 0 ? op.perm : 0;
            // Tried inline, a lookup from the caches may not follow a symbolic link that
            // could lead to a file system that waits.
            if (!op.ring_async && op.reach == MountTable::Reach::LocalWithoutSymlinks)
                op.how.resolve = RESOLVE_NO_SYMLINKS;
            io_uring_prep_openat2(sqe, op.dir_fd, op.path.c_str(), &op.how);
            break;
        case FsStep::Statx:
            if (op.call == FsCall::Open || op.of_descriptor)
                io_uring_prep_statx(sqe, op.call == FsCall::Open ? op.held_fd : op.fd, "",
                                    AT_EMPTY_PATH, kStatMask, &op.raw_stat);
            else
                io_uring_prep_statx(sqe, op.dir_fd, op.path.c_str(), op.flags, kStatMask, &op.raw_stat);
            break;
        case FsStep::Close:
            io_uring_prep_close(sqe, op.call == FsCall::Close ? op.fd : op.held_fd);
            break;
        default:
            switch (op.call) {
                case FsCall::Rename:
                    io_uring_prep_renameat(sqe, op.dir_fd, op.path.c_str(), op.dir_fd2, op.path2.c_str(), 0);
                    break;
                case FsCall::Unlink:
                    io_uring_prep_unlinkat(sqe, op.dir_fd, op.path.c_str(), op.flags);
                    break;
                case FsCall::Mkdir:
                    io_uring_prep_mkdirat(sqe, op.dir_fd, op.path.c_str(), op.perm);
                    break;
                case FsCall::Symlink:
                    io_uring_prep_symlinkat(sqe, op.path2.c_str(), op.dir_fd, op.path.c_str());
                    break;
                case FsCall::Fsync:
                    io_uring_prep_fsync(sqe, op.fd, op.flags != 0 ? IORING_FSYNC_DATASYNC : 0);
                    break;
                default:  // Link
                    io_uring_prep_linkat(sqe, op.dir_fd, op.path.c_str(), op.dir_fd2, op.path2.c_str(), op.flags);
                    break;
            }
            break;
    }
    if (op.ring_async) io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
}

void start_fs_op(FsOp* op, PyObject* loop) noexcept {
    // A later step may go to a worker, whose result the loop then takes without the GIL.
    op->batcher->enable_posting();
    std::shared_ptr<FsRing> ring;
    if (op->place == FsPlace::Ring) ring = engines.ring_of(loop);
    carry_on(op, true, ring.get());
}

void finish_fs_request(FsOp* op, int result, bool here, FsRing& ring) noexcept {
    if (op->step == FsStep::Statx && result == 0) op->stat = stat_fields(op->raw_stat);
    op->result = result;
    if (!advance(*op)) {
        settle_fs_op(op, here);
        return;
    }
    carry_on(op, here, &ring);
}

void fail_fs_request(FsOp* op, int error, bool here) noexcept {
    op->error = error;
    op->step = FsStep::Done;
    settle_fs_op(op, here);
}

PyObject* os_error(int error, PyObject* filename, PyObject* filename2) noexcept {
    // The arguments the os module's errors are built with: OSError picks the subclass
    // from the errno.
    PyObject* message = PyUnicode_DecodeLocale(std::strerror(error), "surrogateescape");
    if (message == nullptr) return nullptr;
    PyObject* exc;
    if (filename2 != nullptr)
        exc = PyObject_CallFunction(py_globals.OSError, "iOOiO", error, message, filename, 0, filename2);
    else if (filename != nullptr)
        exc = PyObject_CallFunction(py_globals.OSError, "iOO", error, message, filename);
    else
        exc = PyObject_CallFunction(py_globals.OSError, "iO", error, message);
    Py_DECREF(message);
    return exc;
}

void settle_fs_op(FsOp* op, bool here) noexcept {
    if (op->future == nullptr) {
        // One of ours, that no caller waits for: it holds no Python object.
        delete op;
        return;
    }
    PyGILState_STATE gil{};
    if (!here) gil = PyGILState_Ensure();
    if (!here && op->batcher != nullptr && op->batcher->give_up_if_loop_closed()) {
        // Its loop has closed: nobody can take the outcome, and what the op opened is
        // closed with it now.
        delete op;
        PyGILState_Release(gil);
        return;
    }
    PyObject* value;
    bool success = false;
    if (op->error != 0) {
        // As the built-in open reports a descriptor: it names it only as a directory.
        PyObject* filename = (op->adopt && op->error != EISDIR) || op->names_nothing ? nullptr : op->filename;
        PyObject* filename2 = op->filename2;
        if (op->call == FsCall::CopyFile && op->went_into) {
            // The target became a path inside the directory given: the error names it.
            PyObject* inside = op->bytes_names
                ? PyBytes_FromStringAndSize(op->path2.data(), Py_ssize_t(op->path2.size()))
                : PyUnicode_DecodeFSDefaultAndSize(op->path2.data(), Py_ssize_t(op->path2.size()));
            if (inside != nullptr) {
                PyObject* old_name = op->filename2;
                op->filename2 = inside;
                Py_XDECREF(old_name);
            } else
                PyErr_Clear();
        }
        if (op->call == FsCall::CopyFile || op->call == FsCall::CopyStat) {
            // The one file the failing call was made on, or both for the data's move.
            const CopySide side = op->side;
            filename = side == CopySide::Source || side == CopySide::Both ? op->filename
                       : side == CopySide::Target                        ? op->filename2
                                                                         : nullptr;
            filename2 = side == CopySide::Both ? op->filename2 : nullptr;
        }
        value = os_error(op->error, filename, filename2);
    } else if (here && op->call == FsCall::Open && future_is_done(op->future)) {
        // Cancelled while it opened: nobody takes the file; the descriptor goes with
        // the op, away from the loop unless its file system answers at once.
        value = nullptr;
        if (op->held_fd >= 0 && !(op->adopt && op->owns_fd) && !op->file_local) {
            auto* closing = new (std::nothrow) FsOp();
            if (closing != nullptr) {
                closing->call = FsCall::Close;
                closing->step = FsStep::Close;
                closing->fd = std::exchange(op->held_fd, -1);
                hand_to_worker(closing, here);
            }
        }
    } else {
        value = op->build(*op);
        success = value != nullptr;
    }
    if (value == nullptr && PyErr_Occurred()) value = PyErr_GetRaisedException();
    if (value != nullptr) {
        PyObject* method = success ? py_globals.set_result : py_globals.set_exception;
        if (here) {
            end_delivery(call_method(op->future, method, value));
            Py_DECREF(value);
        } else if (op->batcher != nullptr) {
            PyObject* callable = PyObject_GetAttr(op->future, method);
            if (callable == nullptr) PyErr_Clear();
            op->batcher->enqueue(callable, value);
            op->batcher->schedule_drain();
        } else {
            Py_DECREF(value);
        }
    }
    delete op;
    if (!here) PyGILState_Release(gil);
}

void discard_fs_op(FsOp* op) noexcept { delete op; }

}  // namespace quillmar
