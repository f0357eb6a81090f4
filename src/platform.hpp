// The few file and process operations that the standard library does not
// offer the same way on Linux and Windows: the standard streams, file
// identity, directories, 64-bit offsets and copying inside the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

// True when the open stream is a directory (Linux lets fopen open one).
bool is_directory(std::FILE *file);

enum input_kind { input_readable, input_directory, input_is_output };

// What an opened input is: a directory, or the output itself (the same
// regular file, by any name or link), or else a file to read.
input_kind inspect_input(std::FILE *input, std::FILE *output);

// True when name refers to an existing regular file that is the open
// stream's file. Devices are never the same file: anything may share them.
bool names_same_file(const char *name, std::FILE *file);

// The stream's position in bytes, or -1 when it cannot be told.
std::int64_t stream_position(std::FILE *file);

// Sets the stream's absolute position; false when that fails.
bool set_stream_position(std::FILE *file, std::int64_t position);

// Copies up to count bytes from in's position to out's inside the kernel,
// sparing two copies of every byte, and moves both positions past them.
// Returns the bytes copied; 0 at the end of in; -1 when nothing was copied
// and the streams should carry on instead (they report any real error); -2
// when the streams could not be told where the copy left them.
std::int64_t copy_in_kernel(std::FILE *in, std::FILE *out, std::size_t count);
