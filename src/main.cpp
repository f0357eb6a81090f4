// mkmus: builds one MUS file from a list of ASF files.
#include "assembly.hpp"
#include "fetch_cold.hpp"
#include "lines_ahead.hpp"
#include "list_reader.hpp"
#include "lookahead_policy.hpp"
#include "platform.hpp"
#include "read_warm.hpp"

#include <chrono>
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
native_file open_list(const char *name, bool &regular) {
    const native_file list = open_list_file(name);
    const file_kind kind = list != no_file ? kind_of_file(list) : file_other;
    if (kind == file_directory) {
        close_file(list);
        return no_file;
    }
    regular = kind == file_regular;
    return list;
}

std::int64_t read_list_bytes(void *list, char *buffer, std::size_t count) {
    return read_file(*static_cast<native_file *>(list), buffer, count);
}

// Writes out and closes the output; false when any byte did not reach the
// file.
bool close_output(mus_output &mus) {
    const bool flushed = flush_output(mus);
    const bool closed = close_file(mus.file);
    return flushed && closed;
}

// What each input is compared with, learned once per run.
struct run_files {
    file_identity mus;
    file_identity standard_output;
};

// The helpers that look ahead, if any run, and what decides them. lines is
// where the copy takes its lines from while they run (null: from the list).
struct looking_ahead {
    lookahead_policy policy;
    lines_ahead *lines = nullptr;
    warm_reading *warm = nullptr;
    run_shown shown; // what others could see at the copy's last turn at a helper's entry
};

// What became of an entry, and the line each failure ends the run with.
enum entry_outcome {
    entry_copied,
    entry_unopenable,
    entry_is_mus_file,
    entry_is_standard_output,
    entry_unreadable,
    entry_unwritable
};

const char *const failure_messages[] = {
    nullptr,
    "Could not open ASF file - exiting.\n",
    // Copying the MUS file into itself would run until the disk is full,
    // and standard output's file would hold this run's own progress text.
    "ASF file is the MUS file - exiting.\n",
    "ASF file is standard output - exiting.\n",
    "Could not read ASF file - exiting.\n",
    "Could not write MUS file - exiting.\n",
};

// What a copy's status and the output's state make of an entry: a failed
// read is told before a failed write, as the read came first.
entry_outcome outcome_of(copy_status copied, const mus_output &mus) {
    if (copied == copy_read_failed)
        return entry_unreadable;
    return mus.failed ? entry_unwritable : entry_copied;
}

entry_outcome outcome_of(input_kind kind) {
    switch (kind) {
    case input_is_output:
        return entry_is_mus_file;
    case input_is_standard_output:
        return entry_is_standard_output;
    case input_unopenable:
        return entry_unopenable;
    case input_readable:
        break;
    }
    return entry_copied;
}

// Ends the helpers for the rest of the run; the lines they were given are
// still handed on. Nobody waits for them.
void stop_looking_ahead(looking_ahead &ahead) {
    if (ahead.lines != nullptr)
        stop_helpers(*ahead.lines);
}

// Copies one entry, whoever read it: a helper, whose bytes come with the
// identity of the file they were read from, or the copy, from the file it
// opens now. The same checks, the same lines, the same bytes either way.
entry_outcome copy_entry(const std::string &name, std::uint64_t line, mus_output &mus,
                         const run_files &files, looking_ahead &ahead, input_taken &taken) {
    prepared_entry prepared;
    // Bytes read ahead are taken only where nothing on the name's way has
    // changed since they were read: else the copy reads it now.
    const bool read_ahead = take_prepared(ahead.warm, line, prepared);
    taken.left = prepared.left;
    if (read_ahead &&
        still_as_read(ahead.warm, name, prepared,
                      shown_since_last_turn(ahead.shown, mus.writes, standard_output_pending()))) {
        if (same_file(prepared.identity, files.mus))
            return entry_is_mus_file;
        if (same_file(prepared.identity, files.standard_output))
            return entry_is_standard_output;
        taken.size = static_cast<std::int64_t>(prepared.size);
        taken.read_ahead = true;
        const copy_status copied =
            append_bytes(prepared.bytes, prepared.size, mus, name, prepared.read_failed);
        align_output(mus);
        return outcome_of(copied, mus);
    }
    // Once the mounts have changed, nothing a helper reads is taken again.
    if (watching_given_up(ahead.warm) && !ahead.policy.stopped) {
        ahead.policy.stopped = true;
        stop_looking_ahead(ahead);
    }
    const native_file asf = open_input(name);
    ahead.shown.copy_read_itself = true;
    if (asf == no_file)
        return entry_unopenable;
    const input_kind kind = inspect_input(asf, files.mus, files.standard_output, taken.size);
    if (kind != input_readable) {
        close_file(asf);
        return outcome_of(kind);
    }
    const bool tell_cold = ahead.policy.may_look_ahead && !ahead.policy.stopped;
    const copy_status copied =
        append_input(asf, taken.size, mus, name, tell_cold ? &taken.cold : nullptr);
    align_output(mus);
    // Nothing was written to it, so its close has nothing to report.
    close_file(asf);
    return outcome_of(copied, mus);
}

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Does what the policy says after an input.
void follow_policy(looking_ahead &ahead, const input_taken &taken, std::uint64_t line,
                   const run_files &files) {
    const policy_answer answer = policy_saw(ahead.policy, taken);
    if (answer == policy_stop) {
        stop_looking_ahead(ahead);
        return;
    }
    if (answer == policy_nothing)
        return;
    const lookahead_kind kind = answer == policy_start_warm ? warm_lookahead : cold_lookahead;
    // Asked only once a start is due, so that short runs pay nothing for it.
    if (!prepare_helpers()) {
        ahead.policy.stopped = true;
        return;
    }
    const unsigned helpers = helpers_of(ahead.policy, kind);
    if (kind == warm_lookahead)
        ahead.warm =
            start_warm_reading(line, files.mus, files.standard_output, helpers, ahead.lines);
    else
        start_cold_fetching(line, files.mus, files.standard_output, helpers, ahead.lines);
    policy_started(ahead.policy, kind, ahead.lines != nullptr);
}

