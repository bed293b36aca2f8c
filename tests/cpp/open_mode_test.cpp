// Mode strings to open(2) flags and append mode.
#include "backend/parse_open_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace quillmar {
namespace {

// Checks parse_open_mode from two tables, one pairing mode strings with the flags and append value
// expected back, the other pairing rejected strings with the exact exception text. Each row runs
// as a separate test through a value-parameterized fixture, so adding a case means adding a row.
// One further test compares modes that mix r with a writing letter against that letter alone, with
// no flags spelled out.
struct ModeCase {
    const char* mode;
    int flags;
    bool append;
};

// Names the flags so that a failing row says which bit is wrong, not just two integers.
std::string describe_flags(int flags) {
    std::string out;
    // The access mode is a value inside a mask, not a set of independent bits: O_RDONLY is 0 on
    // Linux, so testing it with & could never succeed.
    switch (flags & O_ACCMODE) {
        case O_RDONLY: out = "O_RDONLY"; break;
        case O_WRONLY: out = "O_WRONLY"; break;
        case O_RDWR: out = "O_RDWR"; break;
        default: out = "O_ACCMODE?"; break;
    }
    if (flags & O_CREAT) out += "|O_CREAT";
    if (flags & O_TRUNC) out += "|O_TRUNC";
    if (flags & O_APPEND) out += "|O_APPEND";
    if (flags & O_EXCL) out += "|O_EXCL";
    const int known = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_EXCL;
    // Leftover bits are printed as a number, so an unexpected flag still shows up in the text.
    if (flags & ~known) out += "|other:" + std::to_string(flags & ~known);
    return out;
}

class ParseOpenModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ParseOpenModeTest, GivesTheFlagsAndAppendMode) {
    const ModeCase& c = GetParam();
    const OpenMode parsed = parse_open_mode(c.mode);
    EXPECT_EQ(describe_flags(parsed.flags), describe_flags(c.flags)) << "mode '" << c.mode << "'";
    // The text above is for reading; this compares the raw bits. EXPECT lets all three checks
    // report for one row.
    EXPECT_EQ(parsed.flags, c.flags) << "mode '" << c.mode << "'";
    EXPECT_EQ(parsed.append, c.append) << "mode '" << c.mode << "'";
}

constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
constexpr int kAppend = O_WRONLY | O_CREAT | O_APPEND;

const ModeCase kModeCases[] = {
    {"r", O_RDONLY, false},
    {"rb", O_RDONLY, false},
    {"rt", O_RDONLY, false},
    {"r+b", O_RDWR, false},
    {"+r", O_RDWR, false},
    {"w", kWrite, false},
    {"wb", kWrite, false},
    {"w+", O_RDWR | O_CREAT | O_TRUNC, false},
    {"ab", kAppend, true},
    {"a+", O_RDWR | O_CREAT | O_APPEND, true},
    {"a+b", O_RDWR | O_CREAT | O_APPEND, true},
    {"xb", O_WRONLY | O_CREAT | O_EXCL, false},
    {"x+", O_RDWR | O_CREAT | O_EXCL, false},
    // x with a: append wins and the file may already exist.
    {"xa", kAppend, true},
    // w with a: truncating write, with append mode kept but no O_APPEND.
    {"wa", kWrite, true},
    // r next to w or a adds nothing: the writing letter decides.
    {"rw", kWrite, false},
    {"ra", kAppend, true},
};

INSTANTIATE_TEST_SUITE_P(Modes, ParseOpenModeTest, ::testing::ValuesIn(kModeCases),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                             // Test names must be unique and may not contain '+', so "r+b" becomes
                             // rPlusb and "+r" becomes Plusr.
                             std::string name;
                             for (const char* p = info.param.mode; *p != '\0'; ++p)
                                 name += *p == '+' ? std::string("Plus") : std::string(1, *p);
                             return name;
                         });

TEST(ParseOpenModeTest, ReadPlusWriteAndReadPlusAppendMatchTheirWritingLetterAlone) {
    for (const auto& [combined, alone] : {std::pair{"rw", "w"}, std::pair{"ra", "a"},
                                          std::pair{"rw+", "w+"}, std::pair{"ra+", "a+"}}) {
        const OpenMode c = parse_open_mode(combined);
        const OpenMode a = parse_open_mode(alone);
        EXPECT_EQ(c.flags, a.flags) << combined << " vs " << alone;
        EXPECT_EQ(c.append, a.append) << combined << " vs " << alone;
    }
}

struct BadModeCase {
    const char* mode;
    const char* message;
};

class ParseOpenModeErrorTest : public ::testing::TestWithParam<BadModeCase> {};

TEST_P(ParseOpenModeErrorTest, ThrowsInvalidArgumentWithTheExactMessage) {
    const BadModeCase& c = GetParam();
    try {
        parse_open_mode(c.mode);
        // Reached only when nothing was thrown. An exception of another type passes the catch
        // below, and GoogleTest reports it as a failure.
        ADD_FAILURE() << "mode '" << c.mode << "' was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message) << "mode '" << c.mode << "'";
    }
}

constexpr const char* kMissing = "Invalid mode: missing mode character";
constexpr const char* kXAndW = "Invalid mode: cannot combine x and w";

// The first four have no r, w, a or x; the last two combine x and w in either order.
const BadModeCase kBadModeCases[] = {
    {"", kMissing},  {"b", kMissing},   {"t", kMissing},   {"+", kMissing},
    {"xw", kXAndW},  {"wx+", kXAndW},
};

INSTANTIATE_TEST_SUITE_P(BadModes, ParseOpenModeErrorTest, ::testing::ValuesIn(kBadModeCases),
                         [](const ::testing::TestParamInfo<BadModeCase>& info) {
                             // Named by position because "" would give an empty name: "" is Case0
                             // and "xw" is Case4. Inserting a row renumbers those after it.
                             return "Case" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace quillmar
