#include "fs/MountTable.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

namespace quillmar {
namespace {

// File systems whose files the ring serves as it should. The kernel tries a request
// inline first, trusting the file system to refuse what would block, and continues a
// short read itself. Local disk and memory file systems keep both promises. Others may
// not: a FUSE file system's direct reads wait for its server inside the submission, and
// the kernel continues their short reads from the wrong offset.
struct RingServed {
    std::string_view type;
    uint64_t magic;
};
constexpr RingServed kRingServed[] = {
    {"ext2", 0xEF53},      {"ext3", 0xEF53},    {"ext4", 0xEF53},
    {"xfs", 0x58465342},   {"btrfs", 0x9123683E}, {"f2fs", 0xF2F52010},
    {"bcachefs", 0xCA451A4E}, {"tmpfs", 0x01021994}, {"ramfs", 0x858458F6},
};

// File systems made of directories of other file systems, to which they pass their
// requests: one is as local as the least local of its layers.
constexpr std::string_view kStacking[] = {"overlay"};

// How deep stacking file systems may stand on one another before the table gives up on
// telling (a loop of them cannot be mounted, but a table read mid-change may show one).
constexpr int kMaxStackDepth = 8;

// Besides those, file systems that never wait on a server or a daemon to open, close or
// describe a file: other local disks, and the kernel's own. autofs is not among them (a
// lookup there waits for the automounter), nor is anything that talks to a server (nfs,
// cifs, 9p, ceph, fuse.*, virtiofs, ...).
constexpr std::string_view kAlsoLocal[] = {
    "proc",     "sysfs",   "devtmpfs", "devpts",     "cgroup",   "cgroup2",  "mqueue",
    "debugfs",  "tracefs", "securityfs", "pstore",   "bpf",      "configfs", "hugetlbfs",
    "efivarfs", "binfmt_misc", "fusectl", "nsfs",    "rpc_pipefs", "selinuxfs", "squashfs",
    "erofs",    "iso9660", "udf",      "vfat",       "msdos",    "exfat",    "ntfs3",
    "ntfs",     "jfs",     "nilfs2",   "reiserfs",   "hfsplus",  "zfs",      "zonefs",
    "cramfs",   "romfs",
};

// The mountinfo escapes: a backslash and three octal digits.
std::string unescape(std::string_view field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The layers named by the super options of a stacking file system: overlay's upper
// and work directories, and its lower ones, separated by ':' ("::" before the layers
// that only hold data). The kernel escapes a ':', ',' or space inside a name as octal.
std::vector<std::string> layers_of(std::string_view options) {
    std::vector<std::string> layers;
    size_t pos = 0;
    while (pos <= options.size()) {
        size_t end = options.find(',', pos);
        if (end == std::string_view::npos) end = options.size();
        const std::string_view option = options.substr(pos, end - pos);
        pos = end + 1;
        const size_t equals = option.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = option.substr(0, equals);
        const std::string_view value = option.substr(equals + 1);
        if (!key.empty() && key.back() == '+') key.remove_suffix(1);  // "lowerdir+=" and the like
        if (key == "upperdir" || key == "workdir" || key == "datadir") {
            layers.push_back(unescape(value));
        } else if (key == "lowerdir") {
            size_t at = 0;
            while (at <= value.size()) {
                size_t stop = value.find(':', at);
                if (stop == std::string_view::npos) stop = value.size();
                if (stop > at) layers.push_back(unescape(value.substr(at, stop - at)));
                at = stop + 1;
            }
        }
    }
    return layers;
}

// The mount that holds `path` (absolute, as the mounter named it): the one with the
// longest mount point above it, the last listed of those on the same point (mounted on
// top); -1 when none does.
int holder_of(const std::vector<MountTable::Mount>& mounts, std::string_view path) noexcept {
    int found = -1;
    size_t longest = 0;
    for (size_t i = 0; i < mounts.size(); ++i) {
        const std::string& point = mounts[i].point;
        const bool above = point == "/" ||
                           (path.size() >= point.size() && path.compare(0, point.size(), point) == 0 &&
                            (path.size() == point.size() || path[point.size()] == '/'));
        const size_t length = point == "/" ? 0 : point.size();
        if (above && (found < 0 || length >= longest)) {
            found = int(i);
            longest = length;
        }
    }
    return found;
}

// The kind of mounts[index], judging a stacking one by the mounts its layers are on.
MountTable::Kind kind_of(const std::vector<MountTable::Mount>& mounts, size_t index, int depth) noexcept {
    const MountTable::Mount& mount = mounts[index];
    if (!MountTable::type_stacks(mount.type))
        return {MountTable::type_is_local(mount.type), MountTable::ring_serves_type(mount.type)};
    // Layers that cannot be told (none named, a relative name, no mount above one, or
    // stacking without end) may be anywhere, on a file system that waits too.
    if (mount.layers.empty() || depth >= kMaxStackDepth) return {};
    MountTable::Kind kind{true, true};
    for (const std::string& layer : mount.layers) {
        const int holder = layer.empty() || layer.front() != '/' ? -1 : holder_of(mounts, layer);
        if (holder < 0 || size_t(holder) == index) return {};
        const MountTable::Kind below = kind_of(mounts, size_t(holder), depth + 1);
        kind.local = kind.local && below.local;
        kind.ring = kind.ring && below.ring;
    }
    return kind;
}

// The next space-separated field of `line` from `pos`, which moves past it.
std::string_view next_field(std::string_view line, size_t& pos) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return line.substr(start, pos - start);
}

}  // namespace

MountTable& MountTable::instance() {
    // Never destroyed: threads may still ask it while the process exits.
    static auto* table = new MountTable();
    return *table;
}

MountTable::~MountTable() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<MountTable::Mount> MountTable::parse(std::string_view text) {
    std::vector<Mount> mounts;
    size_t line_start = 0;
    while (line_start < text.size()) {
        size_t line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = text.size();
        const std::string_view line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;

        size_t pos = 0;
        const std::string_view id = next_field(line, pos);
        next_field(line, pos);  // parent id
        next_field(line, pos);  // major:minor
        next_field(line, pos);  // root of the mount within its file system
        const std::string_view point = next_field(line, pos);
        // Then the mount options and any optional fields, up to a lone "-".
        std::string_view field;
        do {
            field = next_field(line, pos);
        } while (!field.empty() && field != "-");
        const std::string_view type = next_field(line, pos);
        if (id.empty() || point.empty() || type.empty()) continue;
        next_field(line, pos);  // the source
        const std::string_view options = next_field(line, pos);

        uint64_t number = 0;
        bool numeric = true;
        for (char c : id) {
            if (c < '0' || c > '9') {
                numeric = false;
                break;
            }
            number = number * 10 + uint64_t(c - '0');
        }
        if (!numeric) continue;
        Mount mount;
        mount.id = number;
        mount.point = unescape(point);
        mount.type = unescape(type);
        if (type_stacks(mount.type)) mount.layers = layers_of(options);
        mounts.push_back(std::move(mount));
    }
    classify(mounts);
    return mounts;
}

void MountTable::classify(std::vector<Mount>& mounts) noexcept {
    for (size_t i = 0; i < mounts.size(); ++i) {
        const Kind kind = kind_of(mounts, i, 0);
        mounts[i].local = kind.local;
        mounts[i].ring = kind.ring;
    }
}

bool MountTable::type_stacks(std::string_view type) noexcept {
    return std::find(std::begin(kStacking), std::end(kStacking), type) != std::end(kStacking);
}

bool MountTable::ring_serves_type(std::string_view type) noexcept {
    return std::any_of(std::begin(kRingServed), std::end(kRingServed),
                       [type](const RingServed& fs) { return fs.type == type; });
}

bool MountTable::ring_serves_magic(uint64_t magic) noexcept {
    return std::any_of(std::begin(kRingServed), std::end(kRingServed),
                       [magic](const RingServed& fs) { return fs.magic == magic; });
}

bool MountTable::type_is_local(std::string_view type) noexcept {
    return ring_serves_type(type) ||
           std::find(std::begin(kAlsoLocal), std::end(kAlsoLocal), type) != std::end(kAlsoLocal);
}

std::string MountTable::lexical_absolute(std::string_view cwd, std::string_view path) {
    std::vector<std::string_view> parts;
    const auto add = [&parts](std::string_view text) {
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t end = text.find('/', pos);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view part = text.substr(pos, end - pos);
            pos = end + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();  // the root's parent is the root
                continue;
            }
            parts.push_back(part);
        }
    };
    if (path.empty() || path.front() != '/') add(cwd);
    add(path);
    std::string out;
    for (const auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? std::string("/") : out;
}

