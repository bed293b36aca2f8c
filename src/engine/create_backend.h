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

/// Sets up an 8-entry io_uring and closes it again (asks the kernel each call): 0, or
/// the -errno of the refusal.
int probe_io_uring() noexcept;
/// Whether new files use the ring: probe_io_uring(), asked until the kernel gives a
/// verdict (a ring, or a refusal other than a shortage of descriptors or memory), which
/// then holds for the process.
bool io_uring_usable() noexcept;

}  // namespace quillmar
