// The native object behind the Python class AsyncFile.
#pragma once

#include <Python.h>

#include <memory>

#include "backend/IOBackendBase.h"

namespace quillmar {

/// Owns one backend and forwards every method of AsyncFile to it.
///
/// Thread safety: used only on a thread that holds the GIL.
class PyAsyncFile {
public:
    explicit PyAsyncFile(std::shared_ptr<IOBackendBase> backend) noexcept;
    /// Closes the file (bounded wait) and drops this object's share of the backend; the
    /// backend itself goes once its outstanding operations have completed.
    ~PyAsyncFile();
    PyAsyncFile(const PyAsyncFile&) = delete;
    PyAsyncFile& operator=(const PyAsyncFile&) = delete;

    /// The backend every method forwards to.
    IOBackendBase& backend() noexcept { return *impl_; }

private:
    std::shared_ptr<IOBackendBase> impl_;
};

}  // namespace quillmar
