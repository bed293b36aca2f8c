#include "module/fs_functions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "backend/OpState.h"
#include "backend/OpenedFile.h"
#include "delivery/CompletionBatcher.h"
#include "delivery/PyGlobals.h"
#include "engine/create_backend.h"
#include "fs/FsOp.h"
#include "lifetime/ExitGate.h"
#include "module/PyAsyncFile.h"
#include "uring/UringInstance.h"
#include "delivery/py_calls.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quillmar {
namespace {

// A new instance of the struct sequence `type` (os.stat_result, os.statvfs_result) over
// `items` (new references, null where one could not be made), or null with the error.
template <size_t N>
PyObject* struct_sequence(PyObject* type, PyObject* (&items)[N]) noexcept {
    PyObject* result = PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type));
    bool complete = result != nullptr;
    for (size_t i = 0; i < N; ++i) {
        complete = complete && items[i] != nullptr;
        if (result != nullptr)
            PyStructSequence_SetItem(result, Py_ssize_t(i), items[i] != nullptr ? items[i] : Py_NewRef(Py_None));
        else
            Py_XDECREF(items[i]);
    }
    if (!complete) Py_CLEAR(result);
    return result;
}

// A new os.stat_result with the values and conversions os.stat gives.
PyObject* stat_result(const StatFields& f) noexcept {
    const auto id = [](uint64_t value) {
        // uid_t and gid_t: -1 stays -1, as os reports it.
        return uint32_t(value) == uint32_t(-1) ? PyLong_FromLong(-1) : PyLong_FromUnsignedLong(uint32_t(value));
    };
    const auto seconds = [](int64_t sec, uint32_t nsec) {
        return PyFloat_FromDouble(double(sec) + double(nsec) * 1e-9);
    };
    const auto nanoseconds = [](int64_t sec, uint32_t nsec) -> PyObject* {
        // Seconds times 10**9 may pass 64 bits, so the product is made in Python's ints.
        PyObject* s = PyLong_FromLongLong(sec);
        PyObject* billion = PyLong_FromLong(1'000'000'000);
        PyObject* n = PyLong_FromUnsignedLong(nsec);
        PyObject* product = s && billion ? PyNumber_Multiply(s, billion) : nullptr;
        PyObject* total = product && n ? PyNumber_Add(product, n) : nullptr;
        Py_XDECREF(s);
        Py_XDECREF(billion);
        Py_XDECREF(n);
        Py_XDECREF(product);
        return total;
    };
    PyObject* items[] = {
        PyLong_FromUnsignedLong(uint32_t(f.mode)),
        PyLong_FromUnsignedLongLong(f.ino),
        PyLong_FromUnsignedLongLong(f.dev),
        PyLong_FromUnsignedLongLong(f.nlink),
        id(f.uid),
        id(f.gid),
        PyLong_FromLongLong(int64_t(f.size)),
        PyLong_FromLongLong(f.atime_sec),
        PyLong_FromLongLong(f.mtime_sec),
        PyLong_FromLongLong(f.ctime_sec),
        seconds(f.atime_sec, f.atime_nsec),
        seconds(f.mtime_sec, f.mtime_nsec),
        seconds(f.ctime_sec, f.ctime_nsec),
        nanoseconds(f.atime_sec, f.atime_nsec),
        nanoseconds(f.mtime_sec, f.mtime_nsec),
        nanoseconds(f.ctime_sec, f.ctime_nsec),
        PyLong_FromUnsignedLongLong(f.blksize),
        PyLong_FromUnsignedLongLong(f.blocks),
        PyLong_FromUnsignedLongLong(f.rdev),
    };
    return struct_sequence(py_globals.stat_result, items);
}

PyObject* statvfs_result(const struct statvfs& st) noexcept {
    PyObject* items[] = {
        PyLong_FromUnsignedLong(st.f_bsize),   PyLong_FromUnsignedLong(st.f_frsize),
        PyLong_FromUnsignedLongLong(st.f_blocks), PyLong_FromUnsignedLongLong(st.f_bfree),
        PyLong_FromUnsignedLongLong(st.f_bavail), PyLong_FromUnsignedLongLong(st.f_files),
        PyLong_FromUnsignedLongLong(st.f_ffree),  PyLong_FromUnsignedLongLong(st.f_favail),
        PyLong_FromUnsignedLong(st.f_flag),    PyLong_FromUnsignedLong(st.f_namemax),
        PyLong_FromUnsignedLong(st.f_fsid),
    };
    return struct_sequence(py_globals.statvfs_result, items);
}

// A name as the os module gives it: bytes for a bytes path, else decoded as the file
// system's names are.
PyObject* name_object(const std::string& name, bool as_bytes) noexcept {
    if (as_bytes) return PyBytes_FromStringAndSize(name.data(), Py_ssize_t(name.size()));
    return PyUnicode_DecodeFSDefaultAndSize(name.data(), Py_ssize_t(name.size()));
}

// -- the calls --------------------------------------------------------------------------

// Raises `type` with `message`, as the os module's argument conversions raise it.
[[noreturn]] void raise_argument_error(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

// A descriptor argument (an int, or an object with __index__) as the os module converts
// it: OverflowError, in its words, beyond the range of a C int.
int fd_of(nb::handle value) {
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || v > INT_MAX) raise_argument_error(PyExc_OverflowError, "fd is greater than maximum");
    if (overflow < 0 || v < INT_MIN) raise_argument_error(PyExc_OverflowError, "fd is less than minimum");
    return int(v);
}

// A dir_fd argument: None is the working directory.
int dir_fd_of(nb::handle value) { return value.is_none() ? AT_FDCWD : fd_of(value); }

// An integer argument the os module takes as a C int (a mode, sendfile's descriptors):
// TypeError for what has no __index__, OverflowError beyond the range.
int c_int(nb::handle value) {
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v < INT_MIN || v > INT_MAX)
        raise_argument_error(PyExc_OverflowError, "Python int too large to convert to C int");
    return int(v);
}

// An offset argument as the os module takes it (a C long, which off_t is here).
int64_t c_offset(nb::handle value) {
    const long v = PyLong_AsLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return int64_t(v);
}

