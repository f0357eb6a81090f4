// The platform layer on Windows: handles, names in UTF-16 at any length, and
// files known by their volume and file ID.
#include "platform.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <io.h>
#include <new>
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

std::u16string utf16(const std::wstring &wide) {
    return std::u16string(wide.begin(), wide.end());
}

std::wstring native_wide(const std::u16string &units) {
    return std::wstring(units.begin(), units.end());
}

std::string wtf8_from_wide(const wchar_t *wide) {
    return wtf8_from_utf16(utf16(wide));
}

bool wide_from_wtf8(const std::string &name, std::wstring &wide) {
    std::u16string units;
    if (!utf16_from_wtf8(name, units))
        return false;
    wide = native_wide(units);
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

// The full path as the system resolves the name (devices into \\.\ and
// drive-relative names against that drive's directory), empty where it
// cannot; a \\?\ name is taken as it stands.
std::u16string full_path(const std::wstring &wide) {
    if (starts_with(wide, L"\\\\?\\") || starts_with(wide, L"\\??\\"))
        return utf16(wide);
    wchar_t buffer[MAX_PATH * 2];
    DWORD length = GetFullPathNameW(wide.c_str(), MAX_PATH * 2, buffer, nullptr);
    if (length == 0)
        return std::u16string();
    if (length < MAX_PATH * 2)
        return std::u16string(buffer, buffer + length);
    std::wstring full(length, L'\0');
    const DWORD needed = length;
    length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed)
        return std::u16string();
    full.resize(length);
    return utf16(full);
}

// The name as CreateFileW opens it at any length.
std::wstring openable(const std::wstring &wide, const std::u16string &full) {
    return native_wide(long_path_form(utf16(wide), full));
}

// A name from the command line as UTF-16: exactly the units the process was
// given.
std::wstring argument_name(const char *name) {
    std::wstring wide;
    if (!wide_from_wtf8(name, wide))
        wide_from_code_page(name, wide);
    return wide;
}

// Opens the name, resolved to full, in the form that opens at any length.
HANDLE create_file(const std::wstring &wide, const std::u16string &full, DWORD access, DWORD share,
                   DWORD disposition, DWORD flags) {
    return CreateFileW(openable(wide, full).c_str(), access, share, nullptr, disposition, flags,
                       nullptr);
}

HANDLE open_named(const char *name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    const std::wstring wide = argument_name(name);
    return create_file(wide, full_path(wide), access, share, disposition, flags);
}

HANDLE open_resolved(const std::wstring &wide, const std::u16string &full, DWORD flags) {
    return create_file(wide, full, GENERIC_READ, share_all, OPEN_EXISTING, flags);
}

// The working directory's length with its terminator; it does not change
// during a run.
std::size_t working_directory_length() {
    static const std::size_t length = GetCurrentDirectoryW(0, nullptr);
    return length;
}

// An input at its turn: resolved only where it may be long, since each
// input's calls count (Wine's above all).
HANDLE open_for_reading(const std::wstring &wide) {
    if (resolved_length_bound(utf16(wide), working_directory_length()) < short_path)
        return CreateFileW(wide.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return open_resolved(wide, full_path(wide), FILE_ATTRIBUTE_NORMAL);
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
// stands in.
file_identity identity_of(HANDLE handle) {
    windows_file_answers answers;
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK)
        return file_identity{};
    answers.on_disk = true;
    BY_HANDLE_FILE_INFORMATION info;
    answers.described = GetFileInformationByHandle(handle, &info) != 0;
    if (answers.described) {
        answers.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (answers.directory)
            return file_identity{};
        answers.volume_serial = info.dwVolumeSerialNumber;
        answers.file_index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        FILE_ID_INFO id;
        answers.has_id_info = GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) != 0;
        if (answers.has_id_info) {
            answers.id_volume_serial = id.VolumeSerialNumber;
            std::memcpy(&answers.file_id_low, id.FileId.Identifier, 8);
            std::memcpy(&answers.file_id_high, id.FileId.Identifier + 8, 8);
        }
    }
    answers.has_internal_index = quick_file_index(handle, answers.internal_index);
    return identity_from_answers(answers);
}
} // namespace

std::vector<std::string> arguments_from_wide(int argc, wchar_t **argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(i == 0 ? narrow_from_wide(argv[i], CP_ACP) : wtf8_from_wide(argv[i]));
    return args;
}

