// The mount table: its parsing, which file systems count as local, and where a path
// may be opened.
#include "fs/MountTable.h"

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
    for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs", "proc", "sysfs",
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

TEST(MountTableTest, AStackedFileSystemIsAsLocalAsItsLayers) {
    // Overlays over a disk, over FUSE (a lower or only the upper layer), over another
    // overlay, with a name the kernel escaped, with layers on no mount, and with none.
    const auto mounts = MountTable::parse(
        "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "2 1 0:40 / /mnt/fuse rw - fuse.faultfs faultfs rw\n"
        "3 1 0:41 / /tmp rw - tmpfs tmpfs rw\n"
        "10 1 0:50 / /ov/disk rw - overlay overlay rw,lowerdir=/srv/a:/srv/b,upperdir=/tmp/u,workdir=/tmp/w\n"
        "11 1 0:51 / /ov/lower rw - overlay overlay rw,lowerdir=/srv/a:/mnt/fuse/b,upperdir=/tmp/u,workdir=/tmp/w\n"
        "12 1 0:52 / /ov/upper rw - overlay overlay rw,lowerdir=/srv/a,upperdir=/mnt/fuse/u,workdir=/mnt/fuse/w\n"
        "13 1 0:53 / /ov/data rw - overlay overlay rw,lowerdir=/srv/a::/mnt/fuse/d\n"
        "14 1 0:54 / /ov/stacked rw - overlay overlay rw,lowerdir=/ov/lower/x,upperdir=/tmp/u2,workdir=/tmp/w2\n"
        "15 1 0:55 / /ov/escaped rw - overlay overlay rw,lowerdir=/mnt/fuse\\072x:/srv/c\\054d\n"
        "16 1 0:56 / /ov/self rw - overlay overlay rw,lowerdir=/ov/self/x\n"
        "17 1 0:57 / /ov/none rw - overlay overlay rw\n"
        "18 1 0:58 / /ov/relative rw - overlay overlay rw,lowerdir=srv/a\n");
    ASSERT_EQ(mounts.size(), 12u);
    EXPECT_EQ(mounts[8].layers, (std::vector<std::string>{"/mnt/fuse:x", "/srv/c,d"}));
    EXPECT_EQ(mounts[6].layers, (std::vector<std::string>{"/srv/a", "/mnt/fuse/d"}));
    const std::pair<size_t, bool> expected[] = {{3, true},  {4, false}, {5, false}, {6, false},
                                                {7, false}, {8, true},  {9, false}, {10, false},
                                                {11, false}};
    for (const auto& [index, local] : expected) {
        EXPECT_EQ(mounts[index].local, local) << mounts[index].point;
        EXPECT_EQ(mounts[index].ring, local) << mounts[index].point;
    }
    EXPECT_TRUE(mounts[0].local && mounts[2].local);
    EXPECT_FALSE(mounts[1].local);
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
