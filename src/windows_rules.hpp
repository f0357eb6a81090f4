// What the Windows layer decides about names and files, with no Win32 call
// inside, so that it is built and tested on every platform; the Windows
// layer only asks the system and hands the answers in. Names are UTF-16, as
// Windows holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A UTF-16 name as WTF-8: UTF-8, except that an unpaired surrogate, which
// NTFS allows in a name, keeps three bytes of its own instead of becoming
// U+FFFD, so that the name comes back exactly.
std::string wtf8_from_utf16(std::u16string_view wide);

// Back from WTF-8 to the UTF-16 it came from; false for bytes that are no
// WTF-8 at all.
bool utf16_from_wtf8(std::string_view name, std::u16string &wide);

// Below this many units a name opens as it stands (CreateDirectory's limit,
// the lower of the system's two).
constexpr std::size_t short_path = 248;

// The name as CreateFileW opens it at any length without the system's
// long-path setting, from the name as given and its full path as
// GetFullPathNameW resolves it (empty where it could not): a full path of
// short_path units or more takes the \\?\ prefix (\\?\UNC\ for a network
// name). A \\.\ name is held to the same length, so a long one on a drive
// takes the \\?\ form of its full path (\\.\C:\... as \\?\C:\...); one of a
// device, a pipe or a share stands, as does a name given as \\?\ or \??\,
// and a short one.
std::u16string long_path_form(std::u16string_view name, std::u16string_view full);

// The most units a name can take once resolved, where that is known without
// asking the system, so that a name that is short whatever it resolves to
// opens as it stands: a relative or rooted name against the working
// directory (whose length, with its terminator, is given), an absolute or
// network name as it is. A drive-relative name (Z:name), taken
// against that drive's own directory, has no bound here (npos).
std::size_t resolved_length_bound(std::u16string_view name, std::size_t working_directory);

// True when a resolved full path leads to a device or a pipe: in the device
// namespace (\\.\, \\?\ or \??\, past any Global\, which leads back to
// it), a pipe, a mailslot, a name kept for a device, or anything under
// GLOBALROOT; or a share named pipe, on this machine or another. Opening
// such a name is already a use of it: a pipe's instance is taken, a
// device's driver called. A drive's path, or a volume's, in those forms is
// a disk's.
bool names_a_device(std::u16string_view full);

// True when a resolved full path is a drive's path (C:\...) or a share's
// (\\server\share\..., but pipe or mailslot), plain or after \\.\, \\?\ or
// \??\ and any Global\: the only names opened before their turn.
bool names_a_disk_path(std::u16string_view full);

// The drive letter, in upper case, of a full path on a drive (C:\..., with
// or without a namespace prefix and any Global\); 0 for any other (a share,
// a device).
char16_t drive_letter_of(std::u16string_view full);

// True when the last part of a path is a name Windows keeps for a device
// (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9, with their
// superscript digits), with or without an extension or trailing spaces.
// Windows resolves most of these into \\.\ itself; which ones differs from
// one version to the next.
bool has_a_device_base_name(std::u16string_view full);

// What makes a file on disk itself: its volume and file ID, the 128-bit ID
// where the system has it, and the file index alone, which is quick to ask
// for. Devices, pipes and directories have none.
struct windows_identity {
    bool known = false;
    bool full = false;    // the volume and file ID were read
    bool wide_id = false; // the file ID is the 128-bit one
    std::uint64_t volume = 0;
    std::uint64_t id_low = 0;
    std::uint64_t id_high = 0;
    bool has_index = false;
    std::uint64_t index = 0;
};

// What the system answered about an open handle, query by query.
struct windows_file_answers {
    bool on_disk = false;   // GetFileType said FILE_TYPE_DISK
    bool described = false; // GetFileInformationByHandle answered
    bool directory = false;
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;
    bool has_id_info = false; // GetFileInformationByHandleEx(FileIdInfo) answered
    std::uint64_t id_volume_serial = 0;
    std::uint64_t file_id_low = 0;
    std::uint64_t file_id_high = 0;
    bool has_internal_index = false; // NtQueryInformationFile answered
    std::uint64_t internal_index = 0;
};

windows_identity identity_from_answers(const windows_file_answers &answers);

// True when both are the same file. What cannot be read is never taken for
// a difference: a file on disk that tells nothing compares as the same.
bool same_windows_file(const windows_identity &a, const windows_identity &b);

// True when an input, known only by its file index where it has one, may be
// the written file: only then is its full identity asked for.
bool may_be_written(const windows_identity &written, bool indexed, std::uint64_t index);
