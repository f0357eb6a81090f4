// The platform layer on Linux and other POSIX systems: descriptors, names as
// bytes, files known by their device and inode, and the copy inside the
// kernel where there is one.
#include "platform.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <linux/openat2.h>
#endif
#include <poll.h>
#include <pthread.h>
#include <stdio_ext.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {
// Regular files, FIFOs, pipes and sockets are objects of their own; devices
// such as /dev/null are shared by anything, and directories hold no bytes.
file_identity identity_of(const struct stat &info) {
    file_identity identity;
    if (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        identity.known = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
    }
    if (S_ISREG(info.st_mode)) {
        identity.size = info.st_size;
        identity.modified = info.st_mtim.tv_sec * std::int64_t{1000000000} + info.st_mtim.tv_nsec;
        identity.changed = info.st_ctim.tv_sec * std::int64_t{1000000000} + info.st_ctim.tv_nsec;
    }
    return identity;
}
} // namespace

const native_file no_file = -1;

#ifdef PATH_MAX
const std::size_t max_name_length = PATH_MAX - 1; // PATH_MAX counts the NUL
#else
const std::size_t max_name_length = 4095;
#endif

bool prepare_standard_streams() {
    // The root directory, opened read-only: reads and writes on it fail, and
    // a name that leads back to it (/dev/stdin, /proc/self/fd/0) opens a
    // directory, which every open here refuses. /dev/null would let such a
    // name read an empty list or swallow the MUS file.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/", O_RDONLY | O_DIRECTORY) != fd)
            return false;
    }
    // A write past the file-size limit then fails with EFBIG, and is
    // reported like any other failed write.
    return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR && std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
}

void buffer_standard_output(char *buffer, std::size_t size) {
    std::setvbuf(stdout, buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, size);
}

std::size_t standard_output_pending() {
    return __fpending(stdout);
}

native_file open_list_file(const char *name) {
    return open(name, O_RDONLY | O_CLOEXEC);
}

file_kind kind_of_file(native_file file) {
    struct stat info;
    if (fstat(file, &info) != 0)
        return file_other;
    return S_ISREG(info.st_mode)   ? file_regular
           : S_ISDIR(info.st_mode) ? file_directory
                                   : file_other;
}

file_identity identify_name(const char *name) {
    struct stat info;
    return stat(name, &info) == 0 ? identity_of(info) : file_identity{};
}

file_identity identify_file(native_file file) {
    struct stat info;
    return fstat(file, &info) == 0 ? identity_of(info) : file_identity{};
}

file_identity identify_standard_output() {
    return identify_file(STDOUT_FILENO);
}

bool standard_output_overwrites() {
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags == -1 || (flags & O_APPEND) != 0)
        return false;
    struct stat info;
    const off_t position = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    // Pipes and FIFOs cannot seek: nothing there is replaced.
    return position != -1 && fstat(STDOUT_FILENO, &info) == 0 && position < info.st_size;
}

native_file open_output(const char *name, bool &created) {
    created = false;
    return open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
}

bool empty_output(native_file file) {
    // As O_TRUNC would: a regular file only; a FIFO or device stays as it is.
    // An empty one is left alone too: ext4 takes a truncation to 0 for a
    // file being replaced, and writes all of it out at its close.
    struct stat info;
    if (fstat(file, &info) != 0)
        return false;
    return !S_ISREG(info.st_mode) || info.st_size == 0 || ftruncate(file, 0) == 0;
}

native_file open_input(const std::string &name) {
    if (name.find('\0') != std::string::npos)
        return no_file;
    return open(name.c_str(), O_RDONLY | O_CLOEXEC);
}

input_kind inspect_input(native_file input, const file_identity &output,
                         const file_identity &standard_output, std::int64_t &size) {
    size = -1;
    struct stat info;
    // Unseen, it might be the MUS file itself: refused rather than copied.
    if (fstat(input, &info) != 0 || S_ISDIR(info.st_mode))
        return input_unopenable;
    const file_identity identity = identity_of(info);
    if (same_file(identity, output))
        return input_is_output;
    if (same_file(identity, standard_output))
        return input_is_standard_output;
    if (S_ISREG(info.st_mode))
        size = info.st_size;
    return input_readable;
}

