#include "assembly.hpp"

#include "platform.hpp"

#include <charconv>
#include <cstdint>

namespace {
// Inputs are read in large blocks, so that system calls do not follow the
// 4096-byte chunks. The progress lines count chunks of the input, whatever
// the blocks: every read but the last delivers all it asks for.
constexpr std::size_t block_size = 256 * chunk_size;
static_assert(block_size % chunk_size == 0);

char block[block_size];

void print(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Prints a line for every chunk that the bytes from offset before to offset
// after, in the input, complete.
void print_full_chunks(std::uint64_t before, std::uint64_t after, const std::string &line) {
    for (std::uint64_t chunk = before / chunk_size; chunk < after / chunk_size; ++chunk)
        print(line);
}

// Copies blocks in the kernel until it stops or the input ends, printing the
// progress lines of every chunk completed. False when the streams lost track
// of their positions.
bool copy_in_kernel_while_it_can(std::FILE *asf, std::FILE *mus, std::uint64_t &copied,
                                 const std::string &full_chunk_line) {
    for (;;) {
        const std::int64_t got = copy_in_kernel(asf, mus, block_size);
        if (got == -2)
            return false;
        if (got <= 0)
            return true;
        print_full_chunks(copied, copied + static_cast<std::uint64_t>(got), full_chunk_line);
        copied += static_cast<std::uint64_t>(got);
    }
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
    std::uint64_t copied = 0;
    bool kernel_may_copy = true;
    for (;;) {
        // fread returns less than asked only at the end or on an error.
        const std::size_t got = std::fread(block, 1, block_size, asf);
        print_full_chunks(copied, copied + got, full_chunk_line);
        copied += got;
        const bool last_read = got < block_size;
        if (last_read)
            print(progress_line(static_cast<std::size_t>(copied % chunk_size), name));
        if (got > 0 && std::fwrite(block, 1, got, mus) != got)
            return copy_write_failed;
        if (last_read)
            return std::ferror(asf) ? copy_read_failed : copy_done;
        // A whole block came, so the input is large: the kernel copies the
        // rest where it can, and the streams carry on where it stops.
        if (kernel_may_copy) {
            kernel_may_copy = false;
            if (!copy_in_kernel_while_it_can(asf, mus, copied, full_chunk_line))
                return copy_write_failed;
        }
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
