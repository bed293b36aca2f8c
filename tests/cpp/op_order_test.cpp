// The order kept among one file's running operations.
#include "backend/OpOrder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quillmar {
namespace {

using Kind = OpOrder::Kind;

// Stand-ins for the operations: only their addresses are recorded.
OpState* op(int i) { return reinterpret_cast<OpState*>(uintptr_t(0x1000 + 16 * i)); }

struct Recorded {
    OpOrder order;
    std::vector<uint64_t> tickets;

    bool enter(int i, Kind kind, int64_t start = 0, int64_t end = 0, bool serial = false) {
        bool run_now = false;
        tickets.resize(std::max<size_t>(tickets.size(), size_t(i) + 1));
        tickets[size_t(i)] = order.enter(op(i), kind, start, end, serial, run_now);
        return run_now;
    }

    /// Ends operation `i`; the operations it let run, in the order handed out.
    std::vector<OpState*> leave(int i) {
        order.leave(tickets[size_t(i)]);
        std::vector<OpState*> out;
        OpState* next;
        Kind kind;
        while (order.take_released(next, kind)) out.push_back(next);
        return out;
    }
};

TEST(OpOrderTest, OperationsOnSeparateBytesRunTogether) {
    Recorded r;
    EXPECT_TRUE(r.enter(0, Kind::Write, 0, 100));
    EXPECT_TRUE(r.enter(1, Kind::Write, 100, 200));
    EXPECT_TRUE(r.enter(2, Kind::Read, 200, 300));
    EXPECT_TRUE(r.enter(3, Kind::Read, 200, 300));  // reads never wait for reads
    EXPECT_TRUE(r.enter(4, Kind::Sync) == false);    // but a sync waits for the writes
    EXPECT_TRUE(r.leave(2).empty());
    EXPECT_TRUE(r.leave(0).empty());
    EXPECT_EQ(r.leave(1), std::vector<OpState*>{op(4)});
    EXPECT_TRUE(r.leave(3).empty());
    EXPECT_TRUE(r.leave(4).empty());
    EXPECT_TRUE(r.order.idle());
}

TEST(OpOrderTest, OverlappingReadsAndWritesKeepCallOrder) {
    Recorded r;
    EXPECT_TRUE(r.enter(0, Kind::Write, 0, 10));
    EXPECT_FALSE(r.enter(1, Kind::Read, 5, 15));    // reads what 0 writes
    EXPECT_FALSE(r.enter(2, Kind::Write, 12, 20));  // writes what 1 reads
    EXPECT_TRUE(r.enter(3, Kind::Read, 20, 30));
    EXPECT_FALSE(r.enter(4, Kind::Write, 9, 10));   // overwrites part of 0, read by 1
    EXPECT_EQ(r.leave(0), std::vector<OpState*>{op(1)});
    EXPECT_EQ(r.leave(1), (std::vector<OpState*>{op(2), op(4)}));
    EXPECT_TRUE(r.leave(3).empty());
    EXPECT_TRUE(r.leave(4).empty());
    EXPECT_TRUE(r.leave(2).empty());
    EXPECT_TRUE(r.order.idle());
}

TEST(OpOrderTest, TruncateIsABarrierBothWays) {
    Recorded r;
    EXPECT_TRUE(r.order.truncate_may_run());
    EXPECT_TRUE(r.enter(0, Kind::Read, 0, 10));
    EXPECT_TRUE(r.enter(1, Kind::Sync));
    EXPECT_FALSE(r.order.truncate_may_run());
    EXPECT_FALSE(r.enter(2, Kind::Truncate));
    EXPECT_FALSE(r.enter(3, Kind::Read, 1000, 1010));
    EXPECT_FALSE(r.enter(4, Kind::Sync));
    EXPECT_TRUE(r.leave(1).empty());  // a sync holds nothing back
    EXPECT_EQ(r.leave(0), std::vector<OpState*>{op(2)});
    EXPECT_EQ(r.leave(2), (std::vector<OpState*>{op(3), op(4)}));
    EXPECT_TRUE(r.order.truncate_may_run() == false);
    EXPECT_TRUE(r.leave(3).empty());
    EXPECT_TRUE(r.order.truncate_may_run());
}

TEST(OpOrderTest, SerialWritesRunOneAtATimeInCallOrder) {
    Recorded r;
    EXPECT_TRUE(r.enter(0, Kind::Write, 0, 10, true));
    EXPECT_FALSE(r.enter(1, Kind::Write, 10, 20, true));
    EXPECT_FALSE(r.enter(2, Kind::Write, 20, 30, true));
    EXPECT_TRUE(r.enter(3, Kind::Read, 100, 110));
    EXPECT_EQ(r.leave(0), std::vector<OpState*>{op(1)});
    EXPECT_EQ(r.leave(1), std::vector<OpState*>{op(2)});
    EXPECT_TRUE(r.leave(2).empty());
}

TEST(OpOrderTest, SerialReadsAndWritesOfAStreamRunOneAtATimeInCallOrder) {
    // A descriptor that does not seek: ranges mean nothing, the kernel's offset moves
    // with every call, so every read and write waits for the one before it.
    Recorded r;
    EXPECT_TRUE(r.enter(0, Kind::Read, 0, 0, true));
    EXPECT_FALSE(r.enter(1, Kind::Read, 0, 0, true));
    EXPECT_FALSE(r.enter(2, Kind::Write, 0, 0, true));
    EXPECT_FALSE(r.enter(3, Kind::Read, 0, 0, true));
    EXPECT_TRUE(r.enter(4, Kind::Read, 0, 10));  // not serial: nothing it overlaps
    EXPECT_EQ(r.leave(0), std::vector<OpState*>{op(1)});
    EXPECT_EQ(r.leave(1), std::vector<OpState*>{op(2)});
    EXPECT_EQ(r.leave(2), std::vector<OpState*>{op(3)});
    EXPECT_TRUE(r.leave(3).empty());
    EXPECT_TRUE(r.leave(4).empty());
    EXPECT_TRUE(r.order.idle());
}

TEST(OpOrderTest, HullsForgetRangesOnceTheirOperationsEnd) {
    Recorded r;
    // A long-running read keeps the entries behind it; writes far apart come and go.
    EXPECT_TRUE(r.enter(0, Kind::Read, 0, 10));
    for (int i = 1; i <= 1000; ++i) {
        EXPECT_TRUE(r.enter(i, Kind::Write, 1000 * i, 1000 * i + 10));
        EXPECT_TRUE(r.leave(i).empty());
    }
    EXPECT_TRUE(r.enter(1001, Kind::Read, 5000, 5010));  // no write is running any more
    EXPECT_FALSE(r.enter(1002, Kind::Write, 5, 6));     // the first read still is
    EXPECT_EQ(r.leave(0), std::vector<OpState*>{op(1002)});
}

}  // namespace
}  // namespace quillmar
