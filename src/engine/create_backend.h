// The factory that picks the engine for a new file, and for the steps of file-system
// operations.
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

/// Gives file-system operations the engines that make their steps away from the loop's
/// thread (see FsEngines). Called once while the module is imported.
void install_engines() noexcept;

}  // namespace quillmar
