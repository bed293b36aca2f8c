// The descriptor an engine does its I/O on, closed only once no call is using it.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillmar {

/// An owned descriptor whose close waits for no one: calls in progress keep it open,
/// and the last of them closes it. Until then the number stays allocated to us, so no
/// other file can be opened under it while a call of ours may still be issued.
///
/// Thread safety: `state_` is the only member changed after construction; `fd_` is set
/// by `reset` before the descriptor is shared with other threads.
class IoDescriptor {
public:
    IoDescriptor() = default;
    /// Closes the descriptor if it is still open.
    ~IoDescriptor();
    IoDescriptor(const IoDescriptor&) = delete;
    IoDescriptor& operator=(const IoDescriptor&) = delete;

    /// Takes ownership of `fd` (-1 for none). Not for use once calls may be running.
    void reset(int fd) noexcept;
    /// Marks one call as using the descriptor and returns it; -EBADF once closed.
    int acquire() noexcept;
    /// Ends a call begun by a successful acquire(); the last one after close() closes.
    void release() noexcept;
    /// Refuses new calls; closes now, or when the last running call releases.
    void close() noexcept;
    /// Refuses new calls, as close() does, but leaves the closing to the caller: the
    /// descriptor when no call uses it, else -1 (the last running call closes it).
    int take_for_close() noexcept;
    /// The descriptor, for calls made by the thread that alone may close it.
    int get() const noexcept { return fd_; }
    /// Reads what the page cache holds of the range, without blocking (RWF_NOWAIT): the
    /// count read, or -errno (-EAGAIN when the data is not in memory).
    int64_t read_cached(void* data, uint64_t length, int64_t offset) noexcept;
    /// read_cached on `fd`, this descriptor, which the caller holds.
    static int64_t read_cached_at(int fd, void* data, uint64_t length, int64_t offset) noexcept;
    /// In a child after fork: the parent's calls will never release here.
    void reset_after_fork() noexcept;

private:
    // Bit 0: closed. Bits 1 and up: the number of calls in progress. Acquire/release
    // ordering makes a call's use of the descriptor happen before the close that its
    // release may perform.
    static constexpr uint64_t kClosed = 1;
    static constexpr uint64_t kUser = 2;

    int fd_ = -1;
    std::atomic<uint64_t> state_{0};
};

}  // namespace quillmar
