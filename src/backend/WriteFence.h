// Holds a file's flushes back until the writes issued before them have finished.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace quillmar {

struct OpState;

/// Writes still running per generation, oldest first. A flush starts a new generation
/// and waits until every write of its own and earlier generations has finished, so a
/// sync never runs ahead of a write issued before it, while later writes do not hold
/// it back.
///
/// Thread safety: none of its own; the owning file guards it with its state mutex.
class WriteFence {
public:
    /// Records a write issued now; returns its generation. Throws std::bad_alloc, and
    /// then records nothing.
    uint64_t enter_write();
    /// Records the end of a write of `generation`; appends the flushes it released.
    void leave_write(uint64_t generation, std::vector<OpState*>& released);
    /// Holds `flush` back while earlier writes run: true when it was held (it comes
    /// back through leave_write), false when it may run now. Throws std::bad_alloc.
    bool hold_flush(OpState* flush);
    /// Forgets everything, leaking what it held: in a forked child the parent's
    /// records may have been mid-change.
    void reset_after_fork() noexcept;

private:
    uint64_t current_ = 0;
    uint64_t first_ = 0;
    std::deque<uint64_t> counts_;
    std::deque<std::pair<uint64_t, OpState*>> flushes_;
};

}  // namespace quillmar
