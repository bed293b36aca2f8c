// What the engines learn of a file when it is opened or adopted.
#pragma once

#include <sys/vfs.h>

#include <cstdint>
#include <string>

namespace quillmar {

/// A file opened by path or adopted by descriptor, and what the kernel says of it. The
/// system calls are made without the GIL: an open can wait for as long as the file
/// system likes (a FIFO's until its other end opens, a network file system's, a FUSE
/// server's), and so can the looks at the file that follow.
struct FileFacts {
    int io_fd = -1;               ///< the descriptor the engine's calls use (owned); -1: none
    int fd = -1;                  ///< the number fileno() reports
    bool owns_fd = true;          ///< the file closes `fd` when it closes
    bool append = false;          ///< append mode, from the mode string
    bool kernel_appends = false;  ///< the descriptor has O_APPEND
    /// The kernel refuses to seek it (a pipe, FIFO, socket or terminal): it is read and
    /// written in order, at the kernel's offset.
    bool stream = false;
    /// On a local disk or memory file system (local_file_system).
    bool local = false;
    /// The file system could be asked; the ring serves files where it could not.
    bool fs_known = false;
    /// A regular file on a local file system: its size is its end. Elsewhere (procfs and
    /// sysfs report 0 or a page, devices 0, remote and FUSE file systems what they like)
    /// a read goes on until the kernel says end of file.
    bool size_reported = false;
    int64_t size = 0;  ///< the size the kernel reported at open; 0 when it could not be asked
    int error = 0;     ///< the errno of a failed open, else 0

    /// Opens `path` with the flags of `mode`. Throws std::invalid_argument for a bad mode;
    /// a failed open is reported in `error`. Needs the GIL (inside an ExitGate pass).
    static FileFacts open(const std::string& path, const std::string& mode);
    /// Adopts `fd`: `mode` gives only append mode. A descriptor the caller keeps is used
    /// through a private duplicate, since the caller may close and reuse its number as
    /// soon as our close returns, even while a call of ours still runs; one that is not
    /// open is taken as it is, and its operations fail with EBADF. Throws
    /// std::invalid_argument for a bad mode; a failed duplication is reported in `error`.
    /// Needs the GIL (inside an ExitGate pass).
    static FileFacts adopt(int fd, const std::string& mode, bool owns_fd);

    /// Whether files of `fs` are served as the ring expects: inline tries that never
    /// block, short transfers continued at the right offset, sizes that are the files'
    /// ends, and metadata calls that never wait for a server.
    static bool local_file_system(const struct statfs& fs) noexcept;

    /// Closes what open or adopt opened themselves (the path's descriptor, or the
    /// duplicate), for a file that could not be built.
    void close_opened() noexcept;

private:
    /// Asks the kernel about io_fd; no GIL needed.
    void learn() noexcept;

    bool opened_ = false;  ///< io_fd was opened here from a path
};

}  // namespace quillmar
