// Builds the MUS file: each input's bytes, unchanged, at the output's current
// position, and each entry started on a multiple of 4.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Bytes per progress line: each line reports one read of up to this many.
inline constexpr std::size_t chunk_size = 4096;

enum copy_status { copy_done, copy_read_failed, copy_write_failed };

// Copies the whole input to the output at its current position and prints a
// progress line for every chunk read. Stops at the first failed write.
copy_status append_input(std::FILE *asf, std::FILE *mus, const std::string &name);

// Moves the output position up to the next multiple of 4. Nothing is
// written, so no gap follows the last entry. False when the position cannot
// be told or set, or the output has already failed.
bool align_output(std::FILE *mus);
