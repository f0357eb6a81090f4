// The few file and process operations that the standard library does not
// offer the same way on Linux and Windows: the standard streams, files by
// the platform's own handles, file identity, 64-bit offsets and copying
// inside the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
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
// place, and a reader that goes away makes writes fail instead of killing the
// process. False when that cannot be done.
bool prepare_standard_streams();

// Buffers standard output in the given buffer, except at a terminal or
// console, where every line shows as soon as it is printed.
void buffer_standard_output(char *buffer, std::size_t size);

#ifdef _WIN32
// The command line's arguments: the invocation name in the ANSI code page,
// as the runtime would give it, and the names in UTF-8.
std::vector<std::string> arguments_from_wide(int argc, wchar_t **argv);
#endif

// Opens a file named on the command line for reading in binary mode.
std::FILE *open_stream(const char *name);

// True when the open stream is a directory (Linux lets fopen open one).
bool is_directory(std::FILE *file);

// True when name refers to an existing regular file that is the open
// stream's file. Devices are never the same file: anything may share them.
bool names_same_file(const char *name, std::FILE *file);

// Creates the named file for writing, or empties it; no_file on failure.
// Names from the command line are UTF-8 on Windows, and bytes elsewhere.
native_file create_output(const char *name);

// What makes the output's file itself, learned once per run so that no
// input has to ask for it again. Only a regular file has one.
struct output_identity {
    bool regular = false;
#ifdef _WIN32
    unsigned long volume = 0;
    std::uint64_t index = 0;
#else
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
#endif
};

output_identity identify_output(native_file output);

// Opens the named input for reading; no_file when it cannot be opened. A
// name with a NUL byte names no file: the part before it is never opened.
// On Windows a name that is UTF-8 (with a byte beyond ASCII) is opened by
// its Unicode name, and by its bytes in the ANSI code page when no file has
// that name, so lists in either keep working.
native_file open_input(const std::string &name);

enum input_kind { input_readable, input_directory, input_is_output };

// What an opened input is: a directory, or the output itself (the same
// regular file, by any name or link), or else a file to read. For a regular
// file whose size the platform reports with no extra call, size is set to
// it, else to -1.
input_kind inspect_input(native_file input, const output_identity &output, std::int64_t &size);

// Reads up to count bytes; the number read, 0 at the end, -1 on an error.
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

// Sets the file's position for the next write; false when that fails.
bool set_file_position(native_file file, std::int64_t position);

// Sets the stream's absolute position; false when that fails.
bool set_stream_position(std::FILE *file, std::int64_t position);
