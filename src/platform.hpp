// The few file operations that the standard streams do not offer the same
// way on Linux and Windows: file identity, directories and 64-bit offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// True when the open stream is a directory (Linux lets fopen open one).
bool is_directory(std::FILE *file);

// True when both open streams refer to the same file, by any name or link.
bool same_file(std::FILE *a, std::FILE *b);

// True when name refers to an existing file that is the open stream's file.
bool names_same_file(const char *name, std::FILE *file);

// The stream's position in bytes, or -1 when it cannot be told.
std::int64_t stream_position(std::FILE *file);

// Sets the stream's absolute position; false when that fails.
bool set_stream_position(std::FILE *file, std::int64_t position);

// True when the kernel can copy from in to out without the bytes passing
// through this process: both are regular files and in holds at least
// at_least bytes. Only Linux offers that here.
bool can_copy_in_kernel(std::FILE *in, std::FILE *out, std::size_t at_least);

// Copies up to count bytes from in's position to out's inside the kernel and
// moves both positions past them. Returns the bytes copied, 0 at the end of
// in, -1 when nothing was copied and the streams should carry on instead
// (they report any real error), or -2 when the streams' positions could not
// be told where the copy left them.
std::int64_t copy_in_kernel(std::FILE *in, std::FILE *out, std::size_t count);