// A count argument as the os module takes it (a C ssize_t).
int64_t c_count(nb::handle value) {
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    const Py_ssize_t v = PyLong_AsSsize_t(index.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return int64_t(v);
}

// A mode string as UTF-8, up to its first NUL as every mode string is taken; raises the
// UnicodeEncodeError of one that cannot be encoded (a lone surrogate), as the built-in
// open does.
std::string mode_text(nb::str mode) {
    const char* utf8 = PyUnicode_AsUTF8AndSize(mode.ptr(), nullptr);
    if (utf8 == nullptr) throw nb::python_error();
    return std::string(utf8);
}

/// Sets up an op for the running loop and starts it.
class Call {
public:
    explicit Call(FsCall call) : op_(std::make_unique<FsOp>()) {
        loop_ = nb::steal(PyObject_CallNoArgs(py_globals.get_running_loop));
        if (!loop_.is_valid()) throw nb::python_error();
        op_->call = call;
        op_->step = FsStep::Call;
        op_->place = FsPlace::Worker;
    }

    FsOp& op() noexcept { return *op_; }

    /// Takes the path argument: an encoded str or bytes, or with `fds` a descriptor.
    void path(nb::handle value, std::string& out, bool fds = false) {
        if (fds && PyLong_Check(value.ptr())) {
            op_->fd = fd_of(value);
            op_->of_descriptor = true;
            return;
        }
        nb::object encoded;
        if (PyUnicode_Check(value.ptr())) {
            encoded = nb::steal(PyUnicode_EncodeFSDefault(value.ptr()));
            if (!encoded.is_valid()) throw nb::python_error();
        } else if (PyBytes_Check(value.ptr())) {
            encoded = nb::borrow(value);
            op_->bytes_names = true;
        } else {
            throw nb::type_error("path must be str or bytes");
        }
        char* bytes = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(encoded.ptr(), &bytes, &size) != 0) throw nb::python_error();
        out.assign(bytes, size_t(size));
        if (out.find('\0') != std::string::npos) throw nb::value_error("embedded null byte");
    }

    /// The path of a call on one path, from `dir_fd` (None: the working directory),
    /// named by its failure.
    void one_path(nb::handle path, nb::handle dir_fd) {
        this->path(path, op_->path);
        names(path);
        op_->dir_fd = dir_fd_of(dir_fd);
    }

    /// The two paths of a call from one to the other, each from its directory, both
    /// named by its failure.
    void two_paths(nb::handle src, nb::handle dst, nb::handle src_dir_fd, nb::handle dst_dir_fd) {
        one_path(src, src_dir_fd);
        path(dst, op_->path2);
        names(src, dst);
        op_->dir_fd2 = dir_fd_of(dst_dir_fd);
    }

    /// What the exception of a failure names.
    void names(nb::handle filename, nb::handle filename2 = nb::handle()) {
        Py_CLEAR(op_->filename);
        Py_CLEAR(op_->filename2);
        op_->filename = filename.is_valid() && !filename.is_none() ? Py_NewRef(filename.ptr()) : nullptr;
        op_->filename2 = filename2.is_valid() ? Py_NewRef(filename2.ptr()) : nullptr;
    }

    /// Starts the op with `build` making its result; returns its future.
    nb::object start(PyObject* (*build)(FsOp&)) {
        op_->build = build;
        if (op_->place == FsPlace::Worker && op_->step == FsStep::Call && io_uring_usable() &&
            ring_has(op_->call, FsStep::Call))
            op_->place = FsPlace::Ring;
        nb::object future = nb::steal(new_future(loop_.ptr()));
        if (!future.is_valid()) throw nb::python_error();
        op_->batcher = get_batcher(loop_.ptr());
        op_->future = Py_NewRef(future.ptr());
        start_fs_op(op_.release(), loop_.ptr());
        return future;
    }

private:
    // First, so that it is held for the whole call: once the interpreter exits, calls
    // from other threads are refused (see ExitGate).
    ExitGate::Required entered_;
    std::unique_ptr<FsOp> op_;
    nb::object loop_;
};

// Where a step that must not wait goes: the ring when it has the request, else a worker.
FsPlace away_for(FsCall call, FsStep step) noexcept {
    return io_uring_usable() && ring_has(call, step) ? FsPlace::Ring : FsPlace::Worker;
}

PyObject* none_result(FsOp&) { Py_RETURN_NONE; }
PyObject* stat_built(FsOp& op) { return stat_result(op.stat); }

