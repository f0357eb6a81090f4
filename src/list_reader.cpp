#include "list_reader.hpp"

#include <cstdint>

#ifndef _WIN32
#include <stdio.h>
#endif

namespace {
constexpr int end_of_list_byte = 26;
constexpr int at_end = -1;
constexpr int at_error = -2;

void write_byte(int c, std::FILE *out) {
#ifdef _WIN32
    _putc_nolock(c, out);
#else
    putc_unlocked(c, out);
#endif
}

// The next byte of the file, at_end or at_error. The end is asked again
// each time: a writer may have added to the list since.
int file_byte(list_reader &list) {
    if (list.block_next < list.block_end)
        return static_cast<unsigned char>(list.block[list.block_next++]);
    const std::int64_t got = list.read(list.from, list.block, sizeof list.block);
    if (got <= 0)
        return got == 0 ? at_end : at_error;
    list.block_next = 1;
    list.block_end = static_cast<std::size_t>(got);
    return static_cast<unsigned char>(list.block[0]);
}

void keep_pending(list_reader &list, int c) {
    list.pending[list.pending_end++] = static_cast<unsigned char>(c);
}

// The next UTF-16 code unit, at_end, or at_error (half a unit at the end).
std::int32_t utf16_unit(list_reader &list) {
    const int first = file_byte(list);
    if (first < 0)
        return first;
    const int second = file_byte(list);
    if (second < 0)
        return at_error;
    return list.encoding == list_utf16le ? first | second << 8 : first << 8 | second;
}

// Decodes one character into pending UTF-8 bytes; false at the end or on an
// error (an unpaired surrogate, half a unit), which failed then tells.
bool decode_utf16(list_reader &list) {
    std::int32_t unit = utf16_unit(list);
    if (unit < 0) {
        list.failed = unit == at_error;
        return false;
    }
    std::uint32_t code = static_cast<std::uint32_t>(unit);
    if (code >= 0xDC00 && code <= 0xDFFF) {
        list.failed = true;
        return false;
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
        const std::int32_t low = utf16_unit(list);
        if (low < 0xDC00 || low > 0xDFFF) {
            list.failed = true;
            return false;
        }
        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
    }
    list.pending_start = list.pending_end = 0;
    if (code < 0x80) {
        keep_pending(list, static_cast<int>(code));
    } else if (code < 0x800) {
        keep_pending(list, static_cast<int>(0xC0 | code >> 6));
        keep_pending(list, static_cast<int>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        keep_pending(list, static_cast<int>(0xE0 | code >> 12));
        keep_pending(list, static_cast<int>(0x80 | (code >> 6 & 0x3F)));
        keep_pending(list, static_cast<int>(0x80 | (code & 0x3F)));
    } else {
        keep_pending(list, static_cast<int>(0xF0 | code >> 18));
        keep_pending(list, static_cast<int>(0x80 | (code >> 12 & 0x3F)));
        keep_pending(list, static_cast<int>(0x80 | (code >> 6 & 0x3F)));
        keep_pending(list, static_cast<int>(0x80 | (code & 0x3F)));
    }
    return true;
}

// The next byte of the list's text, at_end or at_error.
int next_byte(list_reader &list) {
    if (list.pushed_back >= 0) {
        const int c = list.pushed_back;
        list.pushed_back = -1;
        return c;
    }
    if (list.failed)
        return at_error;
    if (list.pending_start < list.pending_end)
        return list.pending[list.pending_start++];
    if (list.encoding == list_bytes) {
        const int c = file_byte(list);
        list.failed = c == at_error;
        return c;
    }
    if (!decode_utf16(list))
        return list.failed ? at_error : at_end;
    return list.pending[list.pending_start++];
}

void give_back(list_reader &list, int c) {
    list.pushed_back = c;
}
} // namespace

void start_list(list_reader &list, list_source read, void *from) {
    list.read = read;
    list.from = from;
    list.block_next = list.block_end = 0;
    list.encoding = list_bytes;
    list.pending_start = list.pending_end = 0;
    list.pushed_back = -1;
    list.failed = false;
    list.line_open = false;
    // Up to three bytes decide; those that are no mark are read again as text.
    int first = file_byte(list);
    int second = first == 0xEF || first == 0xFF || first == 0xFE ? file_byte(list) : at_end;
    int third = first == 0xEF && second == 0xBB ? file_byte(list) : at_end;
    if (first == at_error || second == at_error || third == at_error) {
        list.failed = true;
        return;
    }
    if (first == 0xFF && second == 0xFE) {
        list.encoding = list_utf16le;
        return;
    }
    if (first == 0xFE && second == 0xFF) {
        list.encoding = list_utf16be;
        return;
    }
    if (first == 0xEF && second == 0xBB && third == 0xBF)
        return;
    for (const int c : {first, second, third})
        if (c >= 0)
            keep_pending(list, c);
}

list_status read_list_line(list_reader &list, std::string &name, std::size_t max_name) {
    name.clear();
    list.line_open = false;
    for (;;) {
        const int c = next_byte(list);
        if (c == at_error)
            return list_error;
        if (c == at_end || c == end_of_list_byte) {
            // Give the Ctrl-Z back so that every later call stops on it too.
            if (c == end_of_list_byte)
                give_back(list, c);
            if (name.empty())
                return list_end;
            list.line_open = c == at_end;
            return name.size() > max_name ? list_long_line : list_line;
        }
        if (c == '\n') {
            if (!name.empty() && name.back() == '\r')
                name.pop_back();
            return list_line;
        }
        // A full name may take one byte more, a CR, until the next byte shows
        // whether that CR belongs to the line end.
        if (name.size() > max_name || (name.size() == max_name && c != '\r')) {
            give_back(list, c);
            return list_long_line;
        }
        name.push_back(static_cast<char>(c));
    }
}

list_status copy_rest_of_line(list_reader &list, std::FILE *out) {
    // A CR is held back until the next byte shows whether it ends the line.
    bool held_cr = false;
    for (;;) {
        const int c = next_byte(list);
        if (c == at_error)
            return list_error;
        if (c == at_end || c == end_of_list_byte || c == '\n') {
            if (c == end_of_list_byte)
                give_back(list, c);
            if (held_cr && c != '\n')
                write_byte('\r', out);
            return list_line;
        }
        if (held_cr)
            write_byte('\r', out);
        held_cr = c == '\r';
        if (!held_cr)
            write_byte(c, out);
    }
}
