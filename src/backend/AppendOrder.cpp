#include "backend/AppendOrder.h"

#include <algorithm>
#include <utility>

#include "backend/OpState.h"

namespace quillmar {

int64_t AppendOrder::start(int64_t size) const noexcept {
    return in_flight_ > 0 ? std::max(size, end_) : size;
}

void AppendOrder::reserve(int64_t end) noexcept {
    ++in_flight_;
    end_ = end;
}

void AppendOrder::finished() noexcept { --in_flight_; }

bool AppendOrder::admit(OpState* op) noexcept {
    if (!running_) {
        running_ = true;
        return true;
    }
    if (tail_ != nullptr)
        tail_->chain_next = op;
    else
        head_ = op;
    tail_ = op;
    return false;
}

OpState* AppendOrder::next() noexcept {
    OpState* op = head_;
    if (op == nullptr) {
        running_ = false;
        return nullptr;
    }
    head_ = std::exchange(op->chain_next, nullptr);
    if (head_ == nullptr) tail_ = nullptr;
    return op;
}

}  // namespace quillmar
