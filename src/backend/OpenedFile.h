// What the engines learn of a file when it is opened or adopted.
#pragma once

#include <cstdint>
#include <string>

namespace quillmar {

/// A file opened or adopted, and what the kernel said of it, so that building its
/// engine asks the file system for nothing more. Filled by an open made away from the
/// loop (FsOp), or on the calling thread by open() and adopt() below.
struct OpenedFile {
    int fd = -1;                  ///< the descriptor fileno() reports
    int io_fd = -1;               ///< the one the engine uses: `fd`, or our duplicate of it
    bool owns_fd = true;          ///< the file closes `fd`
    std::string mode;             ///< the mode string, for append mode
    int64_t size = 0;             ///< the size when it was opened
    int64_t position = 0;         ///< where a file not in append mode starts
    bool kernel_appends = false;  ///< the descriptor has O_APPEND
    bool local = false;           ///< its file system never waits on a server
    bool on_ring = false;         ///< the ring serves its file system as it should
    /// A regular file of a file system the ring serves: its size is its end. Elsewhere
    /// (procfs and sysfs report 0 or a page, devices 0, remote and FUSE file systems what
    /// they like) a read goes on until the kernel says end of file.
    bool size_reported = false;
    /// The kernel refuses to seek it (a pipe, FIFO, socket or terminal): it is read and
    /// written in order, at the kernel's offset. Decided as the built-in file decides
    /// seekable(): a character device such as /dev/zero seeks (and ignores the offset).
    bool stream = false;
    /// lseek answered when the file was opened: what the built-in file's seekable() says.
    bool seeks = false;
    /// A special file (a device, ...): its driver places the offset (/dev/zero keeps it
    /// at 0), so seek asks the kernel, as the built-in file's seek does.
    bool kernel_seeks = false;
    int error = 0;                ///< the errno of a failed open() or adopt(), else 0

    /// Opens `path` with the flags of `mode` on the calling thread, with the GIL given up
    /// meanwhile: an open can wait as long as the file system likes (a FIFO's until its
    /// other end opens, a network file system's, a FUSE server's), and so can the looks
    /// at the file that follow. Throws std::invalid_argument for a bad mode; a failed
    /// open is reported in `error`. Needs the GIL (inside an ExitGate pass).
    static OpenedFile open(const std::string& path, const std::string& mode);
    /// Adopts `fd` the same way: `mode` gives only append mode. A descriptor the caller
    /// keeps is used through a private duplicate, since the caller may close and reuse
    /// its number as soon as our close returns, even while a call of ours still runs;
    /// one that is not open is taken as it is, and its operations fail with EBADF.
    static OpenedFile adopt(int fd, const std::string& mode, bool owns_fd);
    /// Asks the kernel about `io_fd` (its flags, size, kind and file system) and whether
    /// it seeks. No GIL needed.
    void describe() noexcept;
    /// Closes what open() or adopt() opened themselves (the path's descriptor, or the
    /// duplicate), for a file that could not be built.
    void close_opened() noexcept;

private:
    bool opened_ = false;  ///< io_fd was opened here from a path
};

}  // namespace quillmar
