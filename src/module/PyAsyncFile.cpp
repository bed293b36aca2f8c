#include "module/PyAsyncFile.h"

#include "lifetime/ExitGate.h"

namespace quillmar {

PyAsyncFile::PyAsyncFile(std::shared_ptr<IOBackendBase> backend) noexcept
    : impl_(std::move(backend)) {}

PyAsyncFile::~PyAsyncFile() {
    const ExitGate::Pass pass;
    if (!pass) {
        // The interpreter is exiting and this thread may not run anything that could
        // wait for the GIL: the file is left as it is, for the process's end to close.
        new std::shared_ptr<IOBackendBase>(std::move(impl_));
        return;
    }
    if (impl_) impl_->_close_impl();
}

}  // namespace quillmar
