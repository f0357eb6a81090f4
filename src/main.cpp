// mkmus: builds one MUS file from a list of ASF files.
#include "assembly.hpp"
#include "list_reader.hpp"
#include "platform.hpp"

#include <cstdio>
#include <string>

namespace {
constexpr int status_ok = 0;
constexpr int status_failed = 1;

// Allocated once per run: the output's buffer gathers small entries into
// large writes, and standard output is flushed in blocks, not per line
// (except at a terminal).
char output_buffer[1 << 20];
char stdout_buffer[1 << 16];

void say(const char *text) {
    std::fputs(text, stdout);
}

void say(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

int usage(const char *invocation) {
    // Some platforms start a program with no name, or an empty one.
    say("Usage: ");
    say(invocation != nullptr && *invocation != '\0' ? invocation : "mkmus");
    say(" [listfile] [output MUS file]\n");
    return status_failed;
}

// Opens the list; a directory counts as a list that cannot be opened.
std::FILE *open_list(const char *name) {
    std::FILE *list = std::fopen(name, "rb");
    if (list != nullptr && is_directory(list)) {
        std::fclose(list);
        return nullptr;
    }
    return list;
}

// A name with a NUL byte names no file: the part before it is never opened.
std::FILE *open_input(const std::string &name) {
    if (name.find('\0') != std::string::npos)
        return nullptr;
    return std::fopen(name.c_str(), "rb");
}

// Flushes and closes the output; false when any buffered byte did not reach
// the file.
bool close_output(std::FILE *mus) {
    const bool flushed = std::fflush(mus) == 0 && !std::ferror(mus);
    const bool closed = std::fclose(mus) == 0;
    return flushed && closed;
}

// Appends and aligns one entry; prints its failure message, if any.
int add_entry(const std::string &name, std::FILE *mus) {
    std::FILE *asf = open_input(name);
    if (asf == nullptr) {
        say("Could not open ASF file - exiting.\n");
        return status_failed;
    }
    const input_kind kind = inspect_input(asf, mus);
    if (kind != input_readable) {
        std::fclose(asf);
        // A directory is no file to copy, and copying the output into itself
        // would run until the disk is full.
        say(kind == input_is_output ? "ASF file is the MUS file - exiting.\n"
                                    : "Could not open ASF file - exiting.\n");
        return status_failed;
    }
    // The input is read in large blocks straight into the copy buffer.
    std::setvbuf(asf, nullptr, _IONBF, 0);
    const copy_status copied = append_input(asf, mus, name);
    const bool aligned = copied != copy_write_failed && align_output(mus);
    std::fclose(asf);
    if (copied == copy_read_failed) {
        say("Could not read ASF file - exiting.\n");
        return status_failed;
    }
    if (!aligned || std::ferror(mus)) {
        say("Could not write MUS file - exiting.\n");
        return status_failed;
    }
    return status_ok;
}

// A name longer than any the platform can open is shown whole, as read, but
// never held whole: its rest goes straight from the list to standard output.
int refuse_long_name(std::FILE *list, const std::string &start) {
    say("Processing ");
    say(start);
    const list_status rest = copy_rest_of_line(list, stdout);
    say(" ...\n");
    if (rest == list_error) {
        say("Could not read list - exiting.\n");
        return status_failed;
    }
    say("Could not open ASF file - exiting.\n");
    return status_failed;
}

// Adds one entry per line of the list, in order, until the list ends or an
// entry fails.
int add_listed_entries(std::FILE *list, std::FILE *mus) {
    std::string name;
    for (;;) {
        switch (read_list_line(list, name, max_name_length)) {
        case list_end:
            return status_ok;
        case list_error:
            say("Could not read list - exiting.\n");
            return status_failed;
        case list_long_line:
            return refuse_long_name(list, name);
        case list_line:
            break;
        }
        say("Processing ");
        say(name);
        say(" ...\n");
        if (add_entry(name, mus) != status_ok)
            return status_failed;
    }
}

int run(int argc, char **argv) {
    if (argc != 3)
        return usage(argc > 0 ? argv[0] : nullptr);
    const char *mus_name = argv[2];

    std::FILE *list = open_list(argv[1]);
    if (list != nullptr && names_same_file(mus_name, list)) {
        // Creating the MUS file would truncate the list before it is read.
        std::fclose(list);
        say("MUS file is the list - exiting.\n");
        return status_failed;
    }
    if (names_same_file(mus_name, stdout)) {
        // The progress text would be written into the entries.
        if (list != nullptr)
            std::fclose(list);
        say("MUS file is standard output - exiting.\n");
        return status_failed;
    }
    // The MUS file is created, or emptied, even when the list did not open.
    std::FILE *mus = std::fopen(mus_name, "wb");
    if (list == nullptr) {
        say("Could not open list - exiting.\n");
        if (mus != nullptr)
            std::fclose(mus);
        return status_failed;
    }
    if (mus == nullptr) {
        say("Could not create MUS file - exiting.\n");
        std::fclose(list);
        return status_failed;
    }
    std::setvbuf(mus, output_buffer, _IOFBF, sizeof output_buffer);

    int status = add_listed_entries(list, mus);
    // Only a run whose every byte reached the MUS file is reported as done.
    if (!close_output(mus) && status == status_ok) {
        say("Could not write MUS file - exiting.\n");
        status = status_failed;
    }
    if (status == status_ok)
        say("Done, i hope?\n");
    std::fclose(list);
    return status;
}
} // namespace

int main(int argc, char **argv) {
    // Without this, a closed standard output would let the MUS file take its
    // descriptor and receive the progress text.
    if (!prepare_standard_streams())
        return status_failed;
    buffer_standard_output(stdout_buffer, sizeof stdout_buffer);
    int status = run(argc, argv);
    // Progress that cannot reach standard output is a failed run too; there
    // is nowhere left to say so.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        status = status_failed;
    return status;
}
