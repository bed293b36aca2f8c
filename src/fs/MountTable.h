// Which file systems a path or a descriptor may reach, from the kernel's mount table.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

/// The process's mounts, read from /proc/self/mountinfo and read again whenever the
/// kernel reports that the table changed. It tells, without asking any file system,
/// whether an open may be tried on the calling thread: a lookup the kernel serves from
/// its caches never waits, but opening or describing a file then asks its file system,
/// and some of them (FUSE, NFS, SMB, ...) wait on a server or a daemon for that.
///
/// Thread safety: `mutex_` guards every member; it is a leaf.
class MountTable {
public:
    /// Where an open of a path may be tried.
    enum class Reach : uint8_t {
        /// Every mount is one whose files open without waiting on a server: a lookup
        /// served from the caches may be followed by the open itself, here.
        Local,
        /// So too, as long as no symbolic link leads the lookup elsewhere: the open is
        /// tried with symbolic links refused, and again away from here when it meets one.
        LocalWithoutSymlinks,
        /// The path may lead to a mount that waits on a server: away from here.
        Away,
    };

    /// One line of the mount table.
    struct Mount {
        uint64_t id = 0;     ///< the mount's id, as statx reports it (STATX_MNT_ID)
        std::string point;   ///< where it is mounted, relative to the process's root
        std::string type;    ///< the file system's type, "fuse.sshfs" for a FUSE one
        /// The directories a stacking file system (overlay) is made of, from its mount
        /// options, as the mounter named them.
        std::vector<std::string> layers;
        bool local = false;  ///< see Kind::local; set by classify()
        bool ring = false;   ///< see Kind::ring; set by classify()
    };

    /// The process-wide table, read on first use.
    static MountTable& instance();

    MountTable() = default;
    ~MountTable();
    MountTable(const MountTable&) = delete;
    MountTable& operator=(const MountTable&) = delete;

    /// Where an open of `path` (a relative one from the working directory) may be tried.
    Reach reach(std::string_view path) noexcept;
    /// What a file system is, for its files.
    struct Kind {
        bool local = false;  ///< it opens, closes and describes files without waiting on a server
        bool ring = false;   ///< the ring serves its files as it should (see ring_serves_type)
    };
    /// The kind of mount `id` (statx's stx_mnt_id); neither for a mount the table does
    /// not list.
    Kind mount_kind(uint64_t id) noexcept;
    /// mount_kind(id).local.
    bool mount_is_local(uint64_t id) noexcept { return mount_kind(id).local; }
    /// In a child after fork: the parent's descriptor of the table shares its change
    /// notices with the parent, so the child reads the table through one of its own.
    void reset_after_fork() noexcept;

    /// The mounts of a mountinfo text, with its escapes ("\040" for a space) decoded;
    /// classified (see classify).
    static std::vector<Mount> parse(std::string_view text);
    /// Sets what each mount is for its files. A stacking file system waits wherever one
    /// of its layers may wait: it is judged by the mounts its layers are on, and as one
    /// that may wait when they cannot be told.
    static void classify(std::vector<Mount>& mounts) noexcept;
    /// Whether files of `type` are those of other file systems, stacked (overlay): the
    /// type alone then tells nothing.
    static bool type_stacks(std::string_view type) noexcept;
    /// Whether a file system of `type` opens, closes and describes its files without
    /// waiting on a server or a daemon: local disks, memory and the kernel's own. False
    /// for a stacking type, which is judged by its layers (see classify).
    static bool type_is_local(std::string_view type) noexcept;
    /// Whether the ring serves files of `type` as it should: inline tries that never
    /// block, and short transfers continued at the right offset.
    static bool ring_serves_type(std::string_view type) noexcept;
    /// The same, for a statfs f_type.
    static bool ring_serves_magic(uint64_t magic) noexcept;
    /// Where `absolute` (an absolute path as the lookup would walk it, `.` and `..`
    /// taken lexically) may be opened, given the mount points of the file systems that
    /// wait on a server.
    static Reach reach_among(const std::vector<std::string>& away_points, std::string_view absolute);
    /// `path` made absolute from `cwd` and normalised lexically: no `.`, `..` or empty
    /// components. As a symbolic link would change what `..` means, this is the walk the
    /// kernel makes only for a path without one.
    static std::string lexical_absolute(std::string_view cwd, std::string_view path);

private:
    /// Reads the table again when it is first needed or the kernel reports a change;
    /// mutex_ held.
    void refresh_locked() noexcept;
    const Mount* find_locked(uint64_t id) const noexcept;

    static constexpr std::chrono::milliseconds kLookEvery{1};

    std::mutex mutex_;
    int fd_ = -1;                           // /proc/self/mountinfo, kept open to be polled
    std::chrono::steady_clock::time_point last_look_{};  // the last poll of fd_
    bool read_ = false;                     // the table has been read once
    bool unreadable_ = false;               // it cannot be read: every path is Away
    std::vector<Mount> mounts_;
    std::vector<std::string> away_points_;  // mount points of the file systems that wait
};

}  // namespace quillmar
