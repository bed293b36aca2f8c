// Where appends land, and the order writes run in on a descriptor that appends itself.
#pragma once

#include <cstdint>

namespace quillmar {

struct OpState;

/// Appends reserve consecutive ranges from the end of the file, counting those still in
/// flight, so that none overwrites another. On a descriptor opened with O_APPEND the
/// kernel picks the offset when the write runs, so such writes are let through one at a
/// time, in call order; the rest wait in an intrusive list (OpState::chain_next).
///
/// Thread safety: none of its own; the owning file guards it with its state mutex.
class AppendOrder {
public:
    /// The offset for an append to a file of `size` bytes.
    int64_t start(int64_t size) const noexcept;
    /// Records an append reserved up to `end`.
    void reserve(int64_t end) noexcept;
    /// Records the end of an append.
    void finished() noexcept;
    /// Lets `op` run now (true) or queues it behind the one running (false).
    bool admit(OpState* op) noexcept;
    /// The running write ended: the next one to let through, or null.
    OpState* next() noexcept;
    /// Forgets the parent's appends in a forked child (their records are left alone).
    void reset_after_fork() noexcept { *this = AppendOrder(); }

private:
    uint64_t in_flight_ = 0;
    int64_t end_ = 0;
    bool running_ = false;
    OpState* head_ = nullptr;
    OpState* tail_ = nullptr;
};

}  // namespace quillmar
