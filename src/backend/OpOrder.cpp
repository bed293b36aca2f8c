/*
 * Decides which operations on a file may start at once and which are held, by counting for each
 * the live earlier operations it conflicts with. enter works out that count and appends an entry;
 * leave takes the ended operation off the counts of later entries and flags those that reach zero;
 * take_released then hands these out in ticket order. A ticket is first_ plus the entry's position
 * in entries_, so entries are removed only from the front.
 */
#include "backend/OpOrder.h"

#include <algorithm>
#include <new>

namespace quillmar {

namespace {

bool overlap(int64_t a_lo, int64_t a_hi, int64_t b_lo, int64_t b_hi) noexcept {
    // Ranges are half-open: [0,10) and [10,20) do not overlap. An empty range strictly inside
    // another does, as [5,5) in [0,10).
    return a_lo < b_hi && b_lo < a_hi;
}

}  // namespace

bool OpOrder::must_follow(const Entry& earlier, const Entry& later) noexcept {
    using K = Kind;
    if (earlier.kind == K::Sync) return false;
    switch (later.kind) {
        case K::Read:
            return earlier.kind == K::Truncate || (earlier.serial && later.serial) ||
                   (earlier.kind == K::Write &&
                    overlap(earlier.start, earlier.end, later.start, later.end));
        case K::Write:
            // Only reads and writes get as far as the overlap test here, so a write also waits for
            // an earlier read of its bytes.
            return earlier.kind == K::Truncate || (earlier.serial && later.serial) ||
                   overlap(earlier.start, earlier.end, later.start, later.end);
        case K::Sync:
            return earlier.kind != K::Read;
        case K::Truncate:
            return true;
    }
    return true;
}

bool OpOrder::may_wait(const Entry& later) const noexcept {
    switch (later.kind) {
        case Kind::Read:
            return truncates_ > 0 || (later.serial && serials_ > 0) ||
                   (writes_ > 0 && overlap(write_lo_, write_hi_, later.start, later.end));
        case Kind::Write:
            return truncates_ > 0 || (later.serial && serials_ > 0) ||
                   (writes_ > 0 && overlap(write_lo_, write_hi_, later.start, later.end)) ||
                   (reads_ > 0 && overlap(read_lo_, read_hi_, later.start, later.end));
        case Kind::Sync:
            return writes_ + truncates_ > 0;
        case Kind::Truncate:
            return !truncate_may_run();
    }
    return true;
}

uint64_t OpOrder::enter(OpState* op, Kind kind, int64_t start, int64_t end, bool serial,
                        bool& run_now) {
    Entry entry{op, start, end, 0, kind, serial, false, false};
    // A cheap filter that may say yes needlessly: live reads of [0,10) and [90,100) give the hull
    // [0,100), so a write of [40,50) is scanned and still ends with no waits.
    if (may_wait(entry)) {
        for (const Entry& earlier : entries_)
            if (!earlier.done && must_follow(earlier, entry)) ++entry.waits;
    }
    entries_.push_back(entry);  // the only step that can throw
    ++live_;
    if (entry.waits > 0) ++held_;
    switch (kind) {
        case Kind::Read:
            read_lo_ = reads_ == 0 ? start : std::min(read_lo_, start);
            read_hi_ = reads_ == 0 ? end : std::max(read_hi_, end);
            ++reads_;
            break;
        case Kind::Write:
            write_lo_ = writes_ == 0 ? start : std::min(write_lo_, start);
            write_hi_ = writes_ == 0 ? end : std::max(write_hi_, end);
            ++writes_;
            break;
        case Kind::Truncate:
            ++truncates_;
            break;
        case Kind::Sync:
            break;
    }
    if (serial) ++serials_;
    run_now = entry.waits == 0;
    return first_ + entries_.size() - 1;
}

void OpOrder::leave(uint64_t ticket) noexcept {
    const size_t index = size_t(ticket - first_);
    Entry& gone = entries_[index];
    gone.done = true;
    --live_;
    switch (gone.kind) {
        case Kind::Read:
            --reads_;
            break;
        case Kind::Write:
            --writes_;
            break;
        case Kind::Truncate:
            --truncates_;
            break;
        case Kind::Sync:
            break;
    }
    if (gone.serial) --serials_;
    // Only later entries can have counted this one.
    for (size_t i = index + 1; held_ > 0 && i < entries_.size(); ++i) {
        Entry& later = entries_[i];
        // The same test on the same unchanged fields as in enter, so each wait counted there is
        // taken off exactly once.
        if (later.done || later.waits == 0 || !must_follow(gone, later)) continue;
        if (--later.waits == 0) {
            --held_;
            later.released = true;
            // Moves the cursor back if need be: at 9, releasing ticket 6 sets it to 6.
            next_released_ = std::min(next_released_, first_ + i);
        }
    }
    // Runs after the scan, which still uses gone and index. If ticket 4 is live and 5 done, both
    // stay until 4 ends; then first_ becomes 6.
    while (!entries_.empty() && entries_.front().done) {
        entries_.pop_front();
        ++first_;
    }
}

bool OpOrder::take_released(OpState*& op, Kind& kind) noexcept {
    // The cursor can lag behind first_ once entries are popped; without the max, t - first_ would
    // wrap around.
    for (uint64_t t = std::max(next_released_, first_); t < first_ + entries_.size(); ++t) {
        Entry& entry = entries_[size_t(t - first_)];
        if (!entry.released) continue;
        entry.released = false;
        op = entry.op;
        kind = entry.kind;
        next_released_ = t + 1;
        return true;
    }
    next_released_ = first_ + entries_.size();
    return false;
}

void OpOrder::reset_after_fork() noexcept {
    new (&entries_) std::deque<Entry>();
    first_ = next_released_ = 0;
    live_ = held_ = reads_ = writes_ = truncates_ = serials_ = 0;
    read_lo_ = read_hi_ = write_lo_ = write_hi_ = 0;
}

}  // namespace quillmar
