// The platform layer on Windows: handles, names in UTF-16 at any length, and
// files known by their volume and file ID.
#include "platform.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

namespace {
HANDLE stream_handle(std::FILE *file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE;

bool starts_with(const std::wstring &text, const wchar_t *prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Appends one code point as UTF-8; a lone surrogate takes three bytes, as
// in WTF-8.
void append_utf8(std::string &out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool is_high_surrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// A name from the command line as WTF-8: UTF-8, except that an unpaired
// surrogate, which NTFS allows in a name, keeps its own three bytes instead
// of becoming U+FFFD, so that the name comes back exactly.
std::string wtf8_from_wide(const wchar_t *wide) {
    std::string out;
    for (const wchar_t *unit = wide; *unit != L'\0'; ++unit) {
        std::uint32_t code = static_cast<std::uint16_t>(*unit);
        if (is_high_surrogate(code) && is_low_surrogate(static_cast<std::uint16_t>(unit[1]))) {
            ++unit;
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint16_t>(*unit) - 0xDC00);
        }
        append_utf8(out, code);
    }
    return out;
}

// Back from WTF-8 to the UTF-16 it came from; false for bytes that are no
// WTF-8 at all.
bool wide_from_wtf8(const std::string &name, std::wstring &wide) {
    wide.clear();
    for (std::size_t at = 0; at < name.size();) {
        const auto lead = static_cast<unsigned char>(name[at]);
        const int more = lead < 0x80       ? 0
                         : lead >> 5 == 6  ? 1
                         : lead >> 4 == 14 ? 2
                         : lead >> 3 == 30 ? 3
                                           : -1;
        if (more < 0 || name.size() - at <= static_cast<std::size_t>(more))
            return false;
        std::uint32_t code = more == 0 ? lead : lead & (0x3F >> more);
        for (int i = 1; i <= more; ++i) {
            const auto next = static_cast<unsigned char>(name[at + static_cast<std::size_t>(i)]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = code << 6 | (next & 0x3F);
        }
        at += static_cast<std::size_t>(more) + 1;
        if (code > 0x10FFFF)
            return false;
        if (code >= 0x10000) {
            wide += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(code);
        }
    }
    return true;
}

// The name as UTF-16, when it is valid UTF-8 (ASCII included).
bool wide_from_utf8(const std::string &name, std::wstring &wide) {
    wide.clear();
    if (name.empty())
        return true;
    const int size = static_cast<int>(name.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, nullptr, 0);
    if (length <= 0)
        return false;
    wide.resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, wide.data(),
                               length) == length;
}

// The name's bytes read in the ANSI code page, as CreateFileA would read them.
void wide_from_code_page(const std::string &name, std::wstring &wide) {
    wide.clear();
    if (name.empty())
        return;
    const int size = static_cast<int>(name.size());
    const int length = MultiByteToWideChar(CP_ACP, 0, name.data(), size, nullptr, 0);
    wide.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    if (length > 0)
        MultiByteToWideChar(CP_ACP, 0, name.data(), size, wide.data(), length);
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

// Below this many units a name opens as it stands (CreateDirectory's limit,
// the lower of the system's two); the working directory counts for a
// relative name, and it does not change during a run.
constexpr std::size_t short_path = 248;

std::size_t working_directory_length() {
    static const std::size_t length = GetCurrentDirectoryW(0, nullptr);
    return length;
}

// The name as CreateFileW opens it at any length, without the system's
// long-path setting: once resolved to an absolute name, one of MAX_PATH or
// more takes the \\?\ prefix (\\?\UNC\ for a network name), as the standard
// libraries of Go and Rust do. A name that already has \\?\ or \\.\ stands.
std::wstring long_path_form(const std::wstring &wide) {
    if (starts_with(wide, L"\\\\?\\") || starts_with(wide, L"\\\\.\\") ||
        wide.size() + working_directory_length() < short_path)
        return wide;
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return wide;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed)
        return wide;
    full.resize(length);
    if (full.size() < short_path || starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\"))
        return wide;
    if (starts_with(full, L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// A name from the command line as UTF-16: exactly the units the process was
// given.
std::wstring argument_name(const char *name) {
    std::wstring wide;
    if (!wide_from_wtf8(name, wide))
        wide_from_code_page(name, wide);
    return long_path_form(wide);
}

HANDLE open_named(const char *name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    return CreateFileW(argument_name(name).c_str(), access, share, nullptr, disposition, flags,
                       nullptr);
}

HANDLE open_for_reading(const std::wstring &wide, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(long_path_form(wide).c_str(), GENERIC_READ, share_all, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

// The file index alone, without the volume: asking for the volume's serial
// number costs more than opening and reading a small file, so it is asked
// only when the index matches that of a file the run writes.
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

// A file on disk is known by its volume and file ID: the 128-bit ID that
// ReFS needs where the system has it (Windows 8 and later), else the 64-bit
// index. Where neither can be read (Wine describes no handle that a Unix
// shell redirected this way), the index that NtQueryInformationFile gives
// stands in. Devices such as NUL, consoles and pipes are shared by anything,
// and directories hold no bytes: they have no identity.
file_identity identity_of(HANDLE handle) {
    file_identity identity;
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK)
        return identity;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info)) {
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return identity;
        identity.full = true;
        identity.volume = info.dwVolumeSerialNumber;
        identity.id_low = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        FILE_ID_INFO id;
        if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
            identity.wide_id = true;
            identity.volume = id.VolumeSerialNumber;
            std::memcpy(&identity.id_low, id.FileId.Identifier, 8);
            std::memcpy(&identity.id_high, id.FileId.Identifier + 8, 8);
        }
    }
    identity.has_index = quick_file_index(handle, identity.index);
    // A file on disk that nothing describes is still a file: it compares as
    // the same as any other such file, never as different.
    identity.known = true;
    return identity;
}

// True when the input may be the written file, by the index alone.
bool may_be(const file_identity &written, bool indexed, std::uint64_t index) {
    return written.known && (!indexed || !written.has_index || index == written.index);
}
} // namespace

std::vector<std::string> arguments_from_wide(int argc, wchar_t **argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(i == 0 ? narrow_from_wide(argv[i], CP_ACP) : wtf8_from_wide(argv[i]));
    return args;
}

std::FILE *open_stream(const char *name) {
    return _wfopen(argument_name(name).c_str(), L"rb");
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

stream_kind kind_of_stream(std::FILE *file) {
    struct _stat64 info;
    if (_fstat64(_fileno(file), &info) != 0)
        return stream_other;
    // The runtime calls a file on disk regular, and a pipe or device not.
    return (info.st_mode & _S_IFMT) == _S_IFREG   ? stream_regular
           : (info.st_mode & _S_IFMT) == _S_IFDIR ? stream_directory
                                                  : stream_other;
}

file_identity identify_name(const char *name) {
    // No access rights are asked for: this only looks at the file, so no
    // share mode of another program's stands in the way. A directory does
    // not open this way, and needs no identity.
    HANDLE handle = open_named(name, 0, share_all | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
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
    // tried only when no file has that name. Both go through the Unicode
    // call, which has no MAX_PATH limit.
    std::wstring wide;
    if (beyond_ascii(name) && wide_from_utf8(name, wide)) {
        HANDLE handle = open_for_reading(wide);
        const DWORD error = GetLastError();
        if (handle != INVALID_HANDLE_VALUE ||
            (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND))
            return handle;
    }
    wide_from_code_page(name, wide);
    return open_for_reading(wide);
}

input_kind inspect_input(native_file input, const file_identity &output,
                         const file_identity &standard_output, std::int64_t &size) {
    // Read to the end instead: the size would cost a call of its own.
    size = -1;
    if (!output.known && !standard_output.known)
        return input_readable;
    std::uint64_t index = 0;
    const bool indexed = quick_file_index(input, index);
    const bool may_be_output = may_be(output, indexed, index);
    const bool may_be_standard_output = may_be(standard_output, indexed, index);
    if (!may_be_output && !may_be_standard_output)
        return input_readable;
    const file_identity identity = identity_of(input);
    if (may_be_output && same_file(identity, output))
        return input_is_output;
    if (may_be_standard_output && same_file(identity, standard_output))
        return input_is_standard_output;
    return input_readable;
}

bool out_of_descriptors() {
    return GetLastError() == ERROR_TOO_MANY_OPEN_FILES;
}

bool may_name_a_descriptor(const std::string &) {
    // No name leads to a handle of the process's own.
    return false;
}

namespace {
// A name in the device namespace (\\.\, or \\?\ but for a drive or a
// share), or one of the reserved device names (CON, NUL, COM1, ...) with or
// without an extension, names no file on disk.
bool names_a_device(const std::wstring &wide) {
    if (starts_with(wide, L"\\\\.\\"))
        return true;
    if (starts_with(wide, L"\\\\?\\")) {
        const std::wstring rest = wide.substr(4);
        const bool drive = rest.size() >= 3 && rest[1] == L':' && rest[2] == L'\\';
        if (!drive && !starts_with(rest, L"UNC\\"))
            return true;
    }
    std::size_t base = wide.find_last_of(L"\\/:");
    std::wstring last = wide.substr(base == std::wstring::npos ? 0 : base + 1);
    last = last.substr(0, last.find(L'.'));
    while (!last.empty() && last.back() == L' ')
        last.pop_back();
    for (auto &c : last)
        c = static_cast<wchar_t>(towupper(c));
    static const wchar_t *const devices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t *device : devices)
        if (last == device)
            return true;
    return last.size() == 4 && (starts_with(last, L"COM") || starts_with(last, L"LPT")) &&
           last[3] >= L'0' && last[3] <= L'9';
}
} // namespace

namespace {
// Windows answers a warm read in tens of microseconds, and Wine, whose
// server takes every call in turn, in a few milliseconds; only a slower
// answer is taken for the disk's.
constexpr auto cold_after = std::chrono::milliseconds(5);

bool took_long(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start > cold_after;
}
} // namespace

std::FILE *reopen_stream(std::FILE *file) {
    // A handle of its own on the same file, with a position of its own: a
    // positional ReadFile on the copy's handle would move the copy's.
    HANDLE again = ReOpenFile(stream_handle(file), GENERIC_READ, share_all | FILE_SHARE_DELETE,
                              FILE_FLAG_SEQUENTIAL_SCAN);
    if (again == INVALID_HANDLE_VALUE)
        return nullptr;
    const int descriptor =
        _open_osfhandle(reinterpret_cast<intptr_t>(again), _O_RDONLY | _O_BINARY);
    if (descriptor == -1) {
        CloseHandle(again);
        return nullptr;
    }
    std::FILE *stream = _fdopen(descriptor, "rb");
    if (stream == nullptr)
        _close(descriptor);
    return stream;
}

native_file open_ahead(const std::string &name, const file_identity &output,
                       const file_identity &standard_output, std::uint64_t &size) {
    size = 0;
    if (name.find('\0') != std::string::npos)
        return no_file;
    std::wstring wide;
    if (!beyond_ascii(name) || !wide_from_utf8(name, wide))
        wide_from_code_page(name, wide);
    wide = long_path_form(wide);
    // A device or a pipe is never opened ahead: its open is already a use
    // of it. A directory does not open this way.
    if (wide.empty() || names_a_device(wide))
        return no_file;
    HANDLE handle = open_for_reading(wide, FILE_FLAG_SEQUENTIAL_SCAN);
    if (handle == INVALID_HANDLE_VALUE)
        return no_file;
    // What was opened is looked at, not the name again: a file on disk with
    // bytes, and not a byte of the MUS file or standard output's, by the
    // index alone, which errs on the side of reading nothing.
    LARGE_INTEGER bytes;
    std::uint64_t index = 0;
    const bool indexed = quick_file_index(handle, index);
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &bytes) ||
        bytes.QuadPart <= 0 || may_be(output, indexed, index) ||
        may_be(standard_output, indexed, index)) {
        CloseHandle(handle);
        return no_file;
    }
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return handle;
}

prefetch_outcome fetch_ahead(native_file file, std::uint64_t count) {
    // The start of a file is read into the cache: all of a small one.
    constexpr DWORD ahead_bytes = 1 << 16;
    thread_local char buffer[ahead_bytes];
    const DWORD ask = count < ahead_bytes ? static_cast<DWORD>(count) : ahead_bytes;
    const auto start = std::chrono::steady_clock::now();
    DWORD got = 0;
    ReadFile(file, buffer, ask, &got, nullptr);
    return took_long(start) ? prefetch_cold : prefetch_warm;
}

std::int64_t read_file_telling_cold(native_file file, char *buffer, std::size_t count,
                                    std::int64_t known_size, bool &cold) {
    // Sizes are not asked for here, so a slow first read is taken for the
    // disk's only when the file is on one: the call is made only then.
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t got = read_file(file, buffer, count);
    cold = known_size != 0 && got > 0 && took_long(start) && GetFileType(file) == FILE_TYPE_DISK;
    return got;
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

bool same_file(const file_identity &a, const file_identity &b) {
    if (!a.known || !b.known)
        return false;
    if (a.full && b.full) {
        if (a.wide_id && b.wide_id)
            return a.volume == b.volume && a.id_low == b.id_low && a.id_high == b.id_high;
        // The older call gives the low 32 bits of the volume's serial number.
        return static_cast<std::uint32_t>(a.volume) == static_cast<std::uint32_t>(b.volume) &&
               a.id_low == b.id_low;
    }
    // What can be read is compared, never taken for a difference.
    return !a.has_index || !b.has_index || a.index == b.index;
}
