#include "platform.hpp"

#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <winternl.h>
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
HANDLE stream_handle(std::FILE *file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// Windows has no inode numbers in stat; a file is known by its volume and
// file index instead. Only regular files can be the same file: devices such
// as NUL are shared by anything.
bool regular_file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION &info) {
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(handle, &info) != 0 &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::uint64_t file_index(const BY_HANDLE_FILE_INFORMATION &info) {
    return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

// The file index alone, without the volume: asking for the volume's serial
// number costs more than opening and reading a small file, so it is asked
// only when the index matches the output's.
constexpr int file_internal_information = 6;
struct internal_information {
    LARGE_INTEGER index_number;
};

bool quick_file_index(HANDLE handle, std::uint64_t &index) {
    IO_STATUS_BLOCK status;
    internal_information info;
    if (NtQueryInformationFile(handle, &status, &info, sizeof info,
                               static_cast<FILE_INFORMATION_CLASS>(file_internal_information)) != 0)
        return false;
    index = static_cast<std::uint64_t>(info.index_number.QuadPart);
    return true;
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The name as UTF-16, when it is valid UTF-8 (ASCII included).
bool wide_from_utf8(const std::string &name, std::wstring &wide) {
    if (name.empty()) {
        wide.clear();
        return true;
    }
    const int size = static_cast<int>(name.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, nullptr, 0);
    if (length <= 0)
        return false;
    wide.resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, wide.data(),
                               length) == length;
}

std::string narrow_from_wide(const wchar_t *wide, UINT code_page) {
    const int length = WideCharToMultiByte(code_page, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1)
        return std::string();
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(code_page, 0, wide, -1, narrow.data(), length, nullptr, nullptr);
    narrow.pop_back(); // the terminating NUL
    return narrow;
}

bool beyond_ascii(const std::string &name) {
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

// Opens or creates a file named on the command line: UTF-8 from the wide
// command line, so always by its Unicode name.
HANDLE open_named(const char *name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    std::wstring wide;
    if (wide_from_utf8(name, wide))
        return CreateFileW(wide.c_str(), access, share, nullptr, disposition, flags, nullptr);
    return CreateFileA(name, access, share, nullptr, disposition, flags, nullptr);
}
} // namespace

std::vector<std::string> arguments_from_wide(int argc, wchar_t **argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(narrow_from_wide(argv[i], i == 0 ? CP_ACP : CP_UTF8));
    return args;
}

std::FILE *open_stream(const char *name) {
    std::wstring wide;
    if (wide_from_utf8(name, wide))
        return _wfopen(wide.c_str(), L"rb");
    return std::fopen(name, "rb");
}

const native_file no_file = INVALID_HANDLE_VALUE;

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

namespace {
file_identity identity_of(HANDLE handle) {
    file_identity identity;
    BY_HANDLE_FILE_INFORMATION info;
    if (regular_file_identity(handle, info)) {
        identity.known = true;
        identity.volume = info.dwVolumeSerialNumber;
        identity.index = file_index(info);
    }
    return identity;
}
} // namespace

file_identity identify_name(const char *name) {
    // No access rights are asked for: this only looks at the file, so no
    // share mode of another program's stands in the way, and BACKUP_SEMANTICS
    // lets the call open directories as well.
    HANDLE handle = open_named(name, 0, share_all | FILE_SHARE_DELETE, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE)
        return file_identity{};
    const file_identity identity = identity_of(handle);
    CloseHandle(handle);
    return identity;
}

file_identity identify_file(native_file file) {
    return identity_of(file);
}

file_identity identify_standard_output() {
    return identity_of(stream_handle(stdout));
}

bool standard_output_overwrites() {
    const HANDLE out = stream_handle(stdout);
    LARGE_INTEGER position, size;
    const LARGE_INTEGER none{};
    return GetFileType(out) == FILE_TYPE_DISK &&
           SetFilePointerEx(out, none, &position, FILE_CURRENT) && GetFileSizeEx(out, &size) &&
           position.QuadPart < size.QuadPart;
}

native_file create_output(const char *name) {
    return open_named(name, GENERIC_WRITE, share_all, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
}

native_file open_input(const std::string &name) {
    if (name.find('\0') != std::string::npos)
        return no_file;
    // A directory does not open without BACKUP_SEMANTICS. A name in UTF-8 is
    // the name as the user meant it; the code page's reading of its bytes is
    // tried only when no file has that name.
    std::wstring wide;
    if (beyond_ascii(name) && wide_from_utf8(name, wide)) {
        HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = GetLastError();
        if (handle != INVALID_HANDLE_VALUE ||
            (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND))
            return handle;
    }
    return CreateFileA(name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

input_kind inspect_input(native_file input, const file_identity &output,
                         const file_identity &standard_output, std::int64_t &size) {
    // Read to the end instead: the size would cost a call of its own.
    size = -1;
    std::uint64_t index;
    if ((!output.known && !standard_output.known) || !quick_file_index(input, index))
        return input_readable;
    const bool may_be_output = output.known && index == output.index;
    const bool may_be_standard_output = standard_output.known && index == standard_output.index;
    if (!may_be_output && !may_be_standard_output)
        return input_readable;
    const file_identity identity = identity_of(input);
    if (may_be_output && same_file(identity, output))
        return input_is_output;
    if (may_be_standard_output && same_file(identity, standard_output))
        return input_is_standard_output;
    return input_readable;
}

std::int64_t read_file(native_file file, char *buffer, std::size_t count) {
    DWORD got = 0;
    const DWORD ask = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
    if (!ReadFile(file, buffer, ask, &got, nullptr))
        // A pipe whose writer has gone ends there.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return got;
}

bool write_file(native_file file, const char *bytes, std::size_t count) {
    while (count > 0) {
        DWORD put = 0;
        const DWORD ask = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
        if (!WriteFile(file, bytes, ask, &put, nullptr) || put == 0)
            return false;
        bytes += put;
        count -= put;
    }
    return true;
}

bool close_file(native_file file) {
    return CloseHandle(file) != 0;
}

std::int64_t copy_in_kernel(native_file, native_file, std::size_t) {
    return -1;
}

bool set_file_position(native_file file, std::int64_t position) {
    LARGE_INTEGER to;
    to.QuadPart = position;
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

bool set_stream_position(std::FILE *file, std::int64_t position) {
    return _fseeki64(file, position, SEEK_SET) == 0;
}

#else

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

bool is_directory(std::FILE *file) {
    struct stat info;
    return fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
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

bool set_file_position(native_file file, std::int64_t position) {
    return lseek(file, static_cast<off_t>(position), SEEK_SET) == position;
}

bool set_stream_position(std::FILE *file, std::int64_t position) {
    static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit");
    return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

#endif

bool same_file(const file_identity &a, const file_identity &b) {
#ifdef _WIN32
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
#else
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
#endif
}