// What follows serves the helpers that look ahead. Their descriptors live in
// tables of their own, so they go straight to the kernel: nothing that keeps
// a book of the process's descriptors (a sanitizer's runtime) mistakes
// theirs for the copy's of the same number.
namespace {
#ifdef __linux__
long sys_openat2(int base, const char *name, std::uint64_t flags, std::uint64_t resolve) {
    open_how how{};
    how.flags = flags;
    how.resolve = resolve;
    return syscall(SYS_openat2, base, name, &how, sizeof how);
}

void sys_close(int fd) {
    syscall(SYS_close, fd);
}

// The file systems that answer from this machine: a name on any other (a
// network or FUSE mount, autofs, /proc, devices) is never walked by a
// helper, since a server that stops answering would hold it in the kernel,
// and the process with it, after the copy is done.
bool answers_locally(const std::string &type) {
    static const char *const local[] = {
        "ext2",     "ext3",  "ext4",     "xfs",     "btrfs",    "tmpfs", "f2fs",  "jfs",
        "reiserfs", "zfs",   "bcachefs", "overlay", "squashfs", "erofs", "vfat",  "exfat",
        "ntfs",     "ntfs3", "hfsplus",  "iso9660", "udf",      "ramfs", "nilfs2"};
    for (const char *name : local)
        if (type == name)
            return true;
    return false;
}

struct mount_point {
    std::string path;   // as /proc/self/mountinfo has it, unescaped
    bool local = false; // it and every mount on the way to it answer locally
};

// Read once, before any helper starts, and only read after; never
// destroyed, since a helper may still look at it while the process exits.
std::vector<mount_point> &mounts = *new std::vector<mount_point>;
bool relative_names_local = false;

// mountinfo writes a blank, tab, newline and backslash as \ooo.
std::string unescaped(const std::string &field) {
    std::string out;
    for (std::size_t at = 0; at < field.size(); ++at) {
        if (field[at] == '\\' && at + 3 < field.size()) {
            const std::string digits = field.substr(at + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                at += 3;
                continue;
            }
        }
        out.push_back(field[at]);
    }
    return out;
}

// True when prefix is the path itself or one of its folders.
bool leads_to(const std::string &prefix, const std::string &path) {
    if (prefix == "/")
        return path.size() > 0 && path[0] == '/';
    return path.compare(0, prefix.size(), prefix) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// The mount that holds the absolute path by its letters: the deepest one
// that leads to it, the last one mounted where two share a place.
const mount_point *mount_holding(const std::string &path) {
    const mount_point *found = nullptr;
    for (const auto &mount : mounts)
        if (leads_to(mount.path, path) &&
            (found == nullptr || mount.path.size() >= found->path.size()))
            found = &mount;
    return found;
}

bool read_mounts() {
    std::FILE *table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr)
        return false;
    char line[4096];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        // ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE ...
        std::string text(line);
        const std::size_t dash = text.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::vector<std::string> fields;
        std::size_t at = 0;
        for (int field = 0; field < 5 && at < dash; ++field) {
            const std::size_t end = text.find(' ', at);
            fields.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        const std::size_t type_end = text.find(' ', dash + 3);
        if (fields.size() < 5 || type_end == std::string::npos)
            continue;
        mount_point mount;
        mount.path = unescaped(fields[4]);
        mount.local = answers_locally(text.substr(dash + 3, type_end - dash - 3));
        mounts.push_back(mount);
    }
    std::fclose(table);
    // A mount is local only where every mount on the way to it is.
    for (auto &mount : mounts)
        for (const auto &outer : mounts)
            if (!outer.local && leads_to(outer.path, mount.path))
                mount.local = false;
    return !mounts.empty();
}

// True when the kernel can open a name as the helpers must: without
// following a link of /proc that stands for an open file, and without
// leaving the mount it starts on.
bool resolves_apart() {
    const long fd =
        sys_openat2(AT_FDCWD, "/", O_PATH | O_CLOEXEC, RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
    if (fd < 0)
        return false;
    sys_close(static_cast<int>(fd));
    return true;
}

// True when a thread can take a descriptor table of its own. The probe
// closes nothing: the one descriptor it names is beyond every limit.
bool tables_come_apart() {
    return syscall(SYS_close_range, ~0u, ~0u, CLOSE_RANGE_UNSHARE) == 0;
}

// The first line of a small file of the system's; empty where it cannot be read.
std::string first_line_of(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return std::string();
    char line[256];
    const bool got = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    return got ? std::string(line) : std::string();
}

// The processors that a quota of quota per period allows, rounded up.
unsigned processors_allowed(double quota, double period) {
    if (quota <= 0 || period <= 0)
        return 0;
    const double count = quota / period;
    return count < 1 ? 1u : static_cast<unsigned>(count + 0.999);
}

// The least a quota allows on the way from the group to the top: each
// group's quota bounds all the groups inside it.
unsigned quota_on_the_way(std::string group, const char *root, bool unified) {
    unsigned least = 0;
    for (;;) {
        std::string folder(root);
        if (group != "/")
            folder.append(group);
        double quota = 0, period = 0;
        if (unified) {
            char first[32] = {};
            if (std::sscanf(first_line_of(folder + "/cpu.max").c_str(), "%31s %lf", first,
                            &period) == 2 &&
                std::string(first) != "max")
                quota = std::atof(first);
        } else {
            quota = std::atof(first_line_of(folder + "/cpu.cfs_quota_us").c_str());
            period = std::atof(first_line_of(folder + "/cpu.cfs_period_us").c_str());
        }
        const unsigned allowed = processors_allowed(quota, period);
        if (allowed > 0 && (least == 0 || allowed < least))
            least = allowed;
        if (group == "/" || group.empty())
            return least;
        const std::size_t slash = group.rfind('/');
        group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
    }
}

thread_local int own_descriptors = -1;

// Opens the name only on a local mount, never leaving it and never through
// a descriptor link; -1 otherwise.
int find_locally(const std::string &name, bool follow_links) {
    const std::uint64_t apart =
        RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | (follow_links ? 0 : RESOLVE_NO_SYMLINKS);
    if (name.empty())
        return -1;
    if (name[0] != '/')
        return relative_names_local ? static_cast<int>(sys_openat2(AT_FDCWD, name.c_str(),
                                                                   O_PATH | O_CLOEXEC, apart))
                                    : -1;
    const mount_point *mount = mount_holding(name);
    if (mount == nullptr || !mount->local)
        return -1;
    if (mount->path == "/")
        return static_cast<int>(sys_openat2(AT_FDCWD, name.c_str(), O_PATH | O_CLOEXEC, apart));
    // The mount's own folder by its letters alone, then the rest within it.
    const long base = sys_openat2(AT_FDCWD, mount->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                                  RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS);
    if (base < 0)
        return -1;
    const char *rest = name.c_str() + mount->path.size();
    while (*rest == '/')
        ++rest;
    const long fd =
        sys_openat2(static_cast<int>(base), *rest == '\0' ? "." : rest, O_PATH | O_CLOEXEC, apart);
    sys_close(static_cast<int>(base));
    return static_cast<int>(fd);
}

// The object found, opened for reading through the helper's own folder of
// descriptors: the same object, whatever its name leads to now. No access
// time is changed where the kernel allows that (the file's owner, or root);
// it is asked file by file, since the files of a list may have other owners.
int open_found_for_reading(int found) {
    char number[40];
    // A thread that shares the process's table finds it through /proc.
    std::snprintf(number, sizeof number, own_descriptors >= 0 ? "%d" : "/proc/thread-self/fd/%d",
                  found);
    constexpr int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
#ifdef O_NOATIME
    const int folder = own_descriptors >= 0 ? own_descriptors : AT_FDCWD;
    const long file = syscall(SYS_openat, folder, number, flags | O_NOATIME);
    if (file >= 0 || errno != EPERM)
        return static_cast<int>(file);
#endif
    return static_cast<int>(syscall(SYS_openat, folder, number, flags));
}

// True when reads of the file leave its access time as it is.
bool keeps_access_time(int file) {
#ifdef O_NOATIME
    const long flags = syscall(SYS_fcntl, file, F_GETFL);
    return flags != -1 && (flags & O_NOATIME) != 0;
#else
    (void)file;
    return false;
#endif
}
#endif
} // namespace

unsigned quota_processors(const char *groups_file, const std::string &root) {
#ifndef __linux__
    (void)groups_file;
    (void)root;
    return 0;
#else
    std::FILE *groups = std::fopen(groups_file, "re");
    if (groups == nullptr)
        return 0;
    unsigned least = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, groups) != nullptr) {
        // ID:CONTROLLERS:PATH
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        const std::size_t first = text.find(':');
        const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string controllers(1, ',');
        controllers.append(text, first + 1, second - first - 1);
        controllers.push_back(',');
        const std::string group = text.substr(second + 1);
        unsigned allowed = 0;
        if (controllers == ",,")
            allowed = quota_on_the_way(group, root.c_str(), true);
        else if (controllers.find(",cpu,") != std::string::npos) {
            allowed = quota_on_the_way(group, (root + "/cpu,cpuacct").c_str(), false);
            if (allowed == 0)
                allowed = quota_on_the_way(group, (root + "/cpu").c_str(), false);
        }
        if (allowed > 0 && (least == 0 || allowed < least))
            least = allowed;
    }
    std::fclose(groups);
    return least;
