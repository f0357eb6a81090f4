#include "assembly.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {
// Inputs are read in large blocks, so that system calls do not follow the
// 4096-byte chunks. The progress lines count chunks of the input, whatever
// the blocks and however short the reads.
constexpr std::size_t block_size = 256 * chunk_size;
static_assert(block_size % chunk_size == 0);

char block[block_size];

void print(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Copies of the progress line for a full chunk, so that a block's lines go
// out in one call: a large input prints 256 of them per MiB.
char repeated_lines[1 << 16];

// Prints a line for every chunk that the bytes from offset before to offset
// after, in the input, complete. ready counts the copies of line already in
// repeated_lines for this input.
void print_full_chunks(std::uint64_t before, std::uint64_t after, const std::string &line,
                       std::size_t &ready) {
    std::uint64_t count = after / chunk_size - before / chunk_size;
    const std::size_t fit = sizeof repeated_lines / line.size();
    if (fit < 2) {
        for (; count > 0; --count)
            print(line);
        return;
    }
    while (count > 0) {
        const std::size_t lines = count < fit ? static_cast<std::size_t>(count) : fit;
        for (; ready < lines; ++ready)
            std::memcpy(repeated_lines + ready * line.size(), line.data(), line.size());
        std::fwrite(repeated_lines, line.size(), lines, stdout);
        count -= lines;
    }
}

// The progress lines of the input at hand, built in strings kept from one
// input to the next, so that an input allocates nothing.
std::string full_chunk_line;
std::string last_line;

const std::string &progress_line(std::string &line, std::uint64_t count, const std::string &name) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
    line = "really read ";
    line.append(digits, end);
    line += "bytes from file ";
    line += name;
    line += '\n';
    return line;
}

void write_through_buffer(mus_output &mus, const char *bytes, std::size_t count) {
    // Large pieces skip the buffer when it is empty: no copy is needed.
    if (mus.used == 0 && count >= mus.capacity) {
        ++mus.writes;
        mus.failed = !write_file(mus.file, bytes, count);
        return;
    }
    while (count > 0 && !mus.failed) {
        const std::size_t take = count < mus.capacity - mus.used ? count : mus.capacity - mus.used;
        std::memcpy(mus.buffer + mus.used, bytes, take);
        mus.used += take;
        bytes += take;
        count -= take;
        if (mus.used == mus.capacity)
            flush_output(mus);
    }
}

// Puts bytes at the output's position, after the zero bytes of the gap that
// the last alignment left.
void put_bytes(mus_output &mus, const char *bytes, std::size_t count) {
    static constexpr char zeros[4] = {};
    if (mus.failed || count == 0)
        return;
    if (mus.position > mus.written)
        write_through_buffer(mus, zeros, static_cast<std::size_t>(mus.position - mus.written));
    write_through_buffer(mus, bytes, count);
    mus.written = mus.position += count;
}

// Copies in the kernel until it stops or the input ends, printing the
// progress lines of every chunk completed. True at the end of the input.
bool copy_in_kernel_while_it_can(native_file asf, std::int64_t known_size, mus_output &mus,
                                 std::uint64_t &copied, const std::string &chunk_line,
                                 std::size_t &ready) {
    // The kernel writes at the file's position, so buffered bytes go first.
    if (!flush_output(mus))
        return false;
    for (;;) {
        const std::int64_t got = copy_in_kernel(asf, mus.file, block_size);
        if (got < 0)
            return false;
        // Some file systems stop copying early: only the known size makes
        // that the end, and plain reads find out otherwise.
        if (got == 0)
            return known_size >= 0 && copied == static_cast<std::uint64_t>(known_size);
        const auto count = static_cast<std::uint64_t>(got);
        print_full_chunks(copied, copied + count, chunk_line, ready);
        copied += count;
        mus.written = mus.position += count;
    }
}
} // namespace

copy_status append_input(native_file asf, std::int64_t known_size, mus_output &mus,
                         const std::string &name, bool *cold) {
    progress_line(full_chunk_line, chunk_size, name);
    std::size_t ready = 0;
    std::uint64_t copied = 0;
    bool kernel_may_copy = true;
    // Only the first read asks whether the disk was needed: a short read
    // there is carried on like any other.
    bool first_read = cold != nullptr;
    if (cold != nullptr)
        *cold = false;
    for (;;) {
        const std::int64_t got =
            first_read ? read_file_telling_cold(asf, block, block_size, known_size, *cold)
                       : read_file(asf, block, block_size);
        first_read = false;
        if (got < 0) {
            print(progress_line(last_line, copied % chunk_size, name));
            return copy_read_failed;
        }
        const auto count = static_cast<std::uint64_t>(got);
        print_full_chunks(copied, copied + count, full_chunk_line, ready);
        copied += count;
        // A short read is the end only where the size says so: pipes and
        // some file systems deliver less than asked in the middle too.
        const bool at_end = count == 0 || (count < block_size && known_size >= 0 &&
                                           copied == static_cast<std::uint64_t>(known_size));
        if (at_end)
            print(progress_line(last_line, copied % chunk_size, name));
        put_bytes(mus, block, static_cast<std::size_t>(count));
        if (mus.failed)
            return copy_write_failed;
        if (at_end)
            return copy_done;
        // A whole block came, so the input is large: the kernel copies the
        // rest where it can, and reads carry on where it stops.
        if (count == block_size && kernel_may_copy) {
            kernel_may_copy = false;
            if (copy_in_kernel_while_it_can(asf, known_size, mus, copied, full_chunk_line, ready)) {
                print(progress_line(last_line, copied % chunk_size, name));
                return copy_done;
            }
            if (mus.failed)
                return copy_write_failed;
        }
    }
}

copy_status append_bytes(const char *bytes, std::size_t size, mus_output &mus,
                         const std::string &name, bool read_failed) {
    progress_line(full_chunk_line, chunk_size, name);
    std::size_t ready = 0;
    print_full_chunks(0, size, full_chunk_line, ready);
    // The last line is the same whether the input ended there or its next
    // read failed.
    print(progress_line(last_line, size % chunk_size, name));
    put_bytes(mus, bytes, size);
    if (mus.failed)
        return copy_write_failed;
    return read_failed ? copy_read_failed : copy_done;
}

void align_output(mus_output &mus) {
    if (!mus.failed)
        mus.position = (mus.position + 3) & ~std::uint64_t{3};
}

bool flush_output(mus_output &mus) {
    if (!mus.failed && mus.used > 0) {
        ++mus.writes;
        mus.failed = !write_file(mus.file, mus.buffer, mus.used);
        mus.used = 0;
    }
    return !mus.failed;
}
