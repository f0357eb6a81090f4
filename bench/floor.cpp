// The floor for the benchmark: the same job and the same output as mkmus,
// with nothing but open, read, write and close, and no checks at all. It is
// the limit that mkmus is held to, on Linux and, built with MinGW, Windows.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define open _open
#define read _read
#define write _write
#define close _close
#else
#include <unistd.h>
#define O_BINARY 0
#endif

// Holds the list's pieces first and the inputs' bytes later; the list is copied into a string
// before the first input overwrites it.
static char block[1 << 20];
static char out[1 << 20];
static std::size_t used = 0;
static char stdout_buffer[1 << 16];

// Gathers pieces in out and writes only when it is full, so up to one byte less than 1 MiB stays
// behind for main's final write. used is below the buffer's size on entry, so each round takes at
// least one byte.
static void put(int mus, const char *bytes, std::size_t count) {
    while (count > 0) {
        const std::size_t take = count < sizeof out - used ? count : sizeof out - used;
        std::memcpy(out + used, bytes, take);
        used += take;
        bytes += take;
        count -= take;
        if (used == sizeof out) {
            write(mus, out, static_cast<unsigned>(used));
            used = 0;
        }
    }
}

int main(int argc, char **argv) {
    if (argc != 3)
        return 1;
    std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    // The whole list at once, split at line ends; a Ctrl-Z ends it.
    std::string list;
    std::FILE *list_file = std::fopen(argv[1], "rb");
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, list_file)) > 0)
        list.append(block, got);
    std::fclose(list_file);
    // Without a Ctrl-Z, find gives npos and substr keeps the whole list.
    list = list.substr(0, list.find('\x1a'));
    const int mus = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0666);
    std::uint64_t position = 0, written = 0;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find('\n', start);
        // The last line may lack its newline; start then lands past the list's size and ends the
        // loop.
        if (end == std::string::npos)
            end = list.size();
        std::string name = list.substr(start, end - start);
        start = end + 1;
        if (!name.empty() && name.back() == '\r')
            name.pop_back();
        std::fputs("Processing ", stdout);
        std::fwrite(name.data(), 1, name.size(), stdout);
        std::fputs(" ...\n", stdout);
        const std::string full = "really read 4096bytes from file " + name + "\n";
        const int asf = open(name.c_str(), O_RDONLY | O_BINARY);
        std::uint64_t copied = 0;
        for (;;) {
            const int n = read(asf, block, sizeof block);
            if (n <= 0)
                break;
            // Counts the 4096-byte boundaries crossed, not the reads: with copied at 3000 and n at
            // 6000, c runs from 0 to 1 and two lines are printed.
            for (std::uint64_t c = copied / 4096; c < (copied + n) / 4096; ++c)
                std::fwrite(full.data(), 1, full.size(), stdout);
            copied += n;
            // The gap is at most 3 bytes. Filling it only once an input delivers data means that
            // empty inputs and the end of the list leave no padding behind.
            if (position > written)
                put(mus, "\0\0\0", static_cast<std::size_t>(position - written));
            put(mus, block, static_cast<std::size_t>(n));
            written = position += n;
        }
        close(asf);
        std::printf("really read %ubytes from file ", static_cast<unsigned>(copied % 4096));
        std::fwrite(name.data(), 1, name.size(), stdout);
        std::fputs("\n", stdout);
        // Rounds up to a multiple of 4: 4097 becomes 4100, while 4096 stays.
        position = (position + 3) & ~std::uint64_t{3};
    }
    write(mus, out, static_cast<unsigned>(used));
    close(mus);
    std::fputs("Done, i hope?\n", stdout);
    return 0;
}
