// libFuzzer target: the list reader must yield, for any bytes and any limit
// on the bytes it holds, exactly the lines of the model below, and no line
// may hold a line feed.
#include "list_reader.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
// The rules, written as plainly as possible: the list ends at the first
// Ctrl-Z; lines end at LF, with one CR before it dropped; a last line without
// an LF counts unless it is empty.
std::vector<std::string> model_lines(const std::string &bytes) {
    const std::string text = bytes.substr(0, bytes.find('\x1a'));
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            if (start < text.size())
                lines.push_back(text.substr(start));
            return lines;
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
}

std::FILE *stream_of(const std::string &bytes) {
    std::FILE *file = std::tmpfile();
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        std::abort();
    std::rewind(file);
    return file;
}
} // namespace

// The rest of a long line, as copy_rest_of_line writes it.
std::string rest_of_line(std::FILE *list) {
    std::FILE *rest = std::tmpfile();
    if (rest == nullptr || copy_rest_of_line(list, rest) != list_line)
        std::abort();
    std::string bytes(static_cast<std::size_t>(std::ftell(rest)), '\0');
    std::rewind(rest);
    if (std::fread(bytes.data(), 1, bytes.size(), rest) != bytes.size())
        std::abort();
    std::fclose(rest);
    return bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the limit: small ones put it on every kind of byte.
    const std::size_t max_name = data[0] % 8 == 7 ? 1 << 20 : data[0] % 8;
    const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::FILE *list = stream_of(bytes);
    std::vector<std::string> lines;
    std::string name;
    list_status status;
    while ((status = read_list_line(list, name, max_name)) == list_line ||
           status == list_long_line) {
        if (name.size() > max_name + 1)
            std::abort();
        if (status == list_long_line)
            name += rest_of_line(list);
        if (name.find('\n') != std::string::npos)
            std::abort();
        lines.push_back(name);
    }
    std::fclose(list);
    if (status != list_end || lines != model_lines(bytes))
        std::abort();
    return 0;
}
