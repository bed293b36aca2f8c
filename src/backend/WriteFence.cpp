/*
 * Counts running writes per generation in counts_, whose front belongs to first_, and queues each
 * held flush with the generation it closed.
 */
#include "backend/WriteFence.h"

#include <new>

namespace quillmar {

uint64_t WriteFence::enter_write() {
    if (counts_.empty()) first_ = current_;
    while (first_ + counts_.size() <= current_) counts_.push_back(0);
    ++counts_[current_ - first_];
    return current_;
}

void WriteFence::leave_write(uint64_t generation, std::vector<OpState*>& released) {
    --counts_[generation - first_];
    while (!counts_.empty() && counts_.front() == 0) {
        counts_.pop_front();
        ++first_;
    }
    // Two flushes behind one write carry generations 0 and 1; its end moves first_ only to 1, so
    // the empty check releases the second.
    while (!flushes_.empty() && (counts_.empty() || flushes_.front().first < first_)) {
        released.push_back(flushes_.front().second);
        flushes_.pop_front();
    }
}

bool WriteFence::hold_flush(OpState* flush) {
    if (counts_.empty()) return false;
    flushes_.emplace_back(current_, flush);
    ++current_;
    return true;
}

void WriteFence::reset_after_fork() noexcept {
    new (&counts_) std::deque<uint64_t>();
    new (&flushes_) std::deque<std::pair<uint64_t, OpState*>>();
    current_ = first_ = 0;
}

}  // namespace quillmar
