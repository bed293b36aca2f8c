#include "backend/IoDescriptor.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace quillmar {

IoDescriptor::~IoDescriptor() {
    if ((state_.load(std::memory_order_acquire) & kClosed) == 0 && fd_ >= 0) ::close(fd_);
}

void IoDescriptor::reset(int fd) noexcept {
    fd_ = fd;
    state_.store(0, std::memory_order_relaxed);
}

int IoDescriptor::acquire() noexcept {
    if (fd_ < 0) return -EBADF;
    // Users are only ever added while open, so the step to "closed with no user", the
    // one that closes the descriptor, happens exactly once.
    uint64_t state = state_.load(std::memory_order_relaxed);
    do {
        if ((state & kClosed) != 0) return -EBADF;
    } while (!state_.compare_exchange_weak(state, state + kUser, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return fd_;
}

void IoDescriptor::release() noexcept {
    const uint64_t before = state_.fetch_sub(kUser, std::memory_order_acq_rel);
    if (before == (kUser | kClosed) && fd_ >= 0) ::close(fd_);
}

void IoDescriptor::close() noexcept {
    const uint64_t before = state_.fetch_or(kClosed, std::memory_order_acq_rel);
    if ((before & kClosed) == 0 && before < kUser && fd_ >= 0) ::close(fd_);
}

int IoDescriptor::take_for_close() noexcept {
    const uint64_t before = state_.fetch_or(kClosed, std::memory_order_acq_rel);
    return (before & kClosed) == 0 && before < kUser ? fd_ : -1;
}

int64_t IoDescriptor::read_cached(void* data, uint64_t length, int64_t offset) noexcept {
    const int d = acquire();
    if (d < 0) return d;
    const int64_t n = read_cached_at(d, data, length, offset);
    release();
    return n;
}

int64_t IoDescriptor::read_cached_at(int fd, void* data, uint64_t length, int64_t offset) noexcept {
    iovec iov{data, size_t(length)};
    ssize_t n;
    do {
        n = ::preadv2(fd, &iov, 1, off_t(offset), RWF_NOWAIT);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : n;
}

void IoDescriptor::reset_after_fork() noexcept {
    // Our copy of a descriptor whose close the parent's calls were deferring is closed
    // now: in this process nobody else will.
    const uint64_t before = state_.exchange(state_.load(std::memory_order_relaxed) & kClosed,
                                            std::memory_order_relaxed);
    if ((before & kClosed) != 0 && before >= kUser && fd_ >= 0) ::close(fd_);
}

}  // namespace quillmar
