#include "list_reader.hpp"

#ifndef _WIN32
#include <stdio.h>
#endif

namespace {
constexpr int end_of_list_byte = 26;

// One thread, so the stream's lock is only cost: a name is read byte by byte.
int read_byte(std::FILE *list) {
#ifdef _WIN32
    return _getc_nolock(list);
#else
    return getc_unlocked(list);
#endif
}

void write_byte(int c, std::FILE *out) {
#ifdef _WIN32
    _putc_nolock(c, out);
#else
    putc_unlocked(c, out);
#endif
}
} // namespace

list_status read_list_line(std::FILE *list, std::string &name, std::size_t max_name) {
    name.clear();
    for (;;) {
        const int c = read_byte(list);
        if (c == EOF && std::ferror(list))
            return list_error;
        if (c == EOF || c == end_of_list_byte) {
            // Push the Ctrl-Z back so that every later call stops on it too.
            if (c == end_of_list_byte)
                std::ungetc(c, list);
            if (name.empty())
                return list_end;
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
            std::ungetc(c, list);
            return list_long_line;
        }
        name.push_back(static_cast<char>(c));
    }
}

list_status copy_rest_of_line(std::FILE *list, std::FILE *out) {
    // A CR is held back until the next byte shows whether it ends the line.
    bool held_cr = false;
    for (;;) {
        const int c = read_byte(list);
        if (c == EOF || c == end_of_list_byte || c == '\n') {
            if (c == EOF && std::ferror(list))
                return list_error;
            if (c == end_of_list_byte)
                std::ungetc(c, list);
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