// Appends and aligns one entry; prints its failure message, if any.
int add_entry(const std::string &name, std::uint64_t line, mus_output &mus, const run_files &files,
              looking_ahead &ahead) {
    input_taken taken;
    const entry_outcome outcome = copy_entry(name, line, mus, files, ahead, taken);
    if (outcome != entry_copied) {
        say(failure_messages[outcome]);
        return status_failed;
    }
    if (ahead.policy.may_look_ahead && !ahead.policy.stopped) {
        taken.ended = policy_needs_time(ahead.policy) ? seconds_now() : 0;
        follow_policy(ahead, taken, line, files);
    }
    return status_ok;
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
int add_listed_entries(list_reader &list, mus_output &mus, const run_files &files,
                       looking_ahead &ahead) {
    std::string name;
    for (std::uint64_t line = 1;; ++line) {
        const list_status status = next_line(ahead.lines, list, line, name);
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
        if (add_entry(name, line, mus, files, ahead) != status_ok)
            return status_failed;
    }
}

// Files that must not be one: copying the list into itself, or the run's
// own progress text into the list or the entries.
enum files_clash { no_clash, mus_is_list, list_is_standard_output, mus_is_standard_output };

files_clash clash_of(const file_identity &list, const file_identity &mus,
                     const file_identity &standard_output) {
    if (same_file(list, mus))
        return mus_is_list;
    if (same_file(list, standard_output))
        return list_is_standard_output;
    if (same_file(mus, standard_output))
        return mus_is_standard_output;
    return no_clash;
}

// Says why the run cannot go on; nothing is created, emptied or read.
int refuse(files_clash clash) {
    switch (clash) {
    case mus_is_list:
        say("MUS file is the list - exiting.\n");
        break;
    case list_is_standard_output:
        // The list would be read back with the progress text in it. The
        // message is only added to it, never written over its first bytes.
        if (!standard_output_overwrites())
            say("List is standard output - exiting.\n");
        break;
    case mus_is_standard_output:
        // The progress text would be written into the entries.
        say("MUS file is standard output - exiting.\n");
        break;
    case no_clash:
        return status_ok;
    }
    return status_failed;
}

int run(int argc, char **argv) {
    if (argc != 3)
        return usage(argc > 0 ? argv[0] : nullptr);
    const char *list_name = argv[1];
    const char *mus_name = argv[2];

    // Compared by name before anything is opened, so that a list that cannot
    // be read, or a FIFO that would block, is still never truncated.
    const file_identity standard_output = identify_standard_output();
    const files_clash named =
        clash_of(identify_name(list_name), identify_name(mus_name), standard_output);
    if (named != no_clash)
        return refuse(named);
    bool list_is_regular = false;
    native_file list = open_list(list_name, list_is_regular);
    // And again by the open files before the MUS file is emptied, for what
    // its name did not tell: a name replaced since, or on Windows a file
    // that is known only once it is open.
    mus_output mus;
    bool created = false;
    mus.file = open_output(mus_name, created);
    const file_identity mus_file = mus.file != no_file ? identify_file(mus.file) : file_identity{};
    const file_identity list_file = list != no_file ? identify_file(list) : file_identity{};
    // A file that this open made is neither (and Wine, which knows files
    // off its own drive by their inode alone, could take it for one).
    const files_clash opened =
        clash_of(list_file, created ? file_identity{} : mus_file, standard_output);
    // The MUS file is created, or emptied, even when the list did not open.
    if (opened == no_clash && mus.file != no_file && !empty_output(mus.file)) {
        close_file(mus.file);
        mus.file = no_file;
    }
    if (opened != no_clash || list == no_file || mus.file == no_file) {
        int status = status_failed;
        if (opened != no_clash)
            status = refuse(opened);
        else if (list == no_file)
            say("Could not open list - exiting.\n");
        else
            say("Could not create MUS file - exiting.\n");
        if (mus.file != no_file)
            close_file(mus.file);
        if (list != no_file)
            close_file(list);
        return status;
    }
    mus.buffer = output_buffer;
    mus.capacity = sizeof output_buffer;

    list_reader reader;
    start_list(reader, read_list_bytes, &list);
    const run_files files{mus_file, standard_output};
    looking_ahead ahead;
    // The copy reads the list ahead of itself for the helpers only where
    // it is a regular file: a pipe's writer may wait for the copy's output.
    ahead.policy.may_look_ahead = list_is_regular;
    ahead.policy.processors_of_process = usable_processors;
    ahead.policy.reads_side_by_side = calls_run_side_by_side();
    int status = add_listed_entries(reader, mus, files, ahead);
    // Only a run whose every byte reached the MUS file is reported as done.
    if (!close_output(mus) && status == status_ok) {
        say("Could not write MUS file - exiting.\n");
        status = status_failed;
    }
    if (status == status_ok)
        say("Done, i hope?\n");
    // Nobody waits for the helpers: they hold none of the run's files, and
    // the last one out frees what they share with the copy.
    stop_looking_ahead(ahead);
    stop_watching(ahead.warm);
    let_go(ahead.lines);
    close_file(list);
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
