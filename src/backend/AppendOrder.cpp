/*
 * Counts unfinished appends and heeds the last reserved end only while some remain.
 */
#include "backend/AppendOrder.h"

#include <algorithm>

namespace quillmar {

int64_t AppendOrder::start(int64_t size) const noexcept {
    // At size 100 with 150 reserved, this gives 150.
    return in_flight_ > 0 ? std::max(size, end_) : size;
}

void AppendOrder::reserve(int64_t end) noexcept {
    ++in_flight_;
    end_ = end;
}

void AppendOrder::finished() noexcept { --in_flight_; }

}  // namespace quillmar
