// Reads the list of input names, one name per line, with the same rules on
// every platform: the stream must be opened in binary mode.
#pragma once

#include <cstdio>
#include <string>

enum list_status { list_line, list_end, list_error };

// Reads the next line into name, without its line end. A CR directly before
// the LF belongs to the line end; any other CR is part of the name. A byte 26
// (Ctrl-Z) ends the list, as a text-mode reader on Windows would see it.
list_status read_list_line(std::FILE *list, std::string &name);
