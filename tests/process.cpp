#include "process.hpp"
#include "test_files.hpp"

#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {
std::uint64_t write_bound = default_write_bound;

// Thrown where a run reached the bound: the test fails with this at once,
// rather than going on to compare what such a run left.
struct past_bound : std::runtime_error {
    using std::runtime_error::runtime_error;
};
} // namespace

#ifdef _WIN32

void bound_writes(std::uint64_t bytes) {
    write_bound = bytes;
}

#else

void bound_writes(std::uint64_t bytes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        throw std::runtime_error("getrlimit failed");
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || bytes < limit.rlim_max
                         ? static_cast<rlim_t>(bytes)
                         : limit.rlim_max;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        throw std::runtime_error("setrlimit failed");
    write_bound = limit.rlim_cur;
}

#endif

namespace {
// Before any test starts a program, however it starts it: the programs a
// test forks and execs itself get the limit too.
[[maybe_unused]] const bool bounded_from_the_start = (bound_writes(default_write_bound), true);
} // namespace

#ifdef _WIN32

namespace {
// An unpaired surrogate, written as WTF-8 does (ED A0 80 to ED BF BF), is
// given to the child as that one UTF-16 unit; the rest is UTF-8.
bool wide_with_surrogates(const std::string &text, std::wstring &result) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t lone = text.find('\xed', at);
        const std::string part = text.substr(at, lone == std::string::npos ? lone : lone - at);
        const int size = static_cast<int>(part.size());
        const int length =
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, part.data(), size, nullptr, 0);
        if (size > 0 && length <= 0)
            return false;
        std::wstring units(static_cast<std::size_t>(length), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, part.data(), size, units.data(), length);
        result += units;
        if (lone == std::string::npos)
            break;
        if (lone + 2 >= text.size())
            return false;
        const auto second = static_cast<unsigned char>(text[lone + 1]);
        const auto third = static_cast<unsigned char>(text[lone + 2]);
        result += static_cast<wchar_t>(0xD000 | (second & 0x3F) << 6 | (third & 0x3F));
        at = lone + 3;
    }
    return true;
}

// Arguments are UTF-8 (or, where they are not, bytes in the ANSI code page),
// and the child gets them as UTF-16, as a shell would pass them.
std::wstring wide(const std::string &text) {
    if (text.empty())
        return std::wstring();
    std::wstring with_surrogates;
    if (text.find("\xed\xa0") != std::string::npos && wide_with_surrogates(text, with_surrogates))
        return with_surrogates;
    const int size = static_cast<int>(text.size());
    UINT code_page = CP_UTF8;
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) {
        code_page = CP_ACP;
        length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    }
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(code_page, 0, text.data(), size, result.data(), length);
    return result;
}

// Quotes one argument so that the C runtime's parser gives it back unchanged.
std::string quoted(const std::string &arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string result = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        result.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, '\\');
    result += '"';
    return result;
}

void read_all(HANDLE pipe, std::string &into) {
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        into.append(buffer, got);
}

// A file the run names, as the run finds it from its directory dir: the
// full name, in the \\?\ form for a drive's path, so that it is found at
// any length, past MAX_PATH too.
std::wstring named_from(const std::wstring &dir, const std::wstring &name) {
    const bool rooted = !name.empty() && (name[0] == L'\\' || name[0] == L'/' ||
                                          (name.size() > 1 && name[1] == L':'));
    const std::wstring given = rooted ? name : dir + L"\\" + name;
    const DWORD length = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    std::wstring full(length, L'\0');
    const DWORD got =
        length == 0 ? 0 : GetFullPathNameW(given.c_str(), length, full.data(), nullptr);
    if (got == 0 || got >= length)
        return given;
    full.resize(got);
    if (full.size() > 2 && full[1] == L':' && full[2] == L'\\')
        return L"\\\\?\\" + full;
    return full;
}

// A file's size as the file system tells it, by its name: nothing is opened
// that the run could find in its way. False for a directory or no file.
bool size_by_name(const std::wstring &name, std::uint64_t &size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    size = std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
    return true;
}

std::uint64_t directory_total(const std::wstring &dir) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    std::uint64_t total = 0;
    do
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            total += std::uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow;
    while (FindNextFileW(search, &found));
    FindClose(search);
    return total;
}

// What a run has written by now: its MUS file (the second argument) where
// that names a file, else its directory's total, inputs and all (the bound
// is well above what a test's directory holds); and standard output's file.
struct written_files {
    std::wstring mus, dir, out;

    std::uint64_t total() const {
        std::uint64_t mus_size = 0, out_size = 0;
        if (mus.empty() || !size_by_name(mus, mus_size))
            mus_size = directory_total(dir);
        if (!out.empty())
            size_by_name(out, out_size);
        return mus_size + out_size;
    }
};

// As a shell shows a process that the file-size limit (SIGXFSZ) ended.
constexpr UINT ended_past_bound = 128 + 25;

// How often the watchdog looks: a run that writes without end adds some
// MiB in that time, and a run within the bound is never touched.
constexpr DWORD watch_every_ms = 20;
} // namespace

