// The file and process operations that the standard library does not offer
// the same way on Linux and Windows, one file per system: the standard
// streams, files by the platform's own handles, file identity and copying
// inside the kernel for the copy; and, for the helpers that look ahead,
// the processors the process may use, threads with small stacks, tables of
// descriptors of their own, and opens that never leave a local mount.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include "windows_rules.hpp"

using native_file = void *; // a HANDLE
#else
using native_file = int; // a descriptor
#endif

// The handle of no file, as the open functions return it on failure.
extern const native_file no_file;

// The longest name, in bytes, that the platform could open; a longer one is
// never held whole.
extern const std::size_t max_name_length;

// Makes the process safe to run however it was started: a standard stream
// that is closed gets a placeholder, so that no file opened later takes its
// place, and the placeholder is one that reads and writes fail on and that
// every open refuses by any name (/dev/stdin included); a reader that goes
// away, or a file-size limit, makes writes fail instead of killing the
// process. False when that cannot be done.
bool prepare_standard_streams();

// Buffers standard output in the given buffer, except at a terminal or
// console, where every line shows as soon as it is printed.
void buffer_standard_output(char *buffer, std::size_t size);

// The bytes printed to standard output that its buffer still holds. Where
// the count has not grown between two looks with text printed in between,
// some of it was written out.
std::size_t standard_output_pending();

#ifdef _WIN32
// The command line's arguments: the invocation name in the ANSI code page,
// as the runtime would give it, and the names in WTF-8, which carries every
// UTF-16 name exactly, an unpaired surrogate included.
std::vector<std::string> arguments_from_wide(int argc, wchar_t **argv);
#endif

// Opens the list named on the command line for reading; no_file when it
// cannot be opened. Its bytes are read with read_file, as they stand.
native_file open_list_file(const char *name);

enum file_kind { file_regular, file_directory, file_other };

// What the open file is: a regular file, a directory (Linux opens one for
// reading), or anything else (a pipe, FIFO or device); one look decides both.
file_kind kind_of_file(native_file file);

// What makes a file itself, for the same-file safeguards. Regular files,
// FIFOs, pipes and sockets have one (on Windows, files on disk); devices
// and directories have none, since anything may share them.
#ifdef _WIN32
using file_identity = windows_identity;
#else
struct file_identity {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Of a regular file, what tells its bytes apart over time, as far as
    // the system tells: its size, and when its bytes and its inode last
    // changed (in nanoseconds). Not part of what makes it itself.
    std::int64_t size = -1;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
};
#endif

// The identity of what the name refers to, looked at without reading it: a
// file that cannot be opened for reading (no permission, or on Windows held
// without read sharing) has one too.
file_identity identify_name(const char *name);

// The identity of an open file, and of standard output's.
file_identity identify_file(native_file file);
file_identity identify_standard_output();

// True when both are the same object, such as one file by two names.
bool same_file(const file_identity &a, const file_identity &b);

// True when a write to standard output would replace bytes that its file
// already holds (it is positioned before the end, and not appending).
bool standard_output_overwrites();

// Opens the named file for writing, creating it where there is none, but
// without emptying it, so that the open files can be compared before a byte
// is lost; no_file on failure. created tells that the open made the file,
// where the platform tells that with no extra call (Windows; elsewhere it
// is false). Names from the command line are WTF-8 on Windows, and bytes
// elsewhere.
native_file open_output(const char *name, bool &created);

// Empties the opened output where a create would have (a file on disk; a
// pipe or device is left as it is); false when that fails.
bool empty_output(native_file file);

// Opens the named input for reading; no_file when it cannot be opened. A
// name with a NUL byte names no file: the part before it is never opened.
// On Windows a name that is UTF-8 (with a byte beyond ASCII) is opened by
// its Unicode name, and by its bytes in the ANSI code page when no file has
// that name, so lists in either keep working; both at any length.
native_file open_input(const std::string &name);

enum input_kind { input_readable, input_unopenable, input_is_output, input_is_standard_output };

// What an opened input is: the MUS file or standard output's file (the same
// object, by any name or link), a directory or a file that cannot be looked
// at (refused: it might be either), or else a file to read. For a regular
// file whose size the platform reports with no extra call, size is set to
// it, else to -1.
input_kind inspect_input(native_file input, const file_identity &output,
                         const file_identity &standard_output, std::int64_t &size);

// Reads as read_file does, and tells whether the read had to wait for the
// disk, where the platform can tell that with no extra call for a warm file
// (else false). known_size is as inspect_input gave it.
std::int64_t read_file_telling_cold(native_file file, char *buffer, std::size_t count,
                                    std::int64_t known_size, bool &cold);

// Reads up to count bytes; the number read, 0 at the end, -1 on an error.
// A pipe ends when its writer has gone, or on Windows when its server
// disconnected it (after a flush, the documented end of its data).
std::int64_t read_file(native_file file, char *buffer, std::size_t count);

