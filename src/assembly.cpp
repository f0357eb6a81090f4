#include "assembly.hpp"

#include "platform.hpp"

#include <charconv>
#include <cstdint>

namespace {
// Inputs are read in large blocks, so that system calls do not follow the
// 4096-byte chunks; a block holds a whole number of chunks, so every short
// read falls in the last chunk of a block.
constexpr std::size_t block_size = 256 * chunk_size;
static_assert(block_size % chunk_size == 0);

char block[block_size];

void print(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string progress_line(std::size_t count, const std::string &name) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
    std::string line = "really read ";
    line.append(digits, end);
    line += "bytes from file ";
    line += name;
    line += '\n';
    return line;
}
} // namespace

copy_status append_input(std::FILE *asf, std::FILE *mus, const std::string &name) {
    const std::string full_chunk_line = progress_line(chunk_size, name);
    for (;;) {
        // fread returns less than asked only at the end or on an error.
        const std::size_t got = std::fread(block, 1, block_size, asf);
        for (std::size_t i = 0; i < got / chunk_size; ++i)
            print(full_chunk_line);
        const bool last_read = got < block_size;
        if (last_read)
            print(progress_line(got % chunk_size, name));
        if (got > 0 && std::fwrite(block, 1, got, mus) != got)
            return copy_write_failed;
        if (last_read)
            return std::ferror(asf) ? copy_read_failed : copy_done;
    }
}

bool align_output(std::FILE *mus) {
    if (std::ferror(mus))
        return false;
    const std::int64_t position = stream_position(mus);
    if (position < 0)
        return false;
    const std::int64_t aligned = (position + 3) & ~std::int64_t{3};
    // Seeking flushes the stream's buffer, so skip the seek when there is no gap.
    return aligned == position || set_stream_position(mus, aligned);
}
