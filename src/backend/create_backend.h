// The factory that picks the engine for a new file.
#pragma once

#include <memory>
#include <string>

#include "backend/IOBackendBase.h"

namespace quillmar {

/// A new backend that opened `path` in `mode`.
std::shared_ptr<IOBackendBase> create_backend(const std::string& path, const std::string& mode);
/// A new backend over the existing descriptor `fd`.
std::shared_ptr<IOBackendBase> create_backend(int fd, const std::string& mode, bool owns_fd);
/// A new backend for a file opened away from the loop: the ring's engine when the ring
/// serves its file system, the worker pool's otherwise. Asks the file system nothing.
std::shared_ptr<IOBackendBase> create_backend(const OpenedFile& file);

/// Whether an 8-entry io_uring can be set up in this process (asks the kernel each call).
bool probe_io_uring() noexcept;
/// probe_io_uring(), asked once per process: whether new files use the ring.
bool io_uring_usable() noexcept;

}  // namespace quillmar
