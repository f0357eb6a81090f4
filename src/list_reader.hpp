// Reads the list of input names, one name per line, with the same rules on
// every platform, from bytes as the file holds them (no text mode between).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

enum list_status { list_line, list_long_line, list_end, list_error };

enum list_encoding { list_bytes, list_utf16le, list_utf16be };

// Reads up to count bytes of the list into buffer: the number read, 0 at
// its end (for now: a writer may still add to it, and a later read sees
// that), or -1 on an error.
using list_source = std::int64_t (*)(void *from, char *buffer, std::size_t count);

// The list as it is being read. A byte-order mark at its start picks the
// encoding: UTF-8's is skipped and the bytes are read as they stand, UTF-16
// is decoded to UTF-8 on the way. The rules below then apply to those bytes,
// as CR, LF and Ctrl-Z are the same single bytes in UTF-8.
struct list_reader {
    list_source read = nullptr;
    void *from = nullptr;
    // Read in blocks; a name is taken from them byte by byte.
    char block[1 << 16];
    std::size_t block_next = 0;
    std::size_t block_end = 0;
    list_encoding encoding = list_bytes;
    unsigned char pending[4] = {}; // bytes decoded but not yet taken
    int pending_start = 0;
    int pending_end = 0;
    int pushed_back = -1; // one byte given back, taken before any other
    bool failed = false;  // a read error or broken UTF-16: the list ends there
    // The last line read ended where the file did, with no line end: a
    // writer may still be adding to it.
    bool line_open = false;
};

// Starts reading the list from the first byte that read gives.
void start_list(list_reader &list, list_source read, void *from);

// Reads the next line into name, without its line end. A CR directly before
// the LF belongs to the line end; any other CR is part of the name. A byte 26
// (Ctrl-Z) ends the list, as a text-mode reader on Windows would see it.
// At most max_name bytes are kept: a longer line gives list_long_line with
// its first bytes in name, and the rest is left for copy_rest_of_line, so
// memory never follows the length of a line.
list_status read_list_line(list_reader &list, std::string &name, std::size_t max_name);

// Writes the rest of a long line to out, by the same rules and without its
// line end, and consumes the line end. Returns list_line, or list_error when
// the list cannot be read.
list_status copy_rest_of_line(list_reader &list, std::FILE *out);
