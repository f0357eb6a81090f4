// A peer for the cold benchmark: 64 threads (or as many as the second
// argument says) read every file named in a list, in whatever order they get
// to them, and keep nothing. It shows what the disk gives to many requests in
// flight, with no output to write.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3)
        return 1;
    const int threads = argc == 3 ? std::atoi(argv[2]) : 64;
    if (threads < 1)
        return 1;
    std::vector<std::string> names;
    std::FILE *list = std::fopen(argv[1], "rb");
    if (list == nullptr)
        return 1;
    std::string line;
    for (int c; (c = std::fgetc(list)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        names.push_back(line);
        line.clear();
    }
    if (!line.empty())
        names.push_back(line);
    std::fclose(list);

    std::atomic<std::size_t> next{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t)
        readers.emplace_back([&] {
            std::vector<char> block(1 << 20);
            for (;;) {
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= names.size())
                    break;
                const int fd = open(names[i].c_str(), O_RDONLY);
                if (fd < 0)
                    continue;
                while (read(fd, block.data(), block.size()) > 0) {
                }
                close(fd);
            }
        });
    for (std::thread &reader : readers)
        reader.join();
    return 0;
}
