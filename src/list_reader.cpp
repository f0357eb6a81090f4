#include "list_reader.hpp"

namespace {
constexpr int end_of_list_byte = 26;
}

list_status read_list_line(std::FILE *list, std::string &name) {
    name.clear();
    for (;;) {
        const int c = std::getc(list);
        if (c == EOF) {
            if (std::ferror(list))
                return list_error;
            return name.empty() ? list_end : list_line;
        }
        if (c == end_of_list_byte) {
            // Push the Ctrl-Z back so that every later call stops on it too.
            std::ungetc(c, list);
            return name.empty() ? list_end : list_line;
        }
        if (c == '\n') {
            if (!name.empty() && name.back() == '\r')
                name.pop_back();
            return list_line;
        }
        name.push_back(static_cast<char>(c));
    }
}