PyObject* opened_file(FsOp& op) {
    OpenedFile file;
    file.io_fd = op.held_fd;
    file.fd = op.adopt ? op.fd : op.held_fd;
    file.owns_fd = op.adopt ? op.owns_fd : true;
    file.mode = op.mode;
    file.size = int64_t(op.stat.size);
    file.position = op.position;
    // A descriptor of the caller's is asked (never its file system); ours has the flags
    // it was opened with.
    const int status = op.adopt ? ::fcntl(op.held_fd, F_GETFL) : op.flags;
    file.kernel_appends = status != -1 && (status & O_APPEND) != 0;
    file.local = op.file_local;
    file.on_ring = op.file_on_ring;
    file.size_reported = op.file_on_ring && S_ISREG(op.stat.mode);
    file.stream = op.file_stream;
    file.seeks = op.file_seeks;
    file.kernel_seeks = !S_ISREG(op.stat.mode) && !S_ISDIR(op.stat.mode);
    try {
        auto backend = create_backend(file);
        op.held_fd = -1;  // the file's now
        nb::object raw = nb::cast(new PyAsyncFile(std::move(backend)), nb::rv_policy::take_ownership);
        return PyTuple_Pack(3, raw.ptr(), nb::int_(file.size).ptr(),
                            nb::int_(file.position).ptr());
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// Sets up the opening of `path`: tried from the kernel's caches where every mount it
// can reach answers at once (on the ring, inline in the submission; on the worker pool,
// right here), else opened away from the loop.
void plan_open(Call& call, nb::handle path, int flags, uint32_t perm, int dir_fd) {
    FsOp& op = call.op();
    call.path(path, op.path);
    call.names(path);
    op.flags = flags | O_CLOEXEC;
    op.perm = perm;
    op.dir_fd = dir_fd;
    op.step = FsStep::Open;
    op.reach = dir_fd == AT_FDCWD ? MountTable::instance().reach(op.path) : MountTable::Reach::Away;
    if (op.reach == MountTable::Reach::Away) {
        op.place = away_for(FsCall::Open, FsStep::Open);
        op.ring_async = true;
    } else {
        op.tried_cached = true;
        op.place = io_uring_usable() && ring_has(FsCall::Open, FsStep::Open) ? FsPlace::Ring : FsPlace::Here;
    }
}

nb::object py_open_file(nb::handle path, nb::handle flags, nb::handle perm, nb::str mode) {
    // The arguments are converted first, so that their errors come before any other.
    const int open_flags = c_int(flags);
    const auto creation = uint32_t(c_int(perm));
    std::string text = mode_text(mode);
    Call call(FsCall::Open);
    plan_open(call, path, open_flags, creation, AT_FDCWD);
    call.op().mode = std::move(text);
    return call.start(opened_file);
}

nb::object py_open_descriptor(nb::handle path, nb::handle flags, nb::handle perm, nb::handle dir_fd) {
    const int open_flags = c_int(flags);
    const auto creation = uint32_t(c_int(perm));
    const int from = dir_fd_of(dir_fd);
    Call call(FsCall::Open);
    plan_open(call, path, open_flags, creation, from);
    call.op().refuse_directories = false;
    return call.start([](FsOp& o) { return PyLong_FromLong(std::exchange(o.held_fd, -1)); });
}

nb::object py_adopt_file(nb::handle descriptor, nb::str mode, bool owns_fd) {
    const int fd = c_int(descriptor);
    std::string text = mode_text(mode);
    Call call(FsCall::Open);
    FsOp& op = call.op();
    op.mode = std::move(text);
    call.names(nb::int_(fd));
    op.adopt = true;
    op.fd = fd;
    op.owns_fd = owns_fd;
    op.stage = 1;  // the descriptor is open: its attributes come next
    op.step = FsStep::Statx;
    // The caller may close and reuse its number once our file is closed, even while a
    // call of ours still runs, so a file that does not own it works on a duplicate.
    op.held_fd = owns_fd ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (op.held_fd < 0) {
        op.error = errno;
        op.step = FsStep::Done;
        op.place = FsPlace::Here;
    }
    // Where every mount is local, the descriptor's file answers at once; otherwise it
    // may be on a file system that waits.
    op.reach = MountTable::instance().reach("/") == MountTable::Reach::Local ? MountTable::Reach::Local
                                                                             : MountTable::Reach::Away;
    if (op.held_fd >= 0)
        op.place = op.reach == MountTable::Reach::Local ? FsPlace::Here : away_for(FsCall::Open, FsStep::Statx);
    return call.start(opened_file);
}

// A standard stream shares its descriptor's offset with the process's other users of
// it (sys.stdout's own buffer, the shell that redirected it to a file), so its file is
// read and written where that offset is, whatever the descriptor's kind: a regular file
// written at a position of our own would overwrite what print() wrote there.
nb::object py_adopt_stream(int32_t fd, nb::str mode) {
    const ExitGate::Required entered;
    if (fd < 0) throw nb::value_error("negative file descriptor");
    OpenedFile file = OpenedFile::adopt(fd, mode_text(mode), false);
    if (file.error != 0) raise_os_error(file.error, "Failed to open file", nullptr);
    file.stream = true;
    // A pipe, a FIFO or a socket belongs to no file system that could wait on a server,
    // and the ring waits for its data without holding a thread: it goes to the ring
    // where there is one, rather than to a worker that a read of a quiet pipe would
    // hold for as long as the pipe stays quiet.
    struct stat st;
    if (file.io_fd >= 0 && ::fstat(file.io_fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        file.on_ring = true;
    try {
        return nb::cast(new PyAsyncFile(create_backend(file)), nb::rv_policy::take_ownership);
    } catch (...) {
        file.close_opened();
        throw;
    }
}

nb::object py_stat(nb::handle path, nb::handle dir_fd, bool follow_symlinks) {
    Call call(FsCall::Stat);
    FsOp& op = call.op();
    call.path(path, op.path, true);
    call.names(path);
    op.dir_fd = dir_fd_of(dir_fd);
    op.flags = follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW;
    op.step = FsStep::Statx;
    MountTable& mounts = MountTable::instance();
    if (op.of_descriptor || op.dir_fd != AT_FDCWD)
        op.reach = mounts.reach("/") == MountTable::Reach::Local ? MountTable::Reach::Local : MountTable::Reach::Away;
    else
        op.reach = mounts.reach(op.path);
    // From the caches, a local file's attributes come at once; the rest are asked away.
    op.place = op.reach != MountTable::Reach::Away ? FsPlace::Here : away_for(FsCall::Stat, FsStep::Statx);
    return call.start(stat_built);
}

nb::object py_rename(nb::handle src, nb::handle dst, nb::handle src_dir_fd, nb::handle dst_dir_fd) {
    Call call(FsCall::Rename);
    call.two_paths(src, dst, src_dir_fd, dst_dir_fd);
    return call.start(none_result);
}

nb::object py_unlink(nb::handle path, nb::handle dir_fd, bool directory) {
    Call call(FsCall::Unlink);
    call.one_path(path, dir_fd);
    call.op().flags = directory ? AT_REMOVEDIR : 0;
    return call.start(none_result);
}

nb::object py_mkdir(nb::handle path, nb::handle mode, nb::handle dir_fd) {
    // As os.mkdir takes it: any C int, the kernel keeping the permission bits.
    const auto perm = uint32_t(c_int(mode));
    Call call(FsCall::Mkdir);
    call.one_path(path, dir_fd);
    call.op().perm = perm;
    return call.start(none_result);
}

nb::object py_symlink(nb::handle target, nb::handle path, nb::handle dir_fd) {
    Call call(FsCall::Symlink);
    call.one_path(path, dir_fd);
    call.path(target, call.op().path2);
    // The os module names the target first.
    call.names(target, path);
    return call.start(none_result);
}

nb::object py_link(nb::handle src, nb::handle dst, nb::handle src_dir_fd, nb::handle dst_dir_fd,
                   bool follow_symlinks) {
    Call call(FsCall::Link);
    call.two_paths(src, dst, src_dir_fd, dst_dir_fd);
    // os.link makes link(2) when no dir_fd is given, which links a symbolic link itself
    // whatever follow_symlinks says; only linkat(2), with a dir_fd, follows one.
    const bool through = follow_symlinks && !(src_dir_fd.is_none() && dst_dir_fd.is_none());
    call.op().flags = through ? AT_SYMLINK_FOLLOW : 0;
    return call.start(none_result);
}

nb::object py_chmod(nb::handle path, nb::handle mode, nb::handle dir_fd, bool follow_symlinks) {
    const auto perm = uint32_t(c_int(mode));
    Call call(FsCall::Chmod);
    call.one_path(path, dir_fd);
    call.op().perm = perm;
    call.op().flags = follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW;
    return call.start(none_result);
}

nb::object py_readlink(nb::handle path, nb::handle dir_fd) {
    Call call(FsCall::Readlink);
    call.one_path(path, dir_fd);
    return call.start([](FsOp& o) { return name_object(o.text, o.bytes_names); });
}

nb::object py_listdir(nb::handle path) {
    Call call(FsCall::Listdir);
    FsOp& op = call.op();
    call.path(path, op.path, true);
    // As os.listdir does, a failure names the descriptor too, but one that could not
    // even be duplicated (see FsOp::names_nothing).
    call.names(path);
    return call.start([](FsOp& o) -> PyObject* {
        PyObject* names = PyList_New(Py_ssize_t(o.entries.size()));
        if (names == nullptr) return nullptr;
        for (size_t i = 0; i < o.entries.size(); ++i) {
            PyObject* name = name_object(o.entries[i].name, o.bytes_names);
            if (name == nullptr) {
                Py_DECREF(names);
                return nullptr;
            }
            PyList_SetItem(names, Py_ssize_t(i), name);
        }
        return names;
    });
}

// -- scandir's entries ------------------------------------------------------------------

// Frees an instance of `type`, a heap type, with the type's own deallocator, then lets
// go of the reference the instance held to its type.
void free_object(PyTypeObject* type, PyObject* self) {
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

// A new instance of `type`, made by the type's allocator; null with the error.
PyObject* alloc_object(PyTypeObject* type) {
    return reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
}

/// The fields of quillmar.os.DirEntry, a subclass (with no fields of its own) of the
/// type made below: the entries of a batch are made here, without running any Python.
struct DirEntryObject {
    PyObject_HEAD
    PyObject* name;
    PyObject* path;
    PyObject* dir_fd;            ///< the descriptor scandir was given, or None
    PyObject* stat;              ///< the cached stat, or None
    PyObject* lstat;             ///< the cached lstat, or None
    unsigned long long inode;
    int type;                    ///< DT_*
};

void dir_entry_dealloc(PyObject* self) {
    auto* entry = reinterpret_cast<DirEntryObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(entry->name);
    Py_XDECREF(entry->path);
    Py_XDECREF(entry->dir_fd);
    Py_XDECREF(entry->stat);
    Py_XDECREF(entry->lstat);
    free_object(type, self);
}

PyMemberDef dir_entry_members[] = {
    {"name", Py_T_OBJECT_EX, offsetof(DirEntryObject, name), Py_READONLY, nullptr},
    {"path", Py_T_OBJECT_EX, offsetof(DirEntryObject, path), Py_READONLY, nullptr},
    {"_dir_fd", Py_T_OBJECT_EX, offsetof(DirEntryObject, dir_fd), Py_READONLY, nullptr},
    {"_stat", Py_T_OBJECT_EX, offsetof(DirEntryObject, stat), 0, nullptr},
    {"_lstat", Py_T_OBJECT_EX, offsetof(DirEntryObject, lstat), 0, nullptr},
    {"_inode", Py_T_ULONGLONG, offsetof(DirEntryObject, inode), Py_READONLY, nullptr},
    {"_type", Py_T_INT, offsetof(DirEntryObject, type), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

/// An awaitable done from the start, whose await gives the entry it holds: `async for`
/// takes a buffered entry without a coroutine of its own.
struct ReadyObject {
    PyObject_HEAD
    PyObject* value;             ///< the entry; null once given
};

void ready_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<ReadyObject*>(self)->value);
    free_object(type, self);
}

PySendResult ready_send(PyObject* self, PyObject*, PyObject** result) {
    PyObject* value = std::exchange(reinterpret_cast<ReadyObject*>(self)->value, nullptr);
    *result = value != nullptr ? value : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

PyObject* ready_next(PyObject* self) {
    PyObject* value = nullptr;
    ready_send(self, Py_None, &value);
    // StopIteration(value), made here so that no value is read as its arguments.
    PyObject* stop = call_one(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PyType_Slot ready_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ready_dealloc)},
    {Py_am_await, reinterpret_cast<void*>(+[](PyObject* self) { return Py_NewRef(self); })},
    {Py_am_send, reinterpret_cast<void*>(ready_send)},
    {Py_tp_iter, reinterpret_cast<void*>(+[](PyObject* self) { return Py_NewRef(self); })},
    {Py_tp_iternext, reinterpret_cast<void*>(ready_next)},
    {0, nullptr},
};

PyType_Spec ready_spec = {
    "_quillmar.DirEntryReady", int(sizeof(ReadyObject)), 0, Py_TPFLAGS_DEFAULT, ready_slots,
};

// Made once with the module, as the entries' base is.
PyObject* ready_type = nullptr;

// A new ReadyObject giving `value` (a reference it takes), or null with the error.
PyObject* make_ready(PyObject* value) {
    PyObject* ready = alloc_object(reinterpret_cast<PyTypeObject*>(ready_type));
    if (ready == nullptr) {
        Py_DECREF(value);
        return nullptr;
    }
    reinterpret_cast<ReadyObject*>(ready)->value = value;
    return ready;
}

/// The entries scandir has read and not yet given, with `async for`'s step made here:
/// an entry at hand is given at once; with none, `refill` (a coroutine function of the
/// Python iterator) reads the next batch and gives its first entry.
struct EntryQueueObject {
    PyObject_HEAD
    PyObject* entries;           ///< a list (those given are None), or null
    Py_ssize_t next;             ///< the index in `entries` of the next entry to give
    PyObject* refill;
};

EntryQueueObject* as_queue(PyObject* self) { return reinterpret_cast<EntryQueueObject*>(self); }

int queue_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_queue(self)->entries);
    Py_VISIT(as_queue(self)->refill);
    return 0;
}

int queue_clear(PyObject* self) {
    Py_CLEAR(as_queue(self)->entries);
    Py_CLEAR(as_queue(self)->refill);
    return 0;
}

void queue_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    queue_clear(self);
    free_object(Py_TYPE(self), self);
}

Py_ssize_t queue_remaining(EntryQueueObject* q) {
    return q->entries != nullptr ? PyList_Size(q->entries) - q->next : 0;
}

// The next entry (a new reference), or null, with no error, when none is at hand. The
// queue keeps no reference to an entry it gave.
PyObject* queue_take(EntryQueueObject* q) {
    if (queue_remaining(q) <= 0) return nullptr;
    // The list's reference moves to the caller: the slot is given None's.
    PyObject* entry = Py_NewRef(PyList_GetItem(q->entries, q->next));
    PyList_SetItem(q->entries, q->next, Py_NewRef(Py_None));
    ++q->next;
    return entry;
}

PyObject* queue_anext(PyObject* self) {
    PyObject* entry = queue_take(as_queue(self));
    return entry != nullptr ? make_ready(entry) : PyObject_CallNoArgs(as_queue(self)->refill);
}

Py_ssize_t queue_length(PyObject* self) { return queue_remaining(as_queue(self)); }

PyObject* queue_put(PyObject* self, PyObject* entries) {
    EntryQueueObject* q = as_queue(self);
    if (!PyList_CheckExact(entries)) {
        PyErr_SetString(PyExc_TypeError, "entries must be a list");
        return nullptr;
    }
    if (queue_remaining(q) <= 0) {
        PyObject* given = std::exchange(q->entries, Py_NewRef(entries));
        Py_XDECREF(given);
        q->next = 0;
        Py_RETURN_NONE;
    }
    // Behind those at hand (a directory read whole is held so): the list drops those
    // given, then takes the new ones at its end.
    if (q->next > 0 && PyList_SetSlice(q->entries, 0, q->next, nullptr) != 0) return nullptr;
    q->next = 0;
    const Py_ssize_t end = PyList_Size(q->entries);
    if (PyList_SetSlice(q->entries, end, end, entries) != 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* queue_take_method(PyObject* self, PyObject*) {
    PyObject* entry = queue_take(as_queue(self));
    return entry != nullptr ? entry : Py_NewRef(Py_None);
}

PyObject* queue_clear_method(PyObject* self, PyObject*) {
    Py_CLEAR(as_queue(self)->entries);
    as_queue(self)->next = 0;
    Py_RETURN_NONE;
}

PyMethodDef queue_methods[] = {
    {"put", queue_put, METH_O, "Holds a list of entries to give, after those at hand."},
    {"take", queue_take_method, METH_NOARGS, "The next entry, or None when none is at hand."},
    {"clear", queue_clear_method, METH_NOARGS, "Drops the entries at hand."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot queue_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(queue_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(queue_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(queue_clear)},
    {Py_am_aiter, reinterpret_cast<void*>(+[](PyObject* self) { return Py_NewRef(self); })},
    {Py_am_anext, reinterpret_cast<void*>(queue_anext)},
    {Py_sq_length, reinterpret_cast<void*>(queue_length)},
    {Py_tp_methods, queue_methods},
    {0, nullptr},
};

PyType_Spec queue_spec = {
    "_quillmar.DirEntryQueue", int(sizeof(EntryQueueObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, queue_slots,
};

// Made once with the module, as the entries' base is.
PyObject* queue_type = nullptr;

// dir_entry_queue(refill): a new, empty queue.
nb::object new_entry_queue(nb::handle refill) {
    if (!PyCallable_Check(refill.ptr())) throw nb::type_error("refill must be callable");
    PyObject* queue = alloc_object(reinterpret_cast<PyTypeObject*>(queue_type));
    if (queue == nullptr) throw nb::python_error();
    as_queue(queue)->refill = Py_NewRef(refill.ptr());
    return nb::steal(queue);
}


// The follow_symlinks argument of is_dir() and is_file(), keyword only as os takes it:
// 1 or 0, or -1 with the error.
int follow_argument(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", method);
        return -1;
    }
    int follow = 1;
    const Py_ssize_t count = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyTuple_GetItem(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(key, "follow_symlinks") != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method, key);
            return -1;
        }
        follow = PyObject_IsTrue(args[i]);
        if (follow < 0) return -1;
    }
    return follow;
}

// Whether the entry is of the DT_* type `dt` (file mode `ifmt`): the type the directory
// gave answers at once; a symbolic link followed, or a type not known, is asked of
// stat by the Python subclass's _is().
PyObject* entry_is(PyObject* self, int dt, int ifmt, int follow) {
    const int type = reinterpret_cast<DirEntryObject*>(self)->type;
    if (type != DT_UNKNOWN && (type != DT_LNK || follow == 0)) return PyBool_FromLong(type == dt);
    return PyObject_CallMethod(self, "_is", "iiO", dt, ifmt, follow != 0 ? Py_True : Py_False);
}

PyObject* dir_entry_is_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const int follow = follow_argument("is_dir", args, nargs, kwnames);
    return follow < 0 ? nullptr : entry_is(self, DT_DIR, S_IFDIR, follow);
}

PyObject* dir_entry_is_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const int follow = follow_argument("is_file", args, nargs, kwnames);
    return follow < 0 ? nullptr : entry_is(self, DT_REG, S_IFREG, follow);
}

PyObject* dir_entry_is_symlink(PyObject* self, PyObject*) { return entry_is(self, DT_LNK, S_IFLNK, 0); }

PyMethodDef dir_entry_methods[] = {
    {"is_dir", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dir_entry_is_dir)),
     METH_FASTCALL | METH_KEYWORDS, "Whether the entry is a directory (or a symbolic link to one)."},
    {"is_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dir_entry_is_file)),
     METH_FASTCALL | METH_KEYWORDS, "Whether the entry is a regular file (or a symbolic link to one)."},
    {"is_symlink", dir_entry_is_symlink, METH_NOARGS, "Whether the entry is a symbolic link."},
    // Subscripted as its Python subclass is (DirEntry[str]), giving an alias as
    // builtins do.
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot dir_entry_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dir_entry_dealloc)},
    {Py_tp_members, dir_entry_members},
    {Py_tp_methods, dir_entry_methods},
    {Py_tp_doc, const_cast<char*>("The fields of a directory entry read by scandir.")},
    {0, nullptr},
};

