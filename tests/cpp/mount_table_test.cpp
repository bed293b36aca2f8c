// The mount table: its parsing, which file systems count as local, and where a path
// may be opened.
#include "backend/MountTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillmar {
namespace {

using Reach = MountTable::Reach;

constexpr const char* kMountinfo =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "40 28 0:45 / /mnt/with\\040space rw,nosuid master:7 - fuse.sshfs host: rw\n"
    "41 28 0:46 /sub /srv/data rw - nfs4 server:/export rw,vers=4.2\n"
    "42 28 0:47 / /tmp rw - tmpfs tmpfs rw\n"
    "garbage line\n"
    "43 28 0:48 / /auto rw - autofs systemd-1 rw";

TEST(MountTableTest, ParsesEveryLineWithItsEscapesDecoded) {
    const auto mounts = MountTable::parse(kMountinfo);
    ASSERT_EQ(mounts.size(), 6u);
    EXPECT_EQ(mounts[0].id, 22u);
    EXPECT_EQ(mounts[0].point, "/proc");
    EXPECT_EQ(mounts[0].type, "proc");
    // Optional fields ("shared:1", "master:7") come before the separator.
    EXPECT_EQ(mounts[1].type, "ext4");
    EXPECT_EQ(mounts[2].point, "/mnt/with space");
    EXPECT_EQ(mounts[2].type, "fuse.sshfs");
    EXPECT_EQ(mounts[3].point, "/srv/data");
    EXPECT_EQ(mounts[5].id, 43u);
    EXPECT_EQ(mounts[5].type, "autofs");  // the last line has no newline
}

TEST(MountTableTest, LocalTypesAreDisksMemoryAndTheKernelsOwn) {
    for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "proc", "sysfs",
                             "devtmpfs", "cgroup2", "vfat", "squashfs"})
        EXPECT_TRUE(MountTable::type_is_local(type)) << type;
    for (const char* type : {"fuse", "fuse.sshfs", "fuseblk", "nfs", "nfs4", "cifs", "smb3",
                             "9p", "ceph", "virtiofs", "autofs", "unknownfs"})
        EXPECT_FALSE(MountTable::type_is_local(type)) << type;
    // The ring serves a subset: not the kernel's own files, which it reads wrongly.
    EXPECT_TRUE(MountTable::ring_serves_type("ext4"));
    EXPECT_FALSE(MountTable::ring_serves_type("proc"));
    EXPECT_TRUE(MountTable::ring_serves_magic(0xEF53));
    EXPECT_TRUE(MountTable::ring_serves_magic(0x01021994));
    EXPECT_FALSE(MountTable::ring_serves_magic(0x65735546));  // FUSE
}

struct LexicalCase {
    const char* cwd;
    const char* path;
    const char* absolute;
};

class LexicalAbsoluteTest : public ::testing::TestWithParam<LexicalCase> {};

TEST_P(LexicalAbsoluteTest, WalksDotsAndSlashesAsTheKernelDoesWithoutSymlinks) {
    const auto& c = GetParam();
    EXPECT_EQ(MountTable::lexical_absolute(c.cwd, c.path), c.absolute);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LexicalAbsoluteTest,
    ::testing::Values(LexicalCase{"/home/u", "a/b", "/home/u/a/b"},
                      LexicalCase{"/home/u", "/etc//passwd", "/etc/passwd"},
                      LexicalCase{"/home/u", "../../../x", "/x"},
                      LexicalCase{"/home/u", "./a/./b/../c/", "/home/u/a/c"},
                      LexicalCase{"/", "", "/"},
                      LexicalCase{"/mnt", "fuse/..", "/mnt"},
                      LexicalCase{"/x", "/..", "/"}));

TEST(MountTableTest, APathUnderAMountThatWaitsIsOpenedAway) {
    const std::vector<std::string> away = {"/mnt/fuse", "/srv/nfs"};
    EXPECT_EQ(MountTable::reach_among({}, "/anything"), Reach::Local);
    EXPECT_EQ(MountTable::reach_among(away, "/mnt/fuse"), Reach::Away);
    EXPECT_EQ(MountTable::reach_among(away, "/mnt/fuse/a/b"), Reach::Away);
    EXPECT_EQ(MountTable::reach_among(away, "/srv/nfs/x"), Reach::Away);
    // A name that only begins like a mount point, or a directory above one, is elsewhere;
    // symbolic links could still lead there, so they are refused on the way.
    EXPECT_EQ(MountTable::reach_among(away, "/mnt/fuser"), Reach::LocalWithoutSymlinks);
    EXPECT_EQ(MountTable::reach_among(away, "/mnt"), Reach::LocalWithoutSymlinks);
    EXPECT_EQ(MountTable::reach_among(away, "/home/u/f"), Reach::LocalWithoutSymlinks);
    // A root that waits leaves nothing local.
    EXPECT_EQ(MountTable::reach_among({"/"}, "/tmp/f"), Reach::Away);
}

TEST(MountTableTest, TheProcessTableListsItsRoot) {
    std::ifstream file("/proc/self/mountinfo");
    ASSERT_TRUE(file) << "no mount table to read";
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto mounts = MountTable::parse(text);
    EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [](const auto& m) { return m.point == "/"; }));
    MountTable table;
    EXPECT_FALSE(table.mount_is_local(0));  // no mount has id 0
}

}  // namespace
}  // namespace quillmar
