// libFuzzer target: the list reader must yield, for any bytes and any limit
// on the bytes it holds, exactly the lines of the model below, end as the
// model says (at the end, or at broken UTF-16), and no line may hold a line
// feed.
#include "list_stream.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
// The line rules, written as plainly as possible on text that ends at its
// first Ctrl-Z: lines end at LF, with one CR before it dropped; a last line
// without an LF counts unless it is empty, or unless the text broke there.
std::vector<std::string> model_lines(const std::string &all, bool broken) {
    const std::string text = all.substr(0, all.find('\x1a'));
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            if (start < text.size() && !broken)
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

void append_utf8(std::string &text, std::uint32_t code) {
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | code >> 6);
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | code >> 12);
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | code >> 18);
        text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-16 after its mark, decoded up to a Ctrl-Z, the end, or the first fault.
std::string model_utf16(const std::string &bytes, bool little_endian, bool &broken) {
    std::vector<std::uint32_t> units;
    std::size_t i = 2;
    for (; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(little_endian ? a | b << 8 : a << 8 | b);
    }
    const bool half_unit = i < bytes.size();
    std::string text;
    broken = false;
    for (std::size_t u = 0; u < units.size(); ++u) {
        std::uint32_t code = units[u];
        if (code >= 0xD800 && code <= 0xDBFF && u + 1 < units.size() && units[u + 1] >= 0xDC00 &&
            units[u + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (units[++u] - 0xDC00);
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            // A high half at the very end is broken too, and so is a high
            // half followed by half a unit.
            broken = true;
            return text;
        }
        if (code == 0x1A)
            return text + '\x1a';
        append_utf8(text, code);
    }
    broken = half_unit;
    return text;
}

std::FILE *stream_of(const std::string &bytes) {
    std::FILE *file = std::tmpfile();
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        std::abort();
    std::rewind(file);
    return file;
}

// The rest of a long line, as copy_rest_of_line writes it.
list_status rest_of_line(list_reader &list, std::string &rest) {
    std::FILE *out = std::tmpfile();
    if (out == nullptr)
        std::abort();
    const list_status status = copy_rest_of_line(list, out);
    rest.assign(static_cast<std::size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    if (std::fread(rest.data(), 1, rest.size(), out) != rest.size())
        std::abort();
    std::fclose(out);
    return status;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the limit: small ones put it on every kind of byte.
    const std::size_t max_name = data[0] % 8 == 7 ? 1 << 20 : data[0] % 8;
    const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);

    bool broken = false;
    std::string text = bytes;
    if (bytes.rfind("\xef\xbb\xbf", 0) == 0)
        text = bytes.substr(3);
    else if (bytes.rfind("\xff\xfe", 0) == 0)
        text = model_utf16(bytes, true, broken);
    else if (bytes.rfind("\xfe\xff", 0) == 0)
        text = model_utf16(bytes, false, broken);
    if (text.find('\x1a') != std::string::npos)
        broken = false;

    std::FILE *file = stream_of(bytes);
    list_reader list;
    start_list(list, file);
    std::vector<std::string> lines;
    std::string name, rest;
    list_status status;
    while ((status = read_list_line(list, name, max_name)) == list_line ||
           status == list_long_line) {
        if (name.size() > max_name + 1)
            std::abort();
        if (status == list_long_line) {
            if ((status = rest_of_line(list, rest)) == list_error)
                break;
            name += rest;
        }
        if (name.find('\n') != std::string::npos)
            std::abort();
        lines.push_back(name);
    }
    std::fclose(file);
    if (status != (broken ? list_error : list_end) || lines != model_lines(text, broken))
        std::abort();
    return 0;
}