MountTable::Reach MountTable::reach_among(const std::vector<std::string>& away_points,
                                          std::string_view absolute) {
    if (away_points.empty()) return Reach::Local;
    for (const std::string& point : away_points) {
        if (point == "/") return Reach::Away;
        if (absolute.size() >= point.size() && absolute.compare(0, point.size(), point) == 0 &&
            (absolute.size() == point.size() || absolute[point.size()] == '/'))
            return Reach::Away;
    }
    return Reach::LocalWithoutSymlinks;
}

void MountTable::refresh_locked() noexcept {
    if (fd_ < 0) {
        fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            unreadable_ = true;
            return;
        }
        read_ = false;
    }
    if (read_) {
        // The kernel marks the table's descriptor when a mount is added or removed, and
        // the mark stays until a poll takes it. A look at most every millisecond spares
        // the hottest loops a system call per open: a mount made within that time is
        // like one made just after the look, which any look has to live with.
        const auto now = std::chrono::steady_clock::now();
        if (now - last_look_ < kLookEvery) return;
        last_look_ = now;
        pollfd p{fd_, POLLPRI, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLPRI | POLLERR)) == 0) return;
    }
    std::string text;
    bool complete = ::lseek(fd_, 0, SEEK_SET) == 0;
    try {
        char chunk[16384];
        while (complete) {
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                complete = n == 0;
                break;
            }
            text.append(chunk, size_t(n));
        }
        if (complete) {
            mounts_ = parse(text);
            away_points_.clear();
            for (const Mount& mount : mounts_)
                if (!mount.local) away_points_.push_back(mount.point);
        }
    } catch (const std::bad_alloc&) {
        complete = false;
    }
    // A table that cannot be read says nothing: every path counts as far away until a
    // later read succeeds.
    last_look_ = std::chrono::steady_clock::now();
    read_ = complete;
    unreadable_ = !complete;
}

