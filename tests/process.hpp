// Runs a program as a child process and collects what it shows a caller.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct process_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs program with args (after the invocation name, which is the program
// path as given) in the working directory cwd. With no_argv, the program gets
// an empty argument vector (POSIX only).
process_result run_process(const std::filesystem::path &program,
                           const std::vector<std::string> &args, const std::filesystem::path &cwd,
                           bool no_argv = false);

// The directory of the running test executable.
std::filesystem::path own_directory();

#ifdef _WIN32
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

// The mkmus executable under test, built beside the test executables.
std::filesystem::path mkmus_path();

// Text as a program's standard output gives it in the platform's text mode:
// LF becomes CR LF on Windows.
std::string native(const std::string &text);
