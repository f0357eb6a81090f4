// Runs a program as a child process and collects what it shows a caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct process_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Where the child's standard output goes: a pipe read to its end, nowhere
// (closed), a pipe whose reader has gone, or a file opened as a shell's ">"
// (truncated), ">>" (appended to) or "1<>" (written from its start, kept)
// opens it.
enum class child_output { pipe, closed, reader_gone, file, append, update };

struct child_setup {
    child_output out = child_output::pipe;
    std::filesystem::path out_file; // for the file modes
    bool no_argv = false;           // an empty argument vector (POSIX only)
};

inline child_setup output_to(child_output out, std::filesystem::path file = {}) {
    child_setup setup;
    setup.out = out;
    setup.out_file = std::move(file);
    return setup;
}

// Runs program with args (after the invocation name, which is the program
// path as given) in the working directory cwd. Standard input is the null
// device; the error stream is always a pipe. What the run writes is bounded
// (see bound_writes): where it reached the bound, this throws, which fails
// the test at once.
process_result run_process(const std::filesystem::path &program,
                           const std::vector<std::string> &args, const std::filesystem::path &cwd,
                           const child_setup &setup = {});

// The most a test's run may write to a file. The largest MUS file a test
// writes is 120 MiB (the large tests aside); a run that copies its own MUS
// file into itself passes 256 MiB in about a second, long before the disk
// is full.
inline constexpr std::uint64_t default_write_bound = std::uint64_t{256} << 20;

// The bound for the runs started from now on, default_write_bound from the
// start. On Linux it is this process's file-size limit, which every program
// it starts inherits, through a shell or not (mkmus's writes past it fail),
// and run_process looks for a file that reached it. Under Wine, which such
// a limit kills, run_process watches what the run writes while it waits, and
// ends the run past the bound.
void bound_writes(std::uint64_t bytes);

// The directory of the running test executable.
std::filesystem::path own_directory();

#ifdef _WIN32
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

// The mkmus executable under test, built beside the test executables; under
// an emulator, the program beside them that runs it there.
std::filesystem::path mkmus_path();

// Text as a program's standard output gives it in the platform's text mode:
// LF becomes CR LF on Windows.
std::string native(const std::string &text);
