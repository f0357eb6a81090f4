// Reads the list of input names, one name per line, with the same rules on
// every platform: the stream must be opened in binary mode.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

enum list_status { list_line, list_long_line, list_end, list_error };

// Reads the next line into name, without its line end. A CR directly before
// the LF belongs to the line end; any other CR is part of the name. A byte 26
// (Ctrl-Z) ends the list, as a text-mode reader on Windows would see it.
// At most max_name bytes are kept: a longer line gives list_long_line with
// its first bytes in name, and the rest is left for copy_rest_of_line, so
// memory never follows the length of a line.
list_status read_list_line(std::FILE *list, std::string &name, std::size_t max_name);

// Writes the rest of a long line to out, by the same rules and without its
// line end, and consumes the line end. Returns list_line, or list_error when
// the list cannot be read.
list_status copy_rest_of_line(std::FILE *list, std::FILE *out);