PyType_Spec dir_entry_spec = {
    "_quillmar.DirEntryBase", int(sizeof(DirEntryObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, dir_entry_slots,
};

// The base type, made once with the module and kept for its lifetime.
PyObject* dir_entry_base = nullptr;

// Whether `type` is a subclass of the base whose instances are laid out as the base's.
bool is_entry_type(nb::handle type) noexcept {
    if (dir_entry_base == nullptr || !PyType_Check(type.ptr())) return false;
    auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
    if (!PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(dir_entry_base))) return false;
    // The layout, from the attributes that tell it (the limited API has no type fields).
    const auto attribute = [&](const char* name) -> Py_ssize_t {
        PyObject* value = PyObject_GetAttrString(type.ptr(), name);
        const Py_ssize_t number = value != nullptr ? PyLong_AsSsize_t(value) : -1;
        Py_XDECREF(value);
        if (number == -1) PyErr_Clear();
        return number;
    };
    return attribute("__basicsize__") == Py_ssize_t(sizeof(DirEntryObject)) &&
           attribute("__dictoffset__") == 0;
}

// The entries of a batch, made as instances of the context's type; null with an error.
PyObject* dir_entries(FsOp& o) noexcept {
    PyObject* type_object = PyTuple_GetItem(o.entry_context, 0);
    PyObject* prefix = PyTuple_GetItem(o.entry_context, 1);
    PyObject* dir_fd = PyTuple_GetItem(o.entry_context, 2);
    auto* type = reinterpret_cast<PyTypeObject*>(type_object);
    const auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    const bool bytes_prefix = !PyUnicode_Check(prefix);
    char* prefix_bytes = nullptr;
    Py_ssize_t prefix_size = 0;
    if (bytes_prefix && PyBytes_AsStringAndSize(prefix, &prefix_bytes, &prefix_size) != 0) return nullptr;
    const bool joined = bytes_prefix ? prefix_size > 0 : PyUnicode_GetLength(prefix) > 0;
    PyObject* entries = PyList_New(Py_ssize_t(o.entries.size()));
    if (entries == nullptr) return nullptr;
    for (size_t i = 0; i < o.entries.size(); ++i) {
        const DirEntryFacts& facts = o.entries[i];
        PyObject* name = name_object(facts.name, o.bytes_names);
        PyObject* path = nullptr;
        if (name != nullptr && !joined) {
            path = Py_NewRef(name);
        } else if (name != nullptr && o.bytes_names) {
            // The directory as given, then the name, as os.scandir joins them.
            path = PyBytes_FromStringAndSize(nullptr, prefix_size + Py_ssize_t(facts.name.size()));
            if (path != nullptr) {
                char* to = PyBytes_AsString(path);
                std::memcpy(to, prefix_bytes, size_t(prefix_size));
                std::memcpy(to + prefix_size, facts.name.data(), facts.name.size());
            }
        } else if (name != nullptr) {
            path = PyUnicode_Concat(prefix, name);
        }
        PyObject* object = path != nullptr ? alloc(type, 0) : nullptr;
        if (object == nullptr) {
            Py_XDECREF(name);
            Py_XDECREF(path);
            Py_DECREF(entries);
            return nullptr;
        }
        auto* entry = reinterpret_cast<DirEntryObject*>(object);
        entry->name = name;
        entry->path = path;
        entry->dir_fd = Py_NewRef(dir_fd);
        entry->stat = Py_NewRef(Py_None);
        entry->lstat = Py_NewRef(Py_None);
        entry->inode = facts.ino;
        entry->type = facts.type;
        PyList_SetItem(entries, Py_ssize_t(i), object);
    }
    return entries;
}

/// A directory read by scandir a batch at a time, away from the loop.
class PyDirReader {
public:
    PyDirReader(nb::handle path, nb::handle prefix, nb::handle entry_type)
        : path_(nb::borrow(path)), stream_(std::make_shared<DirStream>()) {
        if (!is_entry_type(entry_type))
            throw nb::type_error("entry_type must subclass dir_entry_base() and add no fields");
        if (PyBytes_Check(path.ptr()) ? !PyBytes_Check(prefix.ptr()) : !PyUnicode_Check(prefix.ptr()))
            throw nb::type_error("prefix must be bytes for a bytes path, else str");
        // As os.DirEntry does, an entry of a descriptor's directory is asked through it.
        nb::object dir_fd = PyLong_Check(path.ptr()) ? nb::borrow(path) : nb::none();
        context_ = nb::make_tuple(nb::borrow(entry_type), nb::borrow(prefix), dir_fd);
    }

    /// A future of the next `count` entries: fewer only at the end. The first read
    /// opens the directory, and raises what os.scandir raises.
    nb::object read(size_t count) {
        if (stream_ == nullptr) throw nb::value_error("the directory is closed");
        if (count == 0) throw nb::value_error("count must be positive");
        Call call(FsCall::Scandir);
        FsOp& op = call.op();
        call.path(path_, op.path, true);
        // As os.scandir does, a descriptor's failure names no file.
        call.names(op.of_descriptor ? nb::none() : path_);
        op.entry_context = Py_NewRef(context_.ptr());
        if (stream_->reading.exchange(true, std::memory_order_acquire))
            throw nb::value_error("the directory is being read");
        op.dir = stream_;  // from here on the op clears `reading` when it is freed
        op.batch = count;
        return call.start(dir_entries);
    }

    /// Lets the directory go: closed now, or by the read still running when it ends.
    void close() noexcept { stream_.reset(); }

private:
    nb::object path_;
    nb::object context_;
    std::shared_ptr<DirStream> stream_;
};

nb::object py_access(nb::handle path, nb::handle mode, nb::handle dir_fd, bool effective_ids,
                     bool follow_symlinks) {
    const auto perm = uint32_t(c_int(mode));
    Call call(FsCall::Access);
    call.one_path(path, dir_fd);
    FsOp& op = call.op();
    op.perm = perm;
    op.flags = (effective_ids ? AT_EACCESS : 0) | (follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW);
    return call.start([](FsOp& o) { return PyBool_FromLong(o.result == 0); });
}

nb::object py_statvfs(nb::handle path) {
    Call call(FsCall::Statvfs);
    FsOp& op = call.op();
    call.path(path, op.path, true);
    call.names(path);
    return call.start([](FsOp& o) { return statvfs_result(o.vfs); });
}

nb::object py_sendfile(nb::handle out_fd, nb::handle in_fd, nb::handle offset, nb::handle count) {
    const int out = c_int(out_fd);
    const int in = c_int(in_fd);
    const int64_t at = offset.is_none() ? 0 : c_offset(offset);
    // A negative count goes to the kernel as os.sendfile passes it, which refuses it.
    const auto n = uint64_t(c_count(count));
    Call call(FsCall::Sendfile);
    FsOp& op = call.op();
    op.fd = out;
    op.fd2 = in;
    op.at_offset = !offset.is_none();
    op.offset = at;
    op.count = n;
    return call.start([](FsOp& o) { return PyLong_FromLongLong(o.result); });
}

nb::object py_fsync(nb::handle fd, bool datasync) {
    const int descriptor = fd_of(fd);
    Call call(FsCall::Fsync);
    FsOp& op = call.op();
    op.fd = descriptor;
    op.flags = datasync ? 1 : 0;
    // A sync waits for the disk whatever the file system: the ring hands it to the
    // kernel's workers at once rather than trying it inside the submission.
    op.ring_async = true;
    return call.start(none_result);
}

nb::object py_close_descriptor(nb::handle fd) {
    const int descriptor = fd_of(fd);
    Call call(FsCall::Close);
    FsOp& op = call.op();
    op.fd = descriptor;
    op.step = FsStep::Close;
    // The last close of a file may flush it to its server, or free its blocks.
    op.place = away_for(FsCall::Close, FsStep::Close);
    op.ring_async = true;
    return call.start(none_result);
}

nb::object py_copy_file(nb::handle src, nb::handle dst, int meta, bool checks, bool into_directory) {
    if (meta < int(MetaCopy::None) || meta > int(MetaCopy::Stat)) throw nb::value_error("meta must be 0, 1 or 2");
    Call call(FsCall::CopyFile);
    FsOp& op = call.op();
    call.path(src, op.path);
    call.path(dst, op.path2);
    call.names(src, dst);
    op.meta = MetaCopy(meta);
    op.copy_checks = checks;
    op.into_directory = into_directory;
    return call.start([](FsOp& o) -> PyObject* {
        return Py_BuildValue("(iO)", int(o.refusal), o.went_into ? Py_True : Py_False);
    });
}

nb::object py_copy_stat(nb::handle src, nb::handle dst, bool mode_only, bool follow_symlinks) {
    Call call(FsCall::CopyStat);
    FsOp& op = call.op();
    call.path(src, op.path);
    call.path(dst, op.path2);
    call.names(src, dst);
    op.meta = mode_only ? MetaCopy::Mode : MetaCopy::Stat;
    op.follow = follow_symlinks;
    return call.start(none_result);
}

nb::object py_unlink_all(nb::handle dir_fd, nb::handle names) {
    const int fd = fd_of(dir_fd);
    if (!PyList_Check(names.ptr())) throw nb::type_error("names must be a list");
    Call call(FsCall::UnlinkAll);
    FsOp& op = call.op();
    op.fd = fd;
    const Py_ssize_t count = PyList_Size(names.ptr());
    op.names.reserve(size_t(count));
    for (Py_ssize_t i = 0; i < count; ++i) call.path(PyList_GetItem(names.ptr(), i), op.names.emplace_back());
    return call.start([](FsOp& o) -> PyObject* {
        PyObject* results = PyList_New(Py_ssize_t(o.results.size()));
        if (results == nullptr) return nullptr;
        for (size_t i = 0; i < o.results.size(); ++i) {
            PyObject* item = PyLong_FromLong(-o.results[i]);
            if (item == nullptr) {
                Py_DECREF(results);
                return nullptr;
            }
            PyList_SetItem(results, Py_ssize_t(i), item);
        }
        return results;
    });
}

nb::object py_empty_directory(nb::handle dir_fd) {
    const int fd = fd_of(dir_fd);
    Call call(FsCall::EmptyDir);
    call.op().fd = fd;
    // As os.scandir of a descriptor fails, naming no file.
    return call.start([](FsOp& o) -> PyObject* {
        PyObject* names = PyList_New(Py_ssize_t(o.entries.size()));
        PyObject* dirs = PyList_New(Py_ssize_t(o.entries.size()));
        PyObject* results = PyList_New(Py_ssize_t(o.results.size()));
        bool made = names != nullptr && dirs != nullptr && results != nullptr;
        for (size_t i = 0; made && i < o.entries.size(); ++i) {
            PyObject* name = name_object(o.entries[i].name, false);
            made = name != nullptr;
            if (made) {
                PyList_SetItem(names, Py_ssize_t(i), name);
                PyList_SetItem(dirs, Py_ssize_t(i), PyBool_FromLong(o.entries[i].type == DT_DIR));
            }
        }
        for (size_t i = 0; made && i < o.results.size(); ++i) {
            PyObject* item = PyLong_FromLong(-o.results[i]);
            made = item != nullptr;
            if (made) PyList_SetItem(results, Py_ssize_t(i), item);
        }
        PyObject* out = made ? PyTuple_Pack(3, names, dirs, results) : nullptr;
        Py_XDECREF(names);
        Py_XDECREF(dirs);
        Py_XDECREF(results);
        return out;
    });
}

}  // namespace

