#include "module/PyAsyncFile.h"

namespace quillmar {

PyAsyncFile::PyAsyncFile(std::shared_ptr<IOBackendBase> backend) noexcept
    : impl_(std::move(backend)) {}

PyAsyncFile::~PyAsyncFile() {
    if (impl_) impl_->_close_impl();
}

}  // namespace quillmar