native_file open_list_file(const char *name) {
    // A directory does not open without BACKUP_SEMANTICS.
    return open_named(name, GENERIC_READ, share_all, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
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

std::size_t standard_output_pending() {
    // Asked only where warm helpers run, which they never do here.
    return 0;
}

file_kind kind_of_file(native_file file) {
    // A file on disk is regular; a pipe or device not. A directory does not
    // open as a list here.
    return GetFileType(file) == FILE_TYPE_DISK ? file_regular : file_other;
}

file_identity identify_name(const char *name) {
    // A device or a pipe is not opened to be looked at: the open would be a
    // use of it (a pipe's one instance taken), and it has no identity. Else
    // no access rights are asked for: this only looks at the file, so no
    // share mode of another program's stands in the way. A directory does
    // not open this way, and needs no identity.
    const std::wstring wide = argument_name(name);
    const std::u16string full = full_path(wide);
    if (names_a_device(full))
        return file_identity{};
    HANDLE handle = create_file(wide, full, 0, share_all | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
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

native_file open_output(const char *name, bool &created) {
    HANDLE handle = open_named(name, GENERIC_WRITE, share_all, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    created = handle != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS;
    return handle;
}

bool empty_output(native_file file) {
    // Opened at its start: the end is set there. A pipe or device has none.
    return GetFileType(file) != FILE_TYPE_DISK || SetEndOfFile(file) != 0;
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
    const bool may_be_output = may_be_written(output, indexed, index);
    const bool may_be_standard_output = may_be_written(standard_output, indexed, index);
    if (!may_be_output && !may_be_standard_output)
        return input_readable;
    const file_identity identity = identity_of(input);
    if (may_be_output && same_file(identity, output))
        return input_is_output;
    if (may_be_standard_output && same_file(identity, standard_output))
        return input_is_standard_output;
    return input_readable;
}

namespace {
// Windows answers a warm read in tens of microseconds, and Wine, whose
// server takes every call in turn, in a few milliseconds; only a slower
// answer is taken for the disk's.
constexpr auto cold_after = std::chrono::milliseconds(5);

bool took_long(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start > cold_after;
}
} // namespace

namespace {
// A drive's type, asked once by the first helper that meets it: 0 not yet
// asked, 1 answers locally, 2 does not (a network drive, or none).
LONG drive_answers[26] = {};

// True when the drive of the full path is a disk of this machine's: a
// helper never opens a name on a share or a network drive, whose server
// may stop answering and hold it in its call after the run is done.
bool on_a_local_drive(const std::u16string &full) {
    const char16_t letter = drive_letter_of(full);
    if (letter == 0)
        return false;
    LONG &known = drive_answers[letter - u'A'];
    LONG answer = InterlockedCompareExchange(&known, 0, 0);
    if (answer == 0) {
        const wchar_t root[] = {static_cast<wchar_t>(letter), L':', L'\\', L'\0'};
        const UINT type = GetDriveTypeW(root);
        answer = type == DRIVE_FIXED || type == DRIVE_RAMDISK ? 1 : 2;
        InterlockedExchange(&known, answer);
    }
    return answer == 1;
}

DWORD WINAPI run_helper(void *work) {
    const helper_work &what = *static_cast<helper_work *>(work);
    what.work(what.argument);
    return 0;
}
} // namespace

unsigned usable_processors() {
    DWORD_PTR process = 0, system = 0;
    unsigned count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1)
            ++count;
    return count > 0 ? count : 1;
}

bool calls_run_side_by_side() {
    // Wine's server takes every call in turn, so calls made side by side
    // only wait for each other there, and Windows itself is not measured
    // here: helpers that read files are not started.
    return false;
}

namespace {
// Wine's GetFileType reads the first bytes of a file on disk, to tell its
// own device placeholders; set by the copy before any helper starts.
bool type_reads_the_file = false;
} // namespace

bool prepare_helpers() {
    // Handles have no table to take apart, and names are checked one by one.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    type_reads_the_file = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    return true;
}

bool start_helper(helper_work &work) {
    // A small stack, reserved rather than committed.
    HANDLE thread = CreateThread(nullptr, 256 << 10, run_helper, &work,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr)
        return false;
    CloseHandle(thread);
    return true;
}

bool keep_descriptors_apart(native_file) {
    return true;
}

// No helper reads whole files here: the copy always reads them itself, so
// there is nothing to watch.
bool open_change_notices(change_notices &) {
    return false;
}

void close_change_notices(change_notices &notices) {
    notices = {};
}

bool watch_the_way_to(const change_notices &, const char *, std::size_t) {
    return false;
}

notices_read read_notices(const change_notices &, notice_seen, void *) {
    return notices_failed;
}

std::int64_t read_ahead(native_file file, char *buffer, std::size_t count) {
    return read_file(file, buffer, count);
}

void close_ahead(native_file file) {
    close_file(file);
}

native_file open_ahead(const std::string &name, const file_identity &output,
                       const file_identity &standard_output, std::uint64_t &size,
                       file_identity *opened, std::uint64_t largest, bool) {
    size = 0;
    if (name.find('\0') != std::string::npos)
        return no_file;
    std::wstring wide;
    if (!beyond_ascii(name) || !wide_from_utf8(name, wide))
        wide_from_code_page(name, wide);
    // A device or a pipe is never opened ahead: its open is already a use
    // of it. Nor is a name kept for a device, even one this system resolves
    // to a file. A directory does not open this way.
    const std::u16string full = full_path(wide);
    if (wide.empty() || !names_a_disk_path(full) || names_a_device(full) ||
        has_a_device_base_name(full) || !on_a_local_drive(full))
        return no_file;
    HANDLE handle = open_resolved(wide, full, FILE_FLAG_SEQUENTIAL_SCAN);
    if (handle == INVALID_HANDLE_VALUE)
        return no_file;
    // What was opened is looked at, not the name again: a file on disk with
    // bytes, and not a byte of the MUS file or standard output's, by the
    // index alone, which errs on the side of reading nothing. Under Wine the
    // size tells a file on disk (a FIFO or a device has none there): its
    // GetFileType would read a cold file's first page alone, and the disk
    // would get a second request for the rest of the file.
    LARGE_INTEGER bytes;
    std::uint64_t index = 0;
    const bool indexed = quick_file_index(handle, index);
    if (!GetFileSizeEx(handle, &bytes) || bytes.QuadPart <= 0 ||
        static_cast<std::uint64_t>(bytes.QuadPart) > largest ||
        (!type_reads_the_file && GetFileType(handle) != FILE_TYPE_DISK) ||
        may_be_written(output, indexed, index) || may_be_written(standard_output, indexed, index)) {
        CloseHandle(handle);
        return no_file;
    }
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    if (opened != nullptr)
        *opened = identity_of(handle);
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
    if (!ReadFile(file, buffer, ask, &got, nullptr)) {
        // A pipe ends when its writer has gone, or when its server has
        // disconnected it: after a flush, as documented, every byte was read.
        const DWORD error = GetLastError();
        return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
    }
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
    return same_windows_file(a, b);
}