// Writes all count bytes; false on an error.
bool write_file(native_file file, const char *bytes, std::size_t count);

// Closes the file; false when that reports an error.
bool close_file(native_file file);

// Copies up to count bytes from in's position to out's inside the kernel,
// sparing two copies of every byte, and moves both positions past them.
// Returns the bytes copied; 0 at the end of in; -1 when nothing was copied
// and plain reads and writes should carry on instead (they report any real
// error).
std::int64_t copy_in_kernel(native_file in, native_file out, std::size_t count);

// What the helpers that look ahead use, beside the copy.

// How many processors the process may really use: those its affinity mask
// allows, and no more than its CPU quota lets it keep busy (cgroup v2
// cpu.max, v1 cpu.cfs_quota_us per cpu.cfs_period_us), rounded up; at least 1.
unsigned usable_processors();

#ifndef _WIN32
// The processors that a CPU quota allows the process whose groups file
// (as /proc/self/cgroup) is given, with the groups mounted at root (as
// /sys/fs/cgroup): the least on the way from its group to the top, rounded
// up; 0 where there is none.
unsigned quota_processors(const char *groups_file, const std::string &root);
#endif

// True when system calls made side by side run side by side (Wine's server
// takes them in turn): only then can helpers that read files make a warm
// run faster.
bool calls_run_side_by_side();

// Readies, once, in the copy's thread before any helper starts, what keeps
// helpers apart from the run: tables of descriptors of their own, opens
// that follow no descriptor link and never leave a local mount, and which
// mounts answer locally. False where the system refuses any of it (an
// older kernel, a sandbox): then no helper starts.
bool prepare_helpers();

// What a helper thread runs: work(argument). It stays where the caller
// keeps it for as long as the helper runs, so that a helper allocates
// nothing of its own.
struct helper_work {
    void (*work)(void *) = nullptr;
    void *argument = nullptr;
};

// Starts a helper thread with a small stack, never waited for; false when
// it cannot start.
bool start_helper(helper_work &work);

// A helper's first step: a table of descriptors of its own that holds none
// of the process's, the standard streams included, so that a helper still
// inside a call when the run ends keeps none of the run's files open; keep,
// where given, stays (the notices, which are no file of the run's). False
// when it cannot have one: it then takes no part.
bool keep_descriptors_apart(native_file keep = no_file);

// Opens the named input to be read or fetched ahead, only when what the
// name leads to is a regular file with bytes, at most largest, that is
// neither the MUS file nor standard output's, on a mount that answers
// locally: the name is resolved once, never leaving the mount it starts on
// nor through a descriptor link, and the object is looked at before
// anything opens it for reading, so a FIFO, device or socket is never
// opened. size is set to its size, and where identity is given, it is set
// to that of the file found. With one_way_only, neither a name through a
// symbolic link nor a file of more than one name is opened: the watches on
// the name's way would not see every change of it. no_file otherwise.
native_file open_ahead(const std::string &name, const file_identity &output,
                       const file_identity &standard_output, std::uint64_t &size,
                       file_identity *identity = nullptr, std::uint64_t largest = UINT64_MAX,
                       bool one_way_only = false);

// What tells the copy that a name a warm helper read may lead elsewhere
// now, or to other bytes: the system's notices of changes to the names in
// the folders that helpers watch, and of changes to the mounts.
struct change_notices {
    native_file changes = no_file;
    native_file mounts = no_file;
};

// Opens both, in the copy's thread before any helper starts; false where
// the system gives neither (then no warm helper starts).
bool open_change_notices(change_notices &notices);
void close_change_notices(change_notices &notices);

// A helper's, before it opens name: watches every folder on its way, the
// first included (the working folder's, or the root), for changes to the
// names in it and to itself. folders is the length of the name's folders
// (up to its last slash). False where one cannot be watched, or is a
// symbolic link.
bool watch_the_way_to(const change_notices &notices, const char *name, std::size_t folders);

enum notices_read {
    notices_named, // every change there was came by its name
    notices_lost,  // something changed that no name tells: anything may have
    notices_failed // the mounts changed, or the notices cannot be read
};

// Called for each name in a watched folder that changed; folder tells that
// the name is (or was) a folder's.
using notice_seen = void (*)(void *context, const char *name, std::size_t length, bool folder);

// The copy's: reads what came since its last call, without waiting.
notices_read read_notices(const change_notices &notices, notice_seen seen, void *context);

// A helper's read and close of a file from open_ahead, as read_file and
// close_file do.
std::int64_t read_ahead(native_file file, char *buffer, std::size_t count);
void close_ahead(native_file file);

enum prefetch_outcome { prefetch_skipped, prefetch_warm, prefetch_cold };

// Asks for the first count bytes of a file from open_ahead to come into the
// system's cache; tells whether they had to come from the disk.
prefetch_outcome fetch_ahead(native_file file, std::uint64_t count);