#endif
}

unsigned usable_processors() {
    unsigned count = 0;
#ifdef __linux__
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) == 0)
        count = static_cast<unsigned>(CPU_COUNT(&usable));
    const unsigned quota = quota_processors("/proc/self/cgroup", "/sys/fs/cgroup");
    if (quota > 0 && quota < count)
        count = quota;
#endif
    if (count == 0)
        count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

bool prepare_helpers() {
#ifdef __linux__
    static int ready = -1;
    if (ready >= 0)
        return ready == 1;
    ready = 0;
    if (!resolves_apart() || !tables_come_apart() || !read_mounts())
        return false;
    ready = 1;
    char here[4096];
    if (getcwd(here, sizeof here) != nullptr) {
        const mount_point *mount = mount_holding(here);
        relative_names_local = mount != nullptr && mount->local;
    }
    return true;
#else
    return false;
#endif
}

namespace {
void *run_helper(void *work) {
    const helper_work &what = *static_cast<helper_work *>(work);
    what.work(what.argument);
    return nullptr;
}
} // namespace

bool start_helper(helper_work &work) {
    // Small stacks: a helper's calls are shallow, and eight of the usual
    // 8 MiB would not fit an address-space limit that the copy fits in.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::size_t stack = 1 << 20;
#else
    constexpr std::size_t stack = 128 << 10;
#endif
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = pthread_attr_init(&attributes) == 0;
    if (started) {
        started = pthread_attr_setstacksize(&attributes, stack) == 0 &&
                  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&thread, &attributes, run_helper, &work) == 0;
        pthread_attr_destroy(&attributes);
    }
    return started;
}