process_result run_process(const std::filesystem::path &program,
                           const std::vector<std::string> &args, const std::filesystem::path &cwd,
                           const child_setup &setup) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
        !CreatePipe(&err_read, &err_write, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    if (setup.out == child_output::reader_gone) {
        CloseHandle(out_read);
        out_read = INVALID_HANDLE_VALUE;
    } else if (setup.out != child_output::pipe) {
        CloseHandle(out_write);
        out_write =
            setup.out == child_output::closed
                ? INVALID_HANDLE_VALUE
                : CreateFileA(setup.out_file.string().c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                              setup.out == child_output::file ? CREATE_ALWAYS : OPEN_EXISTING, 0,
                              nullptr);
        if (setup.out != child_output::closed && out_write == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot open " + setup.out_file.string());
        // As cmd opens for ">>": at the end of the file.
        if (setup.out == child_output::append)
            SetFilePointer(out_write, 0, nullptr, FILE_END);
    }
    HANDLE null_in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);

    std::wstring command_line = wide(quoted(program.string()));
    for (const auto &arg : args) {
        command_line += L' ';
        command_line += wide(quoted(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION child{};
    const std::wstring dir = cwd.wstring();
    const BOOL started = CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr,
                                        nullptr, TRUE, 0, nullptr, dir.c_str(), &startup, &child);
    if (out_write != INVALID_HANDLE_VALUE)
        CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(null_in);
    if (!started)
        throw std::runtime_error("cannot start " + program.string());

    // Wine has no file-size limit (ulimit -f would end Wine itself), so the
    // run is watched while it goes on.
    written_files watched;
    watched.dir = cwd.wstring();
    if (args.size() >= 2)
        watched.mus = named_from(watched.dir, wide(args[1]));
    if (setup.out != child_output::pipe && setup.out != child_output::closed &&
        setup.out != child_output::reader_gone)
        watched.out = named_from(watched.dir, setup.out_file.wstring());
    const std::uint64_t bound = write_bound;
    std::uint64_t written_past = 0;
    std::thread watchdog([&] {
        while (WaitForSingleObject(child.hProcess, watch_every_ms) == WAIT_TIMEOUT) {
            const std::uint64_t written = watched.total();
            if (written > bound) {
                TerminateProcess(child.hProcess, ended_past_bound);
                written_past = written;
                return;
            }
        }
    });

    process_result result;
    std::thread err_reader([&] { read_all(err_read, result.err); });
    if (setup.out == child_output::pipe)
        read_all(out_read, result.out);
    err_reader.join();
    watchdog.join();
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    result.status = static_cast<int>(code);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    if (out_read != INVALID_HANDLE_VALUE)
        CloseHandle(out_read);
    CloseHandle(err_read);
    if (written_past > 0)
        throw past_bound(program.string() + " was ended when it had written " +
                         std::to_string(written_past) + " bytes, past the bound of " +
                         std::to_string(bound) +
                         " on what a test's run may write: it wrote without end");
    return result;
}

std::filesystem::path own_directory() {
    char buffer[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    return std::filesystem::path(std::string(buffer, length)).parent_path();
}

#else

namespace {
void drain(int fd, std::string &into, bool &open) {
    char buffer[65536];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0)
        into.append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR)
        open = false;
}

// A file the run wrote that reached the file-size limit: its next write
// failed there (EFBIG, or SIGXFSZ), so the run wrote without end. Looked for
// in the run's directory, at its second argument and standard output's file.
void check_within_bound(const std::vector<std::string> &args, const std::filesystem::path &cwd,
                        const child_setup &setup) {
    std::vector<std::filesystem::path> files;
    if (args.size() >= 2)
        files.push_back(cwd / args[1]);
    if (!setup.out_file.empty())
        files.push_back(setup.out_file);
    std::error_code error;
    for (std::filesystem::directory_iterator entry(cwd, error), end; !error && entry != end;
         entry.increment(error))
        // The type as the directory tells it: only regular files are asked
        // their size.
        if (std::error_code unknown; entry->is_regular_file(unknown))
            files.push_back(entry->path());
    for (const auto &file : files) {
        std::error_code unknown;
        const auto size = std::filesystem::file_size(file, unknown);
        if (!unknown && size >= write_bound)
            throw past_bound(file.string() + " reached " + std::to_string(write_bound) +
                             " bytes, the bound on what a test's run may write: the run wrote "
                             "without end and was stopped there");
    }
}
} // namespace

process_result run_process(const std::filesystem::path &program,
                           const std::vector<std::string> &args, const std::filesystem::path &cwd,
                           const child_setup &setup) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    if (setup.out == child_output::reader_gone) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    const std::string out_file = setup.out_file.string();
    std::vector<std::string> argv_strings{program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    if (!setup.no_argv)
        for (auto &arg : argv_strings)
            argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string path = program.string();
    const std::string dir = cwd.string();

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int null_in = open("/dev/null", O_RDONLY);
        int out = out_pipe[1];
        if (setup.out == child_output::file)
            out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        else if (setup.out == child_output::append)
            out = open(out_file.c_str(), O_WRONLY | O_APPEND);
        else if (setup.out == child_output::update)
            out = open(out_file.c_str(), O_RDWR);
        if (chdir(dir.c_str()) != 0 || dup2(null_in, 0) < 0 || out < 0 || dup2(out, 1) < 0 ||
            dup2(err_pipe[1], 2) < 0)
            _exit(127);
        if (setup.out == child_output::closed)
            close(1);
        close(out_pipe[0]);
        close(err_pipe[0]);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    process_result result;
    bool out_open = setup.out == child_output::pipe, err_open = true;
    while (out_open || err_open) {
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                         {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            drain(out_pipe[0], result.out, out_open);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            drain(err_pipe[0], result.err, err_open);
    }
    if (out_pipe[0] >= 0)
        close(out_pipe[0]);
    close(err_pipe[0]);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    check_within_bound(args, cwd, setup);
    return result;
}

std::filesystem::path own_directory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

#endif

std::filesystem::path mkmus_path() {
    if (emulated)
        return own_directory() / "emulated" / "mkmus";
    return own_directory() / (on_windows ? "mkmus.exe" : "mkmus");
}

std::string native(const std::string &text) {
    if (!on_windows)
        return text;
    std::string result;
    result.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            result += '\r';
        result += c;
    }
    return result;
}
