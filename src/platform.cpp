#include "platform.hpp"

#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#ifdef _WIN32

namespace {
// Windows has no inode numbers in stat; a file is known by its volume and
// file index instead.
bool file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION &info) {
    return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info) != 0;
}

// Only regular files can be the same file: devices such as NUL are shared
// by anything.
bool regular_file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION &info) {
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK &&
           file_identity(handle, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

HANDLE stream_handle(std::FILE *file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}
} // namespace

// The long-path limit is 32767 UTF-16 units, and no unit comes from more than
// three bytes of a name.
const std::size_t max_name_length = 3 * 32767;

// The C runtime keeps descriptors 0 to 2 for the standard streams even when
// they are closed, and a write to a pipe without a reader fails on its own.
bool prepare_standard_streams() {
    return true;
}

void buffer_standard_output(char *buffer, std::size_t size) {
    // A console is what GetConsoleMode accepts; the NUL device is a character
    // device too, but no console. The runtime does not buffer by lines, so a
    // console gets every write at once.
    DWORD mode;
    if (GetConsoleMode(stream_handle(stdout), &mode))
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    else
        std::setvbuf(stdout, buffer, _IOFBF, size);
}

bool is_directory(std::FILE *file) {
    struct _stat64 info;
    return _fstat64(_fileno(file), &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFDIR;
}

input_kind inspect_input(std::FILE *input, std::FILE *output) {
    if (is_directory(input))
        return input_directory;
    BY_HANDLE_FILE_INFORMATION in, out;
    if (regular_file_identity(stream_handle(input), in) &&
        regular_file_identity(stream_handle(output), out) && same_identity(in, out))
        return input_is_output;
    return input_readable;
}

bool names_same_file(const char *name, std::FILE *file) {
    BY_HANDLE_FILE_INFORMATION named, open;
    if (!regular_file_identity(stream_handle(file), open))
        return false;
    // No access rights are asked for: this only looks at the file, and
    // BACKUP_SEMANTICS lets the call open directories as well.
    HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool same = regular_file_identity(handle, named) && same_identity(named, open);
    CloseHandle(handle);
    return same;
}

std::int64_t stream_position(std::FILE *file) {
    return _ftelli64(file);
}

bool set_stream_position(std::FILE *file, std::int64_t position) {
    return _fseeki64(file, position, SEEK_SET) == 0;
}

std::int64_t copy_in_kernel(std::FILE *, std::FILE *, std::size_t) {
    return -1;
}

#else

namespace {
// Only regular files can be the same file: devices such as /dev/null are
// shared by anything.
bool same_regular_file(const struct stat &a, const struct stat &b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
} // namespace

#ifdef PATH_MAX
const std::size_t max_name_length = PATH_MAX - 1; // PATH_MAX counts the NUL
#else
const std::size_t max_name_length = 4095;
#endif

bool prepare_standard_streams() {
    // Read-only, so that writes to a closed standard output still fail.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", O_RDONLY) != fd)
            return false;
    }
    return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

void buffer_standard_output(char *buffer, std::size_t size) {
    std::setvbuf(stdout, buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, size);
}

bool is_directory(std::FILE *file) {
    struct stat info;
    return fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
}

input_kind inspect_input(std::FILE *input, std::FILE *output) {
    struct stat in, out;
    if (fstat(fileno(input), &in) != 0)
        return input_readable; // reading it will tell
    if (S_ISDIR(in.st_mode))
        return input_directory;
    if (fstat(fileno(output), &out) == 0 && same_regular_file(in, out))
        return input_is_output;
    return input_readable;
}

bool names_same_file(const char *name, std::FILE *file) {
    struct stat named, open;
    return stat(name, &named) == 0 && fstat(fileno(file), &open) == 0 &&
           same_regular_file(named, open);
}

std::int64_t stream_position(std::FILE *file) {
    static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit");
    return ftello(file);
}

bool set_stream_position(std::FILE *file, std::int64_t position) {
    return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

std::int64_t copy_in_kernel(std::FILE *in, std::FILE *out, std::size_t count) {
    // The kernel writes at the descriptor, so buffered bytes must go first.
    if (std::fflush(out) != 0)
        return -1;
    off_t in_position = ftello(in);
    off_t out_position = ftello(out);
    if (in_position < 0 || out_position < 0)
        return -1;
    // Fails, copying nothing, where the kernel cannot do it (not both regular
    // files, other file systems, an older kernel).
    const ssize_t copied =
        copy_file_range(fileno(in), &in_position, fileno(out), &out_position, count, 0);
    if (copied < 0)
        return -1;
    // The copy used offsets of its own; the streams must learn where it ended.
    if (copied > 0 &&
        (fseeko(in, in_position, SEEK_SET) != 0 || fseeko(out, out_position, SEEK_SET) != 0))
        return -2;
    return copied;
}

#endif