bool keep_descriptors_apart(native_file keep) {
#ifdef __linux__
    // Nothing of the process's, not even the standard streams: a helper left
    // inside a call at the end of the run holds no file of it open.
    if (keep <= 0) {
        if (syscall(SYS_close_range, 0u, ~0u, CLOSE_RANGE_UNSHARE) != 0)
            return false;
    } else if (syscall(SYS_close_range, 0u, static_cast<unsigned>(keep - 1), CLOSE_RANGE_UNSHARE) !=
                   0 ||
               syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0) != 0) {
        return false;
    }
    own_descriptors = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, "/proc/thread-self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return own_descriptors >= 0;
#else
    return false;
#endif
}

bool calls_run_side_by_side() {
    return true;
}

native_file open_ahead(const std::string &name, const file_identity &output,
                       const file_identity &standard_output, std::uint64_t &size,
                       file_identity *opened, std::uint64_t largest, bool one_way_only) {
    size = 0;
#ifdef __linux__
    if (name.find('\0') != std::string::npos)
        return no_file;
    // An O_PATH open only finds the object: a FIFO's writer is not let go,
    // and no device's driver is called. The checks and the open for reading
    // are then on that object, never on the name again.
    const int found = find_locally(name, !one_way_only);
    if (found < 0)
        return no_file;
    struct stat info;
    int file = no_file;
    if (syscall(SYS_fstat, found, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) <= largest &&
        (!one_way_only || info.st_nlink == 1)) {
        const file_identity identity = identity_of(info);
        if (!same_file(identity, output) && !same_file(identity, standard_output))
            file = open_found_for_reading(found);
        if (opened != nullptr)
            *opened = identity;
    }
    sys_close(found);
    if (file != no_file)
        size = static_cast<std::uint64_t>(info.st_size);
    return file;
#else
    (void)name;
    (void)output;
    (void)standard_output;
    (void)opened;
    (void)largest;
    (void)one_way_only;
    return no_file;
#endif
}

