// The few file operations that the standard streams do not offer the same
// way on Linux and Windows: file identity, directories, 64-bit offsets and
// copying inside the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// True when the open stream is a directory (Linux lets fopen open one).
bool is_directory(std::FILE *file);

enum input_kind { input_readable, input_directory, input_is_output };

// What an opened input is: a directory, or the output itself (by any name or
// link), or else a file to read.
input_kind inspect_input(std::FILE *input, std::FILE *output);

// True when name refers to an existing file that is the open stream's file.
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
