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

std::FILE *open_stream(const char *name) {
    return std::fopen(name, "rb");
}

stream_kind kind_of_stream(std::FILE *file) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0)
        return stream_other;
    return S_ISREG(info.st_mode)   ? stream_regular
           : S_ISDIR(info.st_mode) ? stream_directory
                                   : stream_other;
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

native_file create_output(const char *name) {
    return open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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

bool out_of_descriptors() {
    return errno == EMFILE || errno == ENFILE;
}

namespace {
// Opens the name with these flags, unless it leads through a link of /proc
// that stands for an open file (/proc/self/fd/N, by any name or symlink
// that leads there): then through_descriptor is set and nothing is opened.
// The kernel tells that (Linux 5.6 and later); where it cannot be asked, a
// name with a component "fd" is taken for one.
int open_apart_from_descriptors(const std::string &name, int flags, bool &through_descriptor) {
    through_descriptor = false;
#if defined(__linux__) && defined(SYS_openat2) && defined(RESOLVE_NO_MAGICLINKS)
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, name.c_str(), &how, sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG)) {
        // A loop of symlinks says ELOOP too: tried again, it says so again.
        through_descriptor = fd < 0 && errno == ELOOP;
        return fd;
    }
#endif
    through_descriptor = may_name_a_descriptor(name);
    return through_descriptor ? -1 : open(name.c_str(), flags);
}
} // namespace

native_file open_input_apart_from_descriptors(const std::string &name, bool &through_descriptor) {
    through_descriptor = false;
    if (name.find('\0') != std::string::npos)
        return no_file;
    return open_apart_from_descriptors(name, O_RDONLY | O_CLOEXEC, through_descriptor);
}

bool may_name_a_descriptor(const std::string &name) {
    // /dev/fd/N, /proc/self/fd/N, /proc/PID/fd/N, or fd/N from inside one:
    // any name with a component "fd".
    for (std::size_t at = name.find("fd"); at != std::string::npos; at = name.find("fd", at + 1))
        if ((at == 0 || name[at - 1] == '/') && (at + 2 == name.size() || name[at + 2] == '/'))
            return true;
    return false;
}

namespace {
// A descriptor's own file, opened again for reading through /proc: the
// object it holds, whatever its name leads to now. No access time is
// changed where the kernel allows that (the file's owner, or root); it is
// asked file by file, since the files of a list may have other owners.
// A helper with a table of descriptors of its own opens them again through
// its own folder of them, found once: the walk from /proc costs as much as
// the rest of an entry.
thread_local int own_descriptors = -1;

int open_descriptor_again(int fd, int flags) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", fd);
    if (own_descriptors >= 0)
        return openat(own_descriptors, number, flags);
    // The thread's own table, which may be apart from the copy's.
    char path[40];
    std::snprintf(path, sizeof path, "/proc/thread-self/fd/%s", number);
    return open(path, flags);
}

int reopen_descriptor(int fd) {
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
#ifdef O_NOATIME
    const int file = open_descriptor_again(fd, flags | O_NOATIME);
    if (file >= 0 || errno != EPERM)
        return file;
#endif
    return open_descriptor_again(fd, flags);
}

// True when reads of the file leave its access time as it is.
bool keeps_access_time(int file) {
#ifdef O_NOATIME
    const int flags = fcntl(file, F_GETFL);
    return flags != -1 && (flags & O_NOATIME) != 0;
#else
    (void)file;
    return false;
#endif
}
} // namespace

std::FILE *reopen_stream(std::FILE *file) {
    const int list = fileno(file);
    struct stat before, after;
    if (fstat(list, &before) != 0)
        return nullptr;
    const int again = reopen_descriptor(list);
    if (again < 0)
        return nullptr;
    // /proc leads to the same object; anything else is not read.
    if (fstat(again, &after) != 0 || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino) {
        close(again);
        return nullptr;
    }
    std::FILE *stream = fdopen(again, "rb");
    if (stream == nullptr)
        close(again);
    return stream;
}

native_file open_ahead(const std::string &name, const file_identity &output,
                       const file_identity &standard_output, std::uint64_t &size,
                       file_identity *opened, std::uint64_t largest) {
    if (name.find('\0') != std::string::npos)
        return no_file;
#ifdef O_PATH
    // An O_PATH open only finds the object: a FIFO's writer is not let go,
    // and no device's driver is called. The checks and the open for reading
    // are then on that object, never on the name again.
    // Nor is a descriptor of the process's own ever reached through /proc.
    bool through_descriptor = false;
    const int found = open_apart_from_descriptors(name, O_PATH | O_CLOEXEC, through_descriptor);
    if (found < 0)
        return no_file;
    struct stat info;
    int file = no_file;
    if (fstat(found, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) <= largest) {
        const file_identity identity = identity_of(info);
        if (!same_file(identity, output) && !same_file(identity, standard_output))
            file = reopen_descriptor(found);
        if (opened != nullptr)
            *opened = identity;
    }
    close(found);
    size = file != no_file ? static_cast<std::uint64_t>(info.st_size) : 0;
    return file;
#else
    // Without a way to look before opening, nothing is opened ahead.
    (void)output;
    (void)standard_output;
    (void)opened;
    (void)largest;
    size = 0;
    return no_file;
#endif
}

#if defined(__linux__) && defined(CLONE_FILES) && !defined(__SANITIZE_THREAD__)
namespace {
// A table of the thread's own that holds none of the run's files (the list,
// the MUS file): a reader of a MUS file that is a FIFO sees its end when the
// copy closes it, whatever a helper does. The standard streams are kept.
bool take_table_apart() {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_UNSHARE)
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_UNSHARE) == 0)
        return true;
#endif
    return unshare(CLONE_FILES) == 0;
}
} // namespace
#endif

void keep_descriptors_apart() {
    // ThreadSanitizer takes a descriptor's number for one object in the
    // whole process: its builds keep the one table, as where it is refused.
#if defined(__linux__) && defined(CLONE_FILES) && !defined(__SANITIZE_THREAD__)
    // Without it, every open and close of every helper takes one lock with
    // the copy's and each other's. Where it is refused, they share it. The
    // folder is in the thread's own table, which its end closes: the copy
    // never meets it.
    if (take_table_apart())
        own_descriptors = open("/proc/thread-self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
}

bool parallel_reads_pay() {
#ifdef __linux__
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) == 0)
        return CPU_COUNT(&usable) >= 2;
#endif
    return std::thread::hardware_concurrency() >= 2;
}

prefetch_outcome fetch_ahead(native_file file, std::uint64_t count) {
    // Whether the first byte is in the cache tells a warm file from a cold
    // one: the kernel drops a file's pages before its inode. That read is
    // made only where it leaves the access time alone (even one that would
    // wait counts as an access); elsewhere the start is asked for untold.
    prefetch_outcome found = prefetch_skipped;
    bool cold = true;
#ifdef RWF_NOWAIT
    if (keeps_access_time(file)) {
        char first;
        iovec one{&first, 1};
        cold = preadv2(file, &one, 1, 0, RWF_NOWAIT) < 0 && errno == EAGAIN;
        found = cold ? prefetch_cold : prefetch_warm;
    }
#endif
#ifdef POSIX_FADV_WILLNEED
    if (cold)
        posix_fadvise(file, 0, static_cast<off_t>(count), POSIX_FADV_WILLNEED);
#else
    (void)count;
#endif
    return found;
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