bool open_change_notices(change_notices &notices) {
#ifdef __linux__
    notices.changes = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Polled, it tells of any mount or unmount since it was opened.
    notices.mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    // Both are the copy's, in the process's table: they are kept only where
    // a descriptor is still left beside them for the copy's next input.
    const int spare = notices.mounts >= 0 ? fcntl(notices.mounts, F_DUPFD_CLOEXEC, 0) : -1;
    if (spare >= 0)
        close(spare);
    if (notices.changes >= 0 && spare >= 0)
        return true;
    close_change_notices(notices);
#else
    (void)notices;
#endif
    return false;
}

void close_change_notices(change_notices &notices) {
    if (notices.changes >= 0)
        close(notices.changes);
    if (notices.mounts >= 0)
        close(notices.mounts);
    notices = {};
}

bool watch_the_way_to(const change_notices &notices, const char *name, std::size_t folders) {
#ifdef __linux__
    // Each folder is watched before the next is looked up through it, and
    // none may be a symbolic link: so whatever changes on the way after
    // the first watch is told by one of them. The folders on the way are
    // watched for their names and attributes (who may pass); the folder of
    // the entry for its files' bytes too. The first watch of a folder for
    // attributes costs a walk over every entry of it that the system holds.
    // Masks are added to, never replaced: a folder may hold entries and lie
    // on the way to others.
    constexpr std::uint32_t names = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW |
                                    IN_ONLYDIR | IN_MASK_ADD;
    constexpr std::uint32_t files = names | IN_MODIFY | IN_CLOSE_WRITE;
    char way[4096];
    if (folders >= sizeof way)
        return false;
    const bool absolute = folders > 0 && name[0] == '/';
    std::size_t last = 0; // where the entry's own folder ends
    for (std::size_t end = folders; end > 0; --end)
        if (name[end - 1] != '/') {
            last = end;
            break;
        }
    const auto watch = [&](const char *folder, bool own) {
        return syscall(SYS_inotify_add_watch, notices.changes, folder, own ? files : names) >= 0;
    };
    if (!watch(absolute ? "/" : ".", last == 0))
        return false;
    for (std::size_t end = absolute ? 1 : 0; end < folders; ++end) {
        if (name[end] != '/' || name[end - 1] == '/')
            continue;
        std::memcpy(way, name, end);
        way[end] = '\0';
        if (!watch(way, end == last))
            return false;
    }
    return true;
#else
    (void)notices;
    (void)name;
    (void)folders;
    return false;
#endif
}

notices_read read_notices(const change_notices &notices, notice_seen seen, void *context) {
#ifdef __linux__
    pollfd both[2] = {{notices.changes, POLLIN, 0}, {notices.mounts, POLLPRI, 0}};
    if (poll(both, 2, 0) < 0)
        return notices_failed;
    if ((both[1].revents & (POLLPRI | POLLERR | POLLNVAL)) != 0 ||
        (both[0].revents & (POLLERR | POLLNVAL)) != 0)
        return notices_failed;
    notices_read outcome = notices_named;
    // A read that leaves room for one more notice took every notice there
    // was when it was made; one that fills the buffer is followed by
    // another. Notices that came since belong to the next look, so a file
    // written on and on in a watched folder cannot hold the copy here; past
    // a few full buffers, anything is taken to have changed.
    constexpr std::size_t largest = sizeof(inotify_event) + NAME_MAX + 1;
    for (int reads = 0; (both[0].revents & POLLIN) != 0; ++reads) {
        if (reads == 4)
            return notices_lost;
        alignas(inotify_event) char events[8192];
        const ssize_t got = read(notices.changes, events, sizeof events);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            break;
        if (got <= 0)
            return notices_failed;
        if (static_cast<std::size_t>(got) <= sizeof events - largest)
            both[0].revents = 0;
        for (ssize_t at = 0; at < got;) {
            const inotify_event &event = *reinterpret_cast<const inotify_event *>(events + at);
            at += static_cast<ssize_t>(sizeof event + event.len);
            // A watch gone, a watched folder moved, or notices dropped.
            constexpr std::uint32_t unnamed =
                IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF;
            if ((event.mask & unnamed) != 0 || event.len == 0) {
                outcome = notices_lost;
                continue;
            }
            seen(context, event.name, std::strlen(event.name), (event.mask & IN_ISDIR) != 0);
        }
    }
    return outcome;
#else
    (void)notices;
    (void)seen;
    (void)context;
    return notices_failed;
#endif
}

