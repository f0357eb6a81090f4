// The few file operations that the standard streams do not offer the same
// way on Linux and Windows: file identity, directories and 64-bit offsets.
#pragma once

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
