// mkmus: builds one MUS file from a list of ASF files.
#include "assembly.hpp"
#include "list_reader.hpp"
#include "lookahead.hpp"
#include "lookahead_plan.hpp"
#include "platform.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace {
constexpr int status_ok = 0;
constexpr int status_failed = 1;

// Allocated once per run: the output's buffer gathers small entries into
// large writes, and standard output is flushed in blocks, not per line
// (except at a terminal).
char output_buffer[1 << 20];
char stdout_buffer[1 << 16];
char list_buffer[1 << 16];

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
// regular tells whether it is a regular file, which can be read twice.
std::FILE *open_list(const char *name, bool &regular) {
    std::FILE *list = open_stream(name);
    const stream_kind kind = list != nullptr ? kind_of_stream(list) : stream_other;
    if (kind == stream_directory) {
        std::fclose(list);
        return nullptr;
    }
    regular = kind == stream_regular;
    return list;
}

// Writes out and closes the output; false when any byte did not reach the
// file.
bool close_output(mus_output &mus) {
    const bool flushed = flush_output(mus);
    const bool closed = close_file(mus.file);
    return flushed && closed;
}

// What each input is compared with, learned once per run, and what fetches
// the next entries meanwhile.
struct written_files {
    file_identity mus;
    file_identity standard_output;
    // Only a list that is a regular file can be read again; the helpers
    // start once the copy's own reads have found the disk cold.
    std::FILE *list = nullptr;
    bool may_look_ahead = false;
    unsigned read_inputs = 0; // those with bytes, read while it may start
    unsigned cold_inputs = 0;
    unsigned warm_small_inputs = 0; // small ones in the cache, in a row
    bool warm_decided = false;      // whether reading them in parallel pays was asked
    lookahead *ahead = nullptr;
};

// Counts an input the copy read, and whether it had to wait for it; enough
// that did start the helpers that look ahead, once per run.
void note_input(written_files &written, bool cold, std::uint64_t line) {
    ++written.read_inputs;
    written.cold_inputs += cold;
    if (written.cold_inputs < ahead::cold_inputs_that_start ||
        written.cold_inputs * 2 < written.read_inputs)
        return;
    written.may_look_ahead = false;
    written.ahead =
        start_lookahead(written.list, line, written.mus, written.standard_output, look_ahead_cold);
}

// Counts a small input that was in the cache; enough of them in a row start
// the helpers that read the next small entries whole, where that pays.
// Asked once per run; where they do not pay, or cannot start, the helpers
// that fetch cold entries may still start later.
void note_warm_input(written_files &written, std::int64_t size, bool cold, std::uint64_t line) {
    if (written.warm_decided)
        return;
    const bool small =
        !cold && size >= 0 && static_cast<std::uint64_t>(size) <= ahead::warm_entry_bytes;
    written.warm_small_inputs = small ? written.warm_small_inputs + 1 : 0;
    if (written.warm_small_inputs < ahead::warm_inputs_that_start)
        return;
    written.warm_decided = true;
    if (!parallel_reads_pay())
        return;
    written.ahead =
        start_lookahead(written.list, line, written.mus, written.standard_output, look_ahead_warm);
    if (written.ahead != nullptr)
        written.may_look_ahead = false;
}

// What became of an entry's copy, whoever read it: a failed read is told
// before a failed write, as the read came first.
int report_copy(copy_status copied, const mus_output &mus) {
    if (copied == copy_read_failed) {
        say("Could not read ASF file - exiting.\n");
        return status_failed;
    }
    if (mus.failed) {
        say("Could not write MUS file - exiting.\n");
        return status_failed;
    }
    return status_ok;
}

// Appends and aligns an entry that a helper read, to its end or to a read
// that failed; the same-file checks are made on the file it was read from.
int add_prepared_entry(const prepared_entry &entry, const std::string &name, mus_output &mus,
                       const written_files &written) {
    if (same_file(entry.identity, written.mus)) {
        say("ASF file is the MUS file - exiting.\n");
        return status_failed;
    }
    if (same_file(entry.identity, written.standard_output)) {
        say("ASF file is standard output - exiting.\n");
        return status_failed;
    }
    const copy_status copied = append_bytes(entry.bytes, entry.size, mus, name, entry.read_failed);
    align_output(mus);
    return report_copy(copied, mus);
}

// Opens the input. Where the helpers that look ahead hold the descriptors it
// needs, they stop, and the open is tried again: they never make it fail.
// A name that leads to a descriptor of the process's own stops them too,
// so that it meets what it would meet without them.
native_file open_entry(const std::string &name, written_files &written) {
    if (written.ahead == nullptr)
        return open_input(name);
    bool through_descriptor = false;
    native_file asf = open_input_apart_from_descriptors(name, through_descriptor);
    if (asf == no_file && (through_descriptor || out_of_descriptors())) {
        stop_helpers(written.ahead);
        asf = open_input(name);
    }
    return asf;
}