std::int64_t read_ahead(native_file file, char *buffer, std::size_t count) {
    for (;;) {
        const long got = syscall(SYS_read, file, buffer, count);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

void close_ahead(native_file file) {
    syscall(SYS_close, file);
}

prefetch_outcome fetch_ahead(native_file file, std::uint64_t count) {
#ifdef __linux__
    // The disk is asked for all the copy will read first, in one go; only
    // then does a read that may not wait tell a warm file from a cold one
    // (the kernel drops a file's pages before its inode). Asked the other
    // way round, that read would start a small read of its own, and the
    // disk would get two requests where the copy alone makes one. That read
    // is made only where it leaves the access time alone.
    posix_fadvise(file, 0, static_cast<off_t>(count), POSIX_FADV_WILLNEED);
    if (!keeps_access_time(file))
        return prefetch_skipped;
    char first;
    iovec one{&first, 1};
    const long got = syscall(SYS_preadv2, file, &one, 1, 0, 0, RWF_NOWAIT);
    return got < 0 && errno == EAGAIN ? prefetch_cold : prefetch_warm;
#else
    (void)file;
    (void)count;
    return prefetch_skipped;
#endif
}

std::int64_t read_file_telling_cold(native_file file, char *buffer, std::size_t count,
                                    std::int64_t known_size, bool &cold) {
    cold = false;
#ifdef RWF_NOWAIT
    // Only a regular file has a size here: a pipe's empty buffer is no disk.
    if (known_size <= 0)
        return read_file(file, buffer, count);
    // A read that would wait for the disk fails at once, and tells so: it is
    // then made as a plain read, so a warm input costs no extra call. A file
    // system that cannot tell is not asked again.
    static bool cannot_tell = false;
    if (!cannot_tell) {
        iovec into{buffer, count};
        for (;;) {
            const ssize_t got = preadv2(file, &into, 1, -1, RWF_NOWAIT);
            if (got >= 0)
                return got;
            if (errno == EINTR)
                continue;
            cold = errno == EAGAIN;
            cannot_tell = errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS;
            break;
        }
    }
#else
    (void)known_size;
#endif
    return read_file(file, buffer, count);
}

std::int64_t read_file(native_file file, char *buffer, std::size_t count) {
    for (;;) {
        const ssize_t got = read(file, buffer, count);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

bool write_file(native_file file, const char *bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t put = write(file, bytes, count);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

bool close_file(native_file file) {
    return close(file) == 0;
}

#if MKMUS_KERNEL_COPY
std::int64_t copy_in_kernel(native_file in, native_file out, std::size_t count) {
    // Without offsets of its own, the copy moves both files' positions, so
    // plain reads and writes carry on where it stopped. It fails, copying
    // nothing, where the kernel cannot do it (not both regular files, other
    // file systems, an older kernel).
    const ssize_t copied = copy_file_range(in, nullptr, out, nullptr, count, 0);
    return copied < 0 ? -1 : copied;
}
#else
// Built without the copy inside the kernel: plain reads and writes do it all.
std::int64_t copy_in_kernel(native_file, native_file, std::size_t) {
    return -1;
}
#endif

bool same_file(const file_identity &a, const file_identity &b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}