void add_fs_functions(nb::module_& m) {
    nb::class_<PyDirReader>(m, "DirReader", "A directory read a batch at a time, away from the loop.")
        .def("read", &PyDirReader::read, "count"_a,
             "Future of the next `count` entries; fewer only at the end.")
        .def("close", &PyDirReader::close, "Closes the directory, once a read in progress ends.");

    m.def("open_file", &py_open_file, "path"_a, "flags"_a, "perm"_a = 0666, "mode"_a = "r+b",
          "Opens a path away from the loop; future of (AsyncFile, size, position).");
    m.def("open_descriptor", &py_open_descriptor, "path"_a, "flags"_a, "perm"_a = 0777,
          "dir_fd"_a.none() = nb::none(), "os.open away from the loop; future of the descriptor.");
    m.def("adopt_file", &py_adopt_file, "fd"_a, "mode"_a = "r+b", "owns_fd"_a = false,
          "Takes an open descriptor away from the loop; future of (AsyncFile, size, position).");
    m.def("adopt_stream", &py_adopt_stream, "fd"_a, "mode"_a = "r+b",
          "A file over a duplicate of a descriptor the caller keeps, read and written at the "
          "kernel's offset; made on the calling thread, as the constructor makes its file.");
    m.def("stat", &py_stat, "path"_a, "dir_fd"_a.none() = nb::none(), "follow_symlinks"_a = true,
          "os.stat away from the loop; future of os.stat_result.");
    m.def("rename", &py_rename, "src"_a, "dst"_a, "src_dir_fd"_a.none() = nb::none(),
          "dst_dir_fd"_a.none() = nb::none(), "os.rename away from the loop; future of None.");
    m.def("unlink", &py_unlink, "path"_a, "dir_fd"_a.none() = nb::none(), "directory"_a = false,
          "os.unlink, or os.rmdir with directory=True, away from the loop; future of None.");
    m.def("mkdir", &py_mkdir, "path"_a, "mode"_a = 0777, "dir_fd"_a.none() = nb::none(),
          "os.mkdir away from the loop; future of None.");
    m.def("symlink", &py_symlink, "target"_a, "path"_a, "dir_fd"_a.none() = nb::none(),
          "os.symlink away from the loop; future of None.");
    m.def("link", &py_link, "src"_a, "dst"_a, "src_dir_fd"_a.none() = nb::none(),
          "dst_dir_fd"_a.none() = nb::none(), "follow_symlinks"_a = true,
          "os.link away from the loop; future of None.");
    m.def("chmod", &py_chmod, "path"_a, "mode"_a, "dir_fd"_a.none() = nb::none(),
          "follow_symlinks"_a = true, "os.chmod away from the loop; future of None.");
    m.def("readlink", &py_readlink, "path"_a, "dir_fd"_a.none() = nb::none(),
          "os.readlink away from the loop; future of str or bytes.");
    m.def("listdir", &py_listdir, "path"_a, "os.listdir away from the loop; future of the names.");
    m.def("scandir", [](nb::handle path, nb::handle prefix, nb::handle entry_type) {
              return PyDirReader(path, prefix, entry_type);
          }, "path"_a, "prefix"_a, "entry_type"_a,
          "Reads a directory away from the loop: a DirReader of a path or a descriptor, opened by its first "
          "read, whose entries are `entry_type`s with `prefix` before each name as their path.");
    ready_type = PyType_FromSpec(&ready_spec);
    if (ready_type == nullptr) throw nb::python_error();
    queue_type = PyType_FromSpec(&queue_spec);
    if (queue_type == nullptr) throw nb::python_error();
    m.def("dir_entry_queue", &new_entry_queue, "refill"_a,
          "A queue of scandir's entries whose async iteration gives those at hand at once, "
          "and awaits refill() for the next batch's first.");
    dir_entry_base = PyType_FromSpec(&dir_entry_spec);
    if (dir_entry_base == nullptr) throw nb::python_error();
    m.def("dir_entry_base", [] { return nb::borrow(dir_entry_base); },
          "The type whose fields scandir's entries have: quillmar.os.DirEntry subclasses it.");
    m.def("access", &py_access, "path"_a, "mode"_a, "dir_fd"_a.none() = nb::none(),
          "effective_ids"_a = false, "follow_symlinks"_a = true,
          "os.access away from the loop; future of bool.");
    m.def("statvfs", &py_statvfs, "path"_a, "os.statvfs away from the loop; future of os.statvfs_result.");
    m.def("copy_file", &py_copy_file, "src"_a, "dst"_a, "meta"_a = 0, "checks"_a = true,
          "into_directory"_a = false,
          "Copies a file's data on a worker, in the kernel where it can, with its mode (meta=1) or its "
          "times, extended attributes and mode (meta=2); future of (refusal, went_into).");
    m.def("copy_stat", &py_copy_stat, "src"_a, "dst"_a, "mode_only"_a = false, "follow_symlinks"_a = true,
          "shutil.copystat (or copymode with mode_only) on a worker; future of None.");
    m.def("unlink_all", &py_unlink_all, "dir_fd"_a, "names"_a,
          "Removes each name from the directory dir_fd on a worker, up to the first failure but ENOENT; "
          "future of the errno of each name tried (0: removed).");
    m.def("empty_directory", &py_empty_directory, "dir_fd"_a,
          "Lists the directory dir_fd on a worker and removes its entries that are not directories, "
          "up to the first failure but ENOENT; future of (names, whether each is a directory, the "
          "errno of each removal tried, 0: removed).");
    m.def("sendfile", &py_sendfile, "out_fd"_a, "in_fd"_a, "offset"_a.none(), "count"_a,
          "os.sendfile away from the loop; future of the count sent.");
    m.def("close_descriptor", &py_close_descriptor, "fd"_a,
          "os.close away from the loop; future of None.");
    m.def("fsync", &py_fsync, "fd"_a, "datasync"_a = false,
          "os.fsync, or os.fdatasync with datasync=True, of a descriptor away from the loop; future of None.");
}

}  // namespace quillmar