// Appends and aligns one entry; prints its failure message, if any.
int add_entry(const std::string &name, std::uint64_t line, mus_output &mus,
              written_files &written) {
    prepared_entry prepared;
    if (take_prepared(written.ahead, line, prepared))
        return add_prepared_entry(prepared, name, mus, written);
    const native_file asf = open_entry(name, written);
    if (asf == no_file) {
        say("Could not open ASF file - exiting.\n");
        return status_failed;
    }
    std::int64_t size;
    const input_kind kind = inspect_input(asf, written.mus, written.standard_output, size);
    if (kind != input_readable) {
        close_file(asf);
        // Copying the MUS file into itself would run until the disk is full,
        // and standard output's file would hold this run's own progress text.
        if (kind == input_is_output)
            say("ASF file is the MUS file - exiting.\n");
        else if (kind == input_is_standard_output)
            say("ASF file is standard output - exiting.\n");
        else
            say("Could not open ASF file - exiting.\n");
        return status_failed;
    }
    bool cold = false;
    const copy_status copied =
        append_input(asf, size, mus, name, written.may_look_ahead ? &cold : nullptr);
    align_output(mus);
    // Nothing was written to it, so its close has nothing to report.
    close_file(asf);
    if (written.may_look_ahead && size != 0)
        note_input(written, cold, line);
    if (written.may_look_ahead)
        note_warm_input(written, size, cold, line);
    return report_copy(copied, mus);
}

// A name longer than any the platform can open is shown whole, as read, but
// never held whole: its rest goes straight from the list to standard output.
int refuse_long_name(list_reader &list, const std::string &start) {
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
int add_listed_entries(list_reader &list, mus_output &mus, written_files &written) {
    std::string name;
    for (std::uint64_t line = 1;; ++line) {
        const list_status status = next_list_line(written.ahead, list, line, name);
        switch (status) {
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
        if (add_entry(name, line, mus, written) != status_ok)
            return status_failed;
    }
}

int run(int argc, char **argv) {
    if (argc != 3)
        return usage(argc > 0 ? argv[0] : nullptr);
    const char *list_name = argv[1];
    const char *mus_name = argv[2];

    // Compared by name before anything is opened, so that a list that cannot
    // be read, or a FIFO that would block, is still never truncated.
    const file_identity list_identity = identify_name(list_name);
    const file_identity mus_identity = identify_name(mus_name);
    const file_identity standard_output = identify_standard_output();
    if (same_file(list_identity, mus_identity)) {
        say("MUS file is the list - exiting.\n");
        return status_failed;
    }
    if (same_file(list_identity, standard_output)) {
        // The list would be read back with the progress text in it. The
        // message is only added to it, never written over its first bytes.
        if (!standard_output_overwrites())
            say("List is standard output - exiting.\n");
        return status_failed;
    }
    if (same_file(mus_identity, standard_output)) {
        // The progress text would be written into the entries.
        say("MUS file is standard output - exiting.\n");
        return status_failed;
    }
    bool list_is_regular = false;
    std::FILE *list = open_list(list_name, list_is_regular);
    // The MUS file is created, or emptied, even when the list did not open.
    mus_output mus;
    mus.file = create_output(mus_name);
    mus.buffer = output_buffer;
    mus.capacity = sizeof output_buffer;
    if (list == nullptr) {
        say("Could not open list - exiting.\n");
        if (mus.file != no_file)
            close_file(mus.file);
        return status_failed;
    }
    if (mus.file == no_file) {
        say("Could not create MUS file - exiting.\n");
        std::fclose(list);
        return status_failed;
    }
    std::setvbuf(list, list_buffer, _IOFBF, sizeof list_buffer);

    list_reader reader;
    start_list(reader, list);
    written_files written{identify_file(mus.file), standard_output, list, list_is_regular};
    int status = add_listed_entries(reader, mus, written);
    // Only a run whose every byte reached the MUS file is reported as done.
    if (!close_output(mus) && status == status_ok) {
        say("Could not write MUS file - exiting.\n");
        status = status_failed;
    }
    if (status == status_ok)
        say("Done, i hope?\n");
    // The MUS file and every line are out before anything waits for the
    // helpers, which read the list: it is closed after them.
    std::fflush(stdout);
    stop_lookahead(written.ahead);
    std::fclose(list);
    return status;
}

int start(int argc, char **argv) {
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
} // namespace

#ifdef _WIN32
// Windows hands over the command line in UTF-16, so that a name in any script
// reaches the file system intact; the names go on as UTF-8.
int wmain(int argc, wchar_t **wide_argv) {
    std::vector<std::string> args = arguments_from_wide(argc, wide_argv);
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return start(argc, argv.data());
}
#else
int main(int argc, char **argv) {
    return start(argc, argv);
}
#endif
