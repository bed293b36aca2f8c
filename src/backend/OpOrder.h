// Keeps the operations of one file in call order wherever their order could show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace quillmar {

struct OpState;

/// The operations of one file that are still running, in call order. An operation may
/// run at once unless an earlier one still running could change what it does, or be
/// changed by it: a read and a write of the same bytes, two writes of the same bytes,
/// a truncate and anything that reads or writes, a sync and the writes and truncates
/// before it, and two `serial` operations (writes on a descriptor that appends by
/// itself, and the reads and writes of one that does not seek: their offsets are the
/// kernel's). Such an operation is held until those
/// earlier ones have ended; operations that do not touch each other run concurrently.
///
/// Thread safety: none of its own; the owning file guards it with its state mutex.
class OpOrder {
public:
    enum class Kind : uint8_t { Read, Write, Sync, Truncate };

    /// Records `op`, called now, touching [start, end) of the file (reads and writes);
    /// returns its ticket. `run_now` is false when it must wait: it then comes back
    /// through `leave`. Throws std::bad_alloc, and then records nothing.
    uint64_t enter(OpState* op, Kind kind, int64_t start, int64_t end, bool serial, bool& run_now);
    /// Records the end of the operation with `ticket`. The held operations that may run
    /// now are then handed out by `take_released`.
    void leave(uint64_t ticket) noexcept;
    /// The next released operation in call order, and its kind; false when none is left.
    bool take_released(OpState*& op, Kind& kind) noexcept;
    /// Whether a truncate called now could run at once.
    bool truncate_may_run() const noexcept { return reads_ + writes_ + truncates_ == 0; }
    /// Whether no operation is recorded.
    bool idle() const noexcept { return live_ == 0; }
    /// Forgets everything, leaking what it held: in a forked child the parent's
    /// records may have been mid-change.
    void reset_after_fork() noexcept;

private:
    struct Entry {
        OpState* op;
        int64_t start;
        int64_t end;
        uint32_t waits;  ///< earlier live entries it must follow; held while nonzero
        Kind kind;
        bool serial;
        bool done;
        bool released;  ///< its wait ended and take_released has not handed it out yet
    };

    /// Whether `later` must wait for `earlier` while both are recorded.
    static bool must_follow(const Entry& earlier, const Entry& later) noexcept;
    /// Whether `later` could have to wait for a live entry, from the counts and hulls
    /// alone; false means it certainly need not.
    bool may_wait(const Entry& later) const noexcept;

    std::deque<Entry> entries_;  ///< from ticket `first_` on, done ones included
    uint64_t first_ = 0;
    size_t live_ = 0;
    size_t held_ = 0;
    uint64_t next_released_ = 0;  ///< no released entry has a smaller ticket
    size_t reads_ = 0;
    size_t writes_ = 0;
    size_t truncates_ = 0;
    size_t serials_ = 0;
    // The hulls of the live reads' and writes' ranges. They only grow while such
    // operations are live and are emptied when the last one ends, so they may cover
    // more than the live ranges: they only spare the exact scan where nothing overlaps.
    int64_t read_lo_ = 0, read_hi_ = 0;
    int64_t write_lo_ = 0, write_hi_ = 0;
};

}  // namespace quillmar
