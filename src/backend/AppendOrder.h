// Where appends land.
#pragma once

#include <cstdint>

namespace quillmar {

/// Appends reserve consecutive ranges from the end of the file, counting those still in
/// flight, so that none overwrites another.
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
    /// Forgets the parent's appends in a forked child (their records are left alone).
    void reset_after_fork() noexcept { *this = AppendOrder(); }

private:
    uint64_t in_flight_ = 0;
    int64_t end_ = 0;
};

}  // namespace quillmar
