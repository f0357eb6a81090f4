#include "process.hpp"

#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

    process_result result;
    std::thread err_reader([&] { read_all(err_read, result.err); });
    if (setup.out == child_output::pipe)
        read_all(out_read, result.out);
    err_reader.join();
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    result.status = static_cast<int>(code);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    if (out_read != INVALID_HANDLE_VALUE)
        CloseHandle(out_read);
    CloseHandle(err_read);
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
    return result;
}

std::filesystem::path own_directory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

#endif

std::filesystem::path mkmus_path() {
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
