// A list read from a stdio stream, as the tests give it.
#pragma once

#include "list_reader.hpp"

#include <cstdio>

// The list's bytes from the stream; after its end a later read asks again,
// as a read of a file does.
inline std::int64_t read_stream(void *from, char *buffer, std::size_t count) {
    std::FILE *file = static_cast<std::FILE *>(from);
    const std::size_t got = std::fread(buffer, 1, count, file);
    if (got > 0)
        return static_cast<std::int64_t>(got);
    if (std::ferror(file))
        return -1;
    // A seek to where it is forgets the end the stream saw, in the C library
    // and, on Windows, in the descriptor too.
    std::fseek(file, 0, SEEK_CUR);
    std::clearerr(file);
    return 0;
}

inline void start_list(list_reader &list, std::FILE *file) {
    start_list(list, read_stream, file);
}