MountTable::Reach MountTable::reach(std::string_view path) noexcept {
    std::lock_guard lock(mutex_);
    refresh_locked();
    if (unreadable_) return Reach::Away;
    if (away_points_.empty()) return Reach::Local;
    try {
        std::string cwd;
        if (path.empty() || path.front() != '/') {
            // The working directory's path comes from the kernel's caches, never from a
            // file system.
            char buffer[PATH_MAX];
            if (::getcwd(buffer, sizeof buffer) == nullptr || buffer[0] != '/') return Reach::Away;
            cwd = buffer;
        }
        return reach_among(away_points_, lexical_absolute(cwd, path));
    } catch (...) {
        return Reach::Away;
    }
}

const MountTable::Mount* MountTable::find_locked(uint64_t id) const noexcept {
    for (const Mount& mount : mounts_)
        if (mount.id == id) return &mount;
    return nullptr;
}

MountTable::Kind MountTable::mount_kind(uint64_t id) noexcept {
    std::lock_guard lock(mutex_);
    refresh_locked();
    const Mount* mount = unreadable_ ? nullptr : find_locked(id);
    if (mount == nullptr) return Kind{};
    return Kind{mount->local, mount->ring};
}

void MountTable::reset_after_fork() noexcept {
    // Only the forking thread exists in the child, so the lock is made anew.
    new (&mutex_) std::mutex();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    read_ = false;
}

}  // namespace quillmar
