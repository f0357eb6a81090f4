// Builds the MUS file: each input's bytes, unchanged, at the output's current
// position, and each entry started on a multiple of 4.
#pragma once

#include "platform.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// Bytes per progress line: each line reports one read of up to this many.
inline constexpr std::size_t chunk_size = 4096;

// The MUS file as it is being written. The position is kept here, not asked
// of the system, and the gap before an entry is written as zero bytes just
// before the entry's first byte, so the file is written straight through:
// it may be a pipe or a device, and no gap ever follows the last entry.
struct mus_output {
    native_file file = no_file;
    char *buffer = nullptr; // gathers small entries into large writes
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::uint64_t written = 0;  // bytes passed on, to the buffer or the file
    std::uint64_t position = 0; // where the next entry starts
    std::uint64_t writes = 0;   // writes made to the file, which others may see
    bool failed = false;        // once set, nothing more is written
};

enum copy_status { copy_done, copy_read_failed, copy_write_failed };

// Copies the whole input to the output at its position and prints a progress
// line for every chunk read. known_size is the input's size when it is a
// regular file (-1 otherwise): a short read that reaches it is the end, with
// no further read. Stops at the first failed write. Where cold is given, it
// tells whether the input's first read had to wait for the disk.
copy_status append_input(native_file asf, std::int64_t known_size, mus_output &mus,
                         const std::string &name, bool *cold = nullptr);

// Appends an input already read, as append_input appends one whose reads
// gave these bytes, and then its end or, with read_failed, a read that
// failed: the same progress lines, the same bytes, the same outcome.
copy_status append_bytes(const char *bytes, std::size_t size, mus_output &mus,
                         const std::string &name, bool read_failed = false);

// Moves the output position up to the next multiple of 4. Nothing is written
// until another entry follows.
void align_output(mus_output &mus);

// Writes out what the buffer holds; false when the output has failed.
bool flush_output(mus_output &mus);
