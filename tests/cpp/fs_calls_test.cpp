// The copies and removals behind quillmar.shutil: each way copy_data moves data (the
// kernel's range copy, sendfile for a file without a size, reads and writes for a pipe),
// the metadata copy, and where the removal of many names stops.
#include "fs/fs_calls.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillmar {
namespace {

// Each test gets a directory of its own: SetUp makes it, TearDown deletes it with whatever the
// test left inside, and path() turns a bare name into one below it.
class FsCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array, and dir_
        // takes its value only after the call.
        char pattern[] = "/tmp/quillmar-fs-calls-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The assertions need a function returning void; a failed one leaves this helper only, and the
    // calling test runs on, marked as failed.
    void write_file(const std::string& name, const std::string& content) const {
        const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        ::close(fd);
    }

    // Reads until end of file instead of asking for a size, so it also works on /proc files. A
    // file that can't be opened gives an empty string, just as an empty file does.
    static std::string read_all(const std::string& from) {
        const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        std::string out;
        char buffer[4096];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
        if (fd >= 0) ::close(fd);
        return out;
    }

    std::string dir_;
};

TEST_F(FsCallsTest, CopiesARegularFileFromItsPosition) {
    std::string content(300'000, '\0');
    // The bytes repeat every 256 positions, and 1000 is no multiple of 256: byte 0 is 0 while byte
    // 1000 is 88 (7000 mod 256). A copy begun at the wrong offset therefore differs from its first
    // byte.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
    write_file("src", content);
    OwnedFd in(::open(path("src").c_str(), O_RDONLY | O_CLOEXEC));
    OwnedFd out(::open(path("dst").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::lseek(in.get(), 1000, SEEK_SET), 1000);
    EXPECT_EQ(copy_data(in.get(), out.get()), int64_t(content.size() - 1000));
    EXPECT_EQ(read_all(path("dst")), content.substr(1000));
}

TEST_F(FsCallsTest, CopiesAFileWithoutASizeThroughSendfile) {
    OwnedFd in(::open("/proc/version", O_RDONLY | O_CLOEXEC));
    OwnedFd out(::open(path("dst").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // Read through a second descriptor, which leaves the position of in at the start. The check
    // that follows keeps a copy of nothing from passing.
    const std::string expected = read_all("/proc/version");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(copy_data(in.get(), out.get()), int64_t(expected.size()));
    EXPECT_EQ(read_all(path("dst")), expected);
}

TEST_F(FsCallsTest, CopiesAPipeByReadsAndWrites) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    OwnedFd reader(ends[0]);
    OwnedFd writer(ends[1]);
    const std::string content = "through a pipe, which neither kernel copy takes from";
    ASSERT_EQ(::write(writer.get(), content.data(), content.size()), ssize_t(content.size()));
    // A pipe reports end of file only once its last write end is closed; with writer still open,
    // the copy would wait for more data. The text is short enough for the pipe to hold before
    // anyone reads.
    ASSERT_EQ(writer.close(), 0);
    OwnedFd out(::open(path("dst").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_EQ(copy_data(reader.get(), out.get()), int64_t(content.size()));
    EXPECT_EQ(read_all(path("dst")), content);
}

TEST_F(FsCallsTest, ReportsTheErrorOfATargetItCannotWrite) {
    write_file("src", "data");
    write_file("dst", "");
    OwnedFd in(::open(path("src").c_str(), O_RDONLY | O_CLOEXEC));
    // The target is open for reading only, so writing to it fails with EBADF, which copy_data
    // returns negated.
    OwnedFd out(::open(path("dst").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(copy_data(in.get(), out.get()), -EBADF);
}

TEST_F(FsCallsTest, CopiesTimesAttributesAndModeThroughDescriptors) {
    write_file("src", "a");
    write_file("dst", "b");
    ASSERT_EQ(::chmod(path("src").c_str(), 0640), 0);
    // utimensat takes the access time first and the modification time second, so the second pair
    // is what st_mtim must show below.
    const timespec times[2] = {{1'000'000'000, 123}, {1'100'000'000, 456}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("src").c_str(), times, 0), 0);
    // Not every file system takes user attributes; where setting one fails, the attribute check
    // below is skipped.
    const bool attributes = ::setxattr(path("src").c_str(), "user.kept", "v", 1, 0) == 0;
    OwnedFd in(::open(path("src").c_str(), O_RDONLY | O_CLOEXEC));
    OwnedFd out(::open(path("dst").c_str(), O_WRONLY | O_CLOEXEC));
    CopySide side = CopySide::Neither;
    ASSERT_EQ(copy_metadata(MetaEnd{in.get()}, MetaEnd{out.get()}, MetaCopy::Stat, side), 0);
    struct stat st;
    ASSERT_EQ(::stat(path("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'100'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 456);
    if (attributes) {
        char value[8];
        // getxattr returns the length of the value, 1 for "v".
        EXPECT_EQ(::getxattr(path("dst").c_str(), "user.kept", value, sizeof value), 1);
    }
    side = CopySide::Neither;
    // Here the ends are given by path, with -1 as descriptor. Only the source is missing, so side
    // must name it.
    EXPECT_EQ(copy_metadata(MetaEnd{-1, path("missing").c_str()}, MetaEnd{-1, path("dst").c_str()},
                            MetaCopy::Mode, side),
              -ENOENT);
    EXPECT_EQ(side, CopySide::Source);
}

TEST_F(FsCallsTest, RemovalsStopAtTheFirstFailureButANameAlreadyGone) {
    write_file("a", "");
    write_file("b", "");
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
    OwnedFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<int> results;
    ASSERT_EQ(unlink_each(dir.get(), {"a", "gone", "sub", "b"}, results), 0);
    // The call itself returns 0, and each name tried has its own result. "gone" gives -ENOENT and
    // the run goes on; "sub" is a directory, gives -EISDIR and ends it, so "b" has no result and
    // still exists.
    EXPECT_EQ(results, (std::vector<int>{0, -ENOENT, -EISDIR}));
    EXPECT_EQ(::access(path("b").c_str(), F_OK), 0);
}

TEST_F(FsCallsTest, EmptyingADirectoryLeavesItsDirectories) {
    write_file("a", "");
    write_file("b", "");
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("sub", path("link").c_str()), 0);
    OwnedFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<DirEntryFacts> entries;
    std::vector<int> results;
    ASSERT_EQ(empty_directory(dir.get(), entries, results), 0);
    ASSERT_EQ(entries.size(), 4u);
    // All four names are listed, but only a, b and link are removed, so there are three results.
    // They carry no names, and sub is looked up by name because directory order is not fixed.
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
    const auto sub = std::find_if(entries.begin(), entries.end(),
                                  [](const DirEntryFacts& e) { return e.name == "sub"; });
    ASSERT_NE(sub, entries.end());
    EXPECT_EQ(sub->type, DT_DIR);
    EXPECT_EQ(::access(path("sub").c_str(), F_OK), 0);
    EXPECT_NE(::access(path("a").c_str(), F_OK), 0);
    // Without following links, this asks about the link itself and not about sub, which still
    // exists.
    EXPECT_NE(::faccessat(AT_FDCWD, path("link").c_str(), F_OK, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace
}  // namespace quillmar
