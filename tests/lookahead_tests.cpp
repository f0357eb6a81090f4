// The decisions of the helpers that look ahead, driven step by step: the
// test plays the copy, the clock, the fetches and the system's notices of
// changes, so nothing here depends on threads, timing or the state of the
// cache. Then the platform's part: what
// may be opened ahead; and the helpers themselves, with a test's reader
// standing in for the files.
#include "change_watch.hpp"
#include "fetch_cold.hpp"
#include "fetch_plan.hpp"
#include "lines_ahead.hpp"
#include "list_stream.hpp"
#include "lookahead_policy.hpp"
#include "platform.hpp"
#include "read_warm.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A helper's turn as the threads take it: what it may do, and the line it
// then reads, if any.
struct turn {
    next_step step;
    bool fetch = false;
    std::uint64_t line = 0;
};

turn take_turn(fetch_plan &plan, list_status status = list_line) {
    turn t;
    t.step = plan_next(plan);
    if (t.step.action == next_take_line) {
        t.fetch = plan_took(plan, status);
        t.line = plan.taken;
    }
    return t;
}

// Takes and fetches lines of the given size until the plan says to wait or
// stop; the lines fetched.
std::uint64_t fill_window(fetch_plan &plan, std::uint64_t size) {
    std::uint64_t fetched = 0;
    for (;;) {
        const turn t = take_turn(plan);
        if (t.step.action != next_take_line)
            return fetched;
        if (t.fetch) {
            const std::uint64_t room =
                cold::window_bytes - plan.held + cold::bytes_kept_while_opening;
            EXPECT_EQ(plan_fetching(plan, t.line, size),
                      std::min({size, cold::bytes_per_entry, room}));
            EXPECT_LE(plan.held, cold::window_bytes);
            plan_fetched(plan, prefetch_cold);
            ++fetched;
        }
    }
}

TEST(LookaheadPlan, TakesLinesInOrderUpToTheWindowThenWaitsForRoom) {
    fetch_plan plan;
    plan_copy_reached(plan, 1);
    EXPECT_EQ(fill_window(plan, 100), cold::window_lines);
    EXPECT_EQ(plan.taken, 1 + cold::window_lines) << "line 1 is the copy's, read and skipped";
    const next_step wait = plan_next(plan);
    ASSERT_EQ(wait.action, next_wait);
    // Woken only once a quarter of the window is free, not line by line.
    EXPECT_EQ(wait.wake_at, 1 + cold::refill_lines);
    plan_copy_reached(plan, wait.wake_at - 1);
    EXPECT_EQ(plan_next(plan).action, next_take_line) << "lines in the window may be taken";
    EXPECT_EQ(fill_window(plan, 100), cold::refill_lines - 1);
    EXPECT_LE(plan.taken, plan.copy_line + cold::window_lines);
}

TEST(LookaheadPlan, BytesAskedAheadStayWithinTheBound) {
    // Entries of 3 MiB: the bytes fill up long before the lines.
    fetch_plan plan;
    const std::uint64_t fetched = fill_window(plan, 3 * mib);
    EXPECT_EQ(fetched, cold::window_bytes / (3 * mib));
    EXPECT_LE(plan.held, cold::window_bytes);
    const next_step wait = plan_next(plan);
    ASSERT_EQ(wait.action, next_wait);
    EXPECT_EQ(wait.wake_at, 1u) << "the copy reaching line 1 frees 3 MiB, room for one more";
    plan_copy_reached(plan, 1);
    EXPECT_EQ(fill_window(plan, 3 * mib), 1u);
    // Large entries are asked for only up to bytes_per_entry each.
    fetch_plan large;
    EXPECT_EQ(fill_window(large, 200 * mib), cold::window_bytes / cold::bytes_per_entry);
    EXPECT_EQ(large.held, cold::window_bytes);
}

TEST(LookaheadPlan, RoomKeptWhileOpeningCountsAgainstTheBound) {
    // Helpers that have taken a line and not yet said its size hold a full
    // entry's room each, so many at once cannot pass the bound.
    fetch_plan plan;
    std::uint64_t taken = 0;
    while (take_turn(plan).step.action == next_take_line)
        ++taken;
    EXPECT_EQ(taken, cold::window_bytes / cold::bytes_kept_while_opening);
    EXPECT_EQ(plan.held, cold::window_bytes);
    // Two find small files and give most of their room back: one more fits.
    EXPECT_EQ(plan_fetching(plan, 1, 10), 10u);
    EXPECT_EQ(plan_next(plan).action, next_wait);
    EXPECT_EQ(plan_fetching(plan, 2, 0), 0u) << "a name that was no file to fetch";
    EXPECT_EQ(plan_next(plan).action, next_take_line);
    // A large one asks for no more than its line kept.
    EXPECT_EQ(plan_fetching(plan, 3, 100 * mib), cold::bytes_per_entry);
    EXPECT_LE(plan.held, cold::window_bytes);
}

TEST(LookaheadPlan, NeverALineTheCopyHasReached) {
    fetch_plan plan;
    turn first = take_turn(plan);
    ASSERT_TRUE(first.fetch);
    // The copy reaches the line while a helper opens it: nothing is asked.
    plan_copy_reached(plan, 1);
    EXPECT_EQ(plan_fetching(plan, first.line, 5000), 0u);
    EXPECT_EQ(plan.held, 0u);
    // The copy far ahead: its lines are read to be skipped, never fetched.
    plan_copy_reached(plan, 40);
    for (std::uint64_t line = 2; line <= 40; ++line) {
        const turn t = take_turn(plan);
        EXPECT_EQ(t.step.action, next_take_line);
        EXPECT_FALSE(t.fetch) << line;
    }
    EXPECT_TRUE(take_turn(plan).fetch) << "line 41 is ahead";
    // What was held for lines the copy passes is free again.
    plan_copy_reached(plan, 41);
    EXPECT_EQ(plan.held, 0u);
    // Lines never go back.
    plan_copy_reached(plan, 3);
    EXPECT_EQ(plan.copy_line, 41u);
}

TEST(LookaheadPlan, StopsAtTheEndOfTheListAndAtALineTooLongForAName) {
    for (const list_status status : {list_end, list_error, list_long_line}) {
        SCOPED_TRACE(status);
        fetch_plan plan;
        ASSERT_TRUE(take_turn(plan).fetch);
        const turn last = take_turn(plan, status);
        EXPECT_EQ(last.step.action, next_take_line);
        EXPECT_FALSE(last.fetch);
        // Nothing after it is read, by any helper, whatever the copy does.
        EXPECT_EQ(plan_next(plan).action, next_stop);
        plan_copy_reached(plan, 1);
        EXPECT_EQ(plan_next(plan).action, next_stop);
    }
}

TEST(LookaheadPlan, StopsWhenTheCacheHasTurnedWarm) {
    fetch_plan plan;
    for (unsigned i = 0; i < 10; ++i)
        plan_fetched(plan, prefetch_cold);
    for (unsigned i = 1; i < cold::warm_per_cold_that_stops * 10; ++i) {
        plan_fetched(plan, prefetch_warm);
        plan_fetched(plan, prefetch_skipped);
    }
    EXPECT_EQ(plan_next(plan).action, next_take_line) << "319 warm to 10 cold";
    plan_fetched(plan, prefetch_warm);
    EXPECT_EQ(plan_next(plan).action, next_take_line) << "320 to 10: a cold one in 32 keeps it";
    plan_fetched(plan, prefetch_warm);
    EXPECT_EQ(plan_next(plan).action, next_stop) << "321 to 10";
    // Fewer than 256 warm ones never stop it, with no cold one at all.
    fetch_plan early;
    for (unsigned i = 1; i < cold::warm_entries_that_stop; ++i)
        plan_fetched(early, prefetch_warm);
    EXPECT_EQ(plan_next(early).action, next_take_line);
    plan_fetched(early, prefetch_warm);
    EXPECT_EQ(plan_next(early).action, next_stop);
}

// Under qemu's user-mode emulator a run of these, whose helpers hand lines
// and slots on through atomics and condition variables, once hung with
// every thread asleep, which no native run of them has done: the
// emulator's translation of the orderings those handshakes need is not
// trusted, and they run natively only. mkmus itself starts no helper there.
#define SKIP_THREADS_UNDER_THE_EMULATOR()                                                          \
    do {                                                                                           \
        if (emulated)                                                                              \
            GTEST_SKIP() << "helpers' threads under the emulator: run natively only";              \
    } while (false)

// A helper that waits for the copy to reach a line is woken when the copy
// is at that line, not one later; and one that waits for a line to be
// listed is woken by the listing.
TEST(LookaheadLines, HelpersWakeWhenTheCopyReachesTheirLine) {
    SKIP_THREADS_UNDER_THE_EMULATOR();
    scratch_dir dir;
    std::string text;
    for (int i = 1; i <= 100; ++i)
        text += "line" + std::to_string(i) + "\n";
    write_file(dir / "list.txt", text);
    std::FILE *list = std::fopen((dir / "list.txt").string().c_str(), "rb");
    ASSERT_NE(list, nullptr);
    list_reader reader;
    start_list(reader, list);
    lines_ahead lines;
    ASSERT_TRUE(make_lines_ahead(lines, 16, 4, 0));
    std::mutex seen_lock;
    std::condition_variable seen;
    std::uint64_t woken_at = 0;
    std::thread helper([&] {
        std::unique_lock<std::mutex> lock(lines.lock);
        while (lines.copy_line.load() < 5)
            wait_for_copy(lines, lock, 5);
        lock.unlock();
        const std::lock_guard<std::mutex> told(seen_lock);
        woken_at = lines.copy_line.load();
        seen.notify_all();
    });
    std::string name;
    for (std::uint64_t line = 1; line <= 5; ++line) {
        if (line == 5) {
            // The helper asleep for line 5: it has told so, and given the
            // lock up in its wait.
            while (lines.wake_at.load() != 5)
                std::this_thread::yield();
            const std::lock_guard<std::mutex> asleep(lines.lock);
        }
        ASSERT_EQ(next_line(&lines, reader, line, name), list_line);
        EXPECT_EQ(name, "line" + std::to_string(line));
    }
    {
        // The copy stays at line 5: the helper must have been woken by it.
        std::unique_lock<std::mutex> lock(seen_lock);
        EXPECT_TRUE(seen.wait_for(lock, std::chrono::seconds(60), [&] { return woken_at != 0; }))
            << "the copy at the helper's line did not wake it";
    }
    // Listed ahead: taken at once.
    EXPECT_TRUE(wait_until_listed(lines, 6));
    // A helper never woken is let go by the stop, so the test ends either way.
    stop_helpers(lines);
    helper.join();
    EXPECT_EQ(woken_at, 5u);
    // Listed ahead, within the slots.
    EXPECT_LE(lines.listed.load(), 5u + 16u - 1u);
    EXPECT_FALSE(wait_until_listed(lines, 7)) << "stopped";
    delete[] lines.slots;
    std::fclose(list);
}

// An emulator may refuse what keeps the helpers apart (qemu 7.2 has no
// openat2): mkmus then starts none, and these have nothing to run.
const char *const helpers_refused = "the emulator refuses the calls that keep helpers apart";

class OpenAhead : public testing::Test {
  protected:
    void SetUp() override {
        if (emulated && !prepare_helpers())
            GTEST_SKIP() << helpers_refused;
        ASSERT_TRUE(prepare_helpers());
    }
    std::uint64_t size = 0;
    native_file opened(const std::string &name, const file_identity &output = {},
                       const file_identity &standard_output = {}) {
        return open_ahead((dir / name).string(), output, standard_output, size);
    }
    scratch_dir dir;
};

// A regular file with bytes is opened, through its object, and its size told.
TEST_F(OpenAhead, OpensRegularFilesWithBytes) {
    write_file(dir / "in.asf", made_up_bytes(5000, 1));
    std::vector<std::string> names{"in.asf"};
#ifndef _WIN32
    fs::create_symlink("in.asf", dir / "link");
    names.push_back("link");
#endif
    for (const auto &name : names) {
        const native_file file = opened(name);
        ASSERT_NE(file, no_file) << name;
        EXPECT_EQ(size, 5000u);
#ifdef _WIN32
        EXPECT_NE(fetch_ahead(file, size), prefetch_skipped);
#else
        // Just written, it is in the cache: the test owns it, so its access
        // time is kept and the look is made.
        EXPECT_EQ(fetch_ahead(file, size), prefetch_warm);
#endif
        close_file(file);
    }
}

// Nothing else is opened for reading: not an empty file, a directory, a
// device, a missing name, nor the files the run writes, by any name.
TEST_F(OpenAhead, RefusesAllElse) {
    write_file(dir / "empty", "");
    write_file(dir / "out.mus", "MUS");
    write_file(dir / "shown.txt", "progress");
    fs::create_directory(dir / "sub");
    std::vector<std::string> names{"empty", "sub", "missing", "out.mus", "shown.txt"};
#ifdef _WIN32
    const std::vector<std::string> devices{"NUL", "CON", "COM1", "nul.txt", "\\\\.\\NUL"};
#else
    fs::create_symlink("out.mus", dir / "to-mus");
    names.push_back("to-mus");
    // Nor anything off the mount a name starts on, or behind a link of
    // /proc that stands for an open file: /proc, /sys and /dev answer from
    // no disk, and a link that leaves the mount leads anywhere.
    fs::create_symlink("/proc/self/cmdline", dir / "to-proc");
    names.push_back("to-proc");
    const std::vector<std::string> devices{"/dev/zero",
                                           "/dev/null",
                                           "/proc/self/cmdline",
                                           "/proc/self/fd/0",
                                           "/sys/devices/system/cpu/online",
                                           dir.path().string() + "/../../proc/self/cmdline"};
#endif
    const file_identity mus = identify_name((dir / "out.mus").string().c_str());
    const file_identity shown = identify_name((dir / "shown.txt").string().c_str());
    for (const auto &name : names) {
        EXPECT_EQ(opened(name, mus, shown), no_file) << name;
        EXPECT_EQ(size, 0u);
    }
    for (const auto &device : devices)
        EXPECT_EQ(open_ahead(device, mus, shown, size), no_file) << device;
    EXPECT_EQ(open_ahead(std::string("in\0x", 4), mus, shown, size), no_file);
}

#ifdef _WIN32
// A named pipe with one instance is not opened ahead: the instance stays for
// the one client that opens it at its turn, and gets its bytes.
TEST_F(OpenAhead, NamedPipeKeepsItsOneInstance) {
    const std::string name = "\\\\.\\pipe\\mkmus-ahead-" + std::to_string(GetCurrentProcessId());
    const std::wstring wide(name.begin(), name.end());
    HANDLE server = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_ahead(name, {}, {}, size), no_file);
    HANDLE client = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << "the pipe's instance was used up";
    DWORD put = 0, got = 0;
    EXPECT_TRUE(WriteFile(server, "PIPE", 4, &put, nullptr));
    char bytes[8] = {};
    EXPECT_TRUE(ReadFile(client, bytes, sizeof bytes, &got, nullptr));
    EXPECT_EQ(std::string(bytes, got), "PIPE");
    CloseHandle(client);
    CloseHandle(server);
}
#endif

#ifndef _WIN32
// A FIFO whose writer waits in its open, by its name or through a link, is
// not opened: the writer is not let go, and its bytes reach the reader who
// opens it later.
TEST_F(OpenAhead, FifoWithAWaitingWriterIsNotOpened) {
    const fs::path fifo = dir / "m.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("m.fifo", dir / "link");
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int out = open(fifo.c_str(), O_WRONLY);
        _exit(out >= 0 && ::write(out, "FIFO", 4) == 4 ? 0 : 1);
    }
    EXPECT_EQ(opened("m.fifo"), no_file);
    EXPECT_EQ(opened("link"), no_file);
    const int in = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    char got[8] = {};
    EXPECT_EQ(read(in, got, sizeof got), 4);
    close(in);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer lost its bytes";
}
#endif

#ifdef __linux__
// The threads of the process now, by their numbers.
std::set<std::string> threads_now() {
    std::set<std::string> ids;
    for (const auto &task : fs::directory_iterator("/proc/self/task"))
        ids.insert(task.path().filename().string());
    return ids;
}

// Waits until no thread is left that was not there before: a helper that
// was let go ends by itself, and nobody joins it.
bool only_threads_of(const std::set<std::string> &before) {
    for (int tries = 0; tries < 60000; ++tries) {
        const auto now = threads_now();
        if (std::includes(before.begin(), before.end(), now.begin(), now.end()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
#endif

// The copy's side of a run with helpers, from the copy's line 1: the list,
// its reader and the lines the helpers are given.
struct run_with_helpers {
    scratch_dir dir;
    std::vector<std::string> names;
    std::FILE *list = nullptr;
    list_reader reader;
    lines_ahead *lines = nullptr;

    explicit run_with_helpers(std::vector<std::string> listed, const std::string &tail = "")
        : names(std::move(listed)) {
        std::string text;
        for (const auto &name : names)
            text += name + "\n";
        write_file(dir / "list.txt", text + tail);
        list = std::fopen((dir / "list.txt").string().c_str(), "rb");
        start_list(reader, list);
        std::string first;
        read_list_line(reader, first, max_name_length);
    }
    ~run_with_helpers() {
        end();
        std::fclose(list);
    }
    void end() {
        if (lines != nullptr)
            stop_helpers(*lines);
        let_go(lines);
        lines = nullptr;
    }
    list_status line(std::uint64_t number, std::string &name) {
        return next_line(lines, reader, number, name);
    }
};

// Cold helpers, started and let go at any point of a list, all end by
// themselves, whether they were fetching or waiting for the copy; and the
// copy is handed every line in order, as read alone.
TEST(LookaheadCold, HelpersEndByThemselvesAndTheCopyGetsEveryLine) {
    SKIP_THREADS_UNDER_THE_EMULATOR();
    if (emulated && !prepare_helpers())
        GTEST_SKIP() << helpers_refused;
    ASSERT_TRUE(prepare_helpers());
#ifdef __linux__
    // A sanitizer's runtime may have threads of its own, started with the
    // first thread of the program's: one is started and ended first.
    std::thread([] {}).join();
    const auto before = threads_now();
#endif
    for (const std::uint64_t stop_at : {2u, 300u, 599u, 700u}) {
        SCOPED_TRACE(stop_at);
        std::vector<std::string> names;
        for (int i = 0; i < 600; ++i)
            names.push_back("in" + std::to_string(i));
        run_with_helpers run(names);
        for (const auto &name : names)
            write_file(run.dir / name, made_up_bytes(100, static_cast<unsigned>(name.size())));
        ASSERT_NE(start_cold_fetching(1, {}, {}, 8, run.lines), nullptr);
        std::string name;
        for (std::uint64_t line = 2; line <= names.size() && line <= stop_at; ++line) {
            ASSERT_EQ(run.line(line, name), list_line);
            EXPECT_EQ(name, names[line - 1]);
        }
        run.end();
#ifdef __linux__
        EXPECT_TRUE(only_threads_of(before)) << "a helper still runs";
#endif
    }
}

// Warm, a test's reader stands for the files: each name's bytes are the
// name itself, a name that ends in '!' is left to the copy, one that ends
// in '?' fails after its bytes, and the lines in gated are held until the
// test lets them go. It records every call.
struct test_reader {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> gated;   // held until let go
    std::vector<std::string> read; // every name a helper asked for, in turn
    std::size_t held = 0;          // helpers inside the reader now
};
test_reader reader_state;

entry_read test_read(const std::string &name, const file_identity &, const file_identity &,
                     char *bytes, std::size_t capacity, std::size_t &size,
                     file_identity &identity) {
    std::unique_lock<std::mutex> lock(reader_state.lock);
    reader_state.read.push_back(name);
    ++reader_state.held;
    reader_state.changed.notify_all();
    reader_state.changed.wait(lock, [&] { return reader_state.gated.count(name) == 0; });
    --reader_state.held;
    reader_state.changed.notify_all();
    if (name.back() == '!' || name.size() > capacity)
        return entry_left;
    name.copy(bytes, name.size());
    size = name.size();
    identity = {};
    return name.back() == '?' ? entry_read_failed : entry_read_whole;
}

void reset_reader(const std::set<std::string> &gated = {}) {
    const std::lock_guard<std::mutex> lock(reader_state.lock);
    reader_state.gated = gated;
    reader_state.read.clear();
    reader_state.held = 0;
}

void wait_until_held(std::size_t helpers) {
    std::unique_lock<std::mutex> lock(reader_state.lock);
    reader_state.changed.wait(lock, [&] { return reader_state.held == helpers; });
}

void let_go() {
    const std::lock_guard<std::mutex> lock(reader_state.lock);
    reader_state.gated.clear();
    reader_state.changed.notify_all();
}

std::size_t times_read(const std::string &name) {
    const std::lock_guard<std::mutex> lock(reader_state.lock);
    return static_cast<std::size_t>(
        std::count(reader_state.read.begin(), reader_state.read.end(), name));
}

// The highest line whose name a helper asked for (entryN is line N).
std::uint64_t highest_read() {
    const std::lock_guard<std::mutex> lock(reader_state.lock);
    std::uint64_t highest = 0;
    for (const auto &name : reader_state.read)
        if (name.rfind("entry", 0) == 0)
            highest = std::max<std::uint64_t>(highest, std::stoull(name.substr(5)));
    return highest;
}

#ifdef __linux__
// Waits until the thread sleeps (in a wait of its own, not on its way to
// one): what the test lets go then meets the thread's wait.
void wait_until_asleep(pid_t thread) {
    const std::string stat = "/proc/self/task/" + std::to_string(thread) + "/stat";
    for (;;) {
        const std::string text = read_file(stat);
        const std::size_t after_name = text.rfind(')');
        if (after_name != std::string::npos && text.compare(after_name, 3, ") S") == 0)
            return;
        std::this_thread::yield();
    }
}
#endif

// Lets the held helpers go from another thread once the calling thread
// sleeps (where that can be seen; elsewhere at once), so that what the
// caller does next meets them still held.
std::thread let_go_once_asleep() {
#ifdef __linux__
    const pid_t caller = static_cast<pid_t>(syscall(SYS_gettid));
    return std::thread([caller] {
        wait_until_asleep(caller);
        let_go();
    });
#else
    return std::thread(let_go);
#endif
}

// The copy's side of a warm run over names, from the copy's line 1: every
// line in turn, and what it took of each.
constexpr unsigned warm_helpers = 8;

struct warm_run : run_with_helpers {
    warm_reading *reading = nullptr;

    explicit warm_run(std::vector<std::string> listed, const std::string &tail = "")
        : run_with_helpers(std::move(listed), tail) {
        reading = start_warm_reading(1, {}, {}, warm_helpers, lines, test_read);
    }
    // The copy's turn at line: the name it is handed, and the bytes a helper
    // read for it, or "" where it is left to the copy.
    std::string take(std::uint64_t number, std::string &bytes) {
        std::string name;
        EXPECT_EQ(line(number, name), list_line) << number;
        prepared_entry entry;
        bytes = take_prepared(reading, number, entry) ? std::string(entry.bytes, entry.size) : "";
        read_failed = entry.read_failed;
        return name;
    }
    bool read_failed = false; // at the last line taken
};

std::vector<std::string> numbered(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 1; i <= count; ++i)
        names.push_back("entry" + std::to_string(i) + (i % 7 == 0 ? "!" : i % 11 == 0 ? "?" : ""));
    return names;
}

// Every line is handed on in list order, with the bytes of its own entry
// where a helper read it; an entry is read at most once, and one that is
// left to the copy (unread, or read in vain) never reaches it as bytes.
TEST(LookaheadWarm, EntriesInListOrderEachReadAtMostOnce) {
    SKIP_THREADS_UNDER_THE_EMULATOR();
    reset_reader();
    warm_run run(numbered(2000));
    ASSERT_NE(run.reading, nullptr);
    std::vector<bool> prepared;
    for (std::uint64_t line = 2; line <= run.names.size(); ++line) {
        std::string bytes;
        EXPECT_EQ(run.take(line, bytes), run.names[line - 1]);
        if (!bytes.empty()) {
            EXPECT_EQ(bytes, run.names[line - 1]);
            // A read that failed comes with the bytes read before it.
            EXPECT_EQ(run.read_failed, bytes.back() == '?') << bytes;
        }
        prepared.push_back(!bytes.empty());
    }
    std::string name;
    EXPECT_EQ(run.line(run.names.size() + 1, name), list_end);
    run.end();
    for (std::uint64_t line = 2; line <= run.names.size(); ++line) {
        const std::string &entry = run.names[line - 1];
        EXPECT_LE(times_read(entry), 1u) << entry;
        // One the copy was left with, though it could be read, was never
        // read: the copy took it before any helper did.
        if (prepared[line - 2] || entry.back() != '!') {
            EXPECT_EQ(times_read(entry), prepared[line - 2] ? 1u : 0u) << entry;
        }
        if (entry.back() == '!') {
            EXPECT_FALSE(prepared[line - 2]) << entry;
        }
    }
    EXPECT_EQ(times_read(run.names[0]), 0u) << "the copy's own line";
}

// The copy waits for an entry in a helper's hands, then takes its bytes:
// it neither opens it itself nor goes on without it.
TEST(LookaheadWarm, CopyWaitsForTheEntryInAHelpersHands) {
    SKIP_THREADS_UNDER_THE_EMULATOR();
    reset_reader({"entry2"});
    warm_run run(numbered(40));
    ASSERT_NE(run.reading, nullptr);
    std::string name;
    ASSERT_EQ(run.line(2, name), list_line);
    {
        std::unique_lock<std::mutex> lock(reader_state.lock);
        reader_state.changed.wait(lock, [] { return reader_state.held == 1; });
    }
    std::thread letting_go = let_go_once_asleep();
    prepared_entry entry;
    EXPECT_TRUE(take_prepared(run.reading, 2, entry));
    EXPECT_EQ(std::string(entry.bytes, entry.size), "entry2");
    letting_go.join();
    EXPECT_EQ(times_read("entry2"), 1u);
}

// Helpers stopped in the middle of a run finish the entries in their hands
// and take no other: the lines already listed are still handed on, those
// read with their bytes, the rest left to the copy, and the list goes on.
TEST(LookaheadWarm, StoppedHelpersLeaveTheRestToTheCopy) {
    SKIP_THREADS_UNDER_THE_EMULATOR();
    const std::vector<std::string> names = numbered(600);
    reset_reader({names.begin() + 1, names.end()});
    warm_run run(names);
    ASSERT_NE(run.reading, nullptr);
    std::string name;
    ASSERT_EQ(run.line(2, name), list_line);
    wait_until_held(warm_helpers);
    std::thread letting_go = let_go_once_asleep();
    stop_helpers(*run.lines);
    letting_go.join();
    std::size_t read_before = 0;
    {
        const std::lock_guard<std::mutex> lock(reader_state.lock);
        read_before = reader_state.read.size();
    }
#ifdef __linux__
    // Let go only once the copy slept in its stop: no helper took another.
    EXPECT_EQ(read_before, warm_helpers);
#endif
    prepared_entry entry;
    EXPECT_TRUE(take_prepared(run.reading, 2, entry) || names[1].back() == '!');
    for (std::uint64_t line = 3; line <= names.size(); ++line) {
        std::string bytes;
        EXPECT_EQ(run.take(line, bytes), names[line - 1]);
        if (!bytes.empty()) {
            EXPECT_EQ(times_read(names[line - 1]), 1u);
        }
    }
    const std::lock_guard<std::mutex> lock(reader_state.lock);
    EXPECT_EQ(reader_state.read.size(), read_before) << "read after the stop";
}

// The copy lists no further ahead than there are slots, and never past a
// line too long for a name: that line comes at its turn, with its start and
// the list read up to there, and no name after it is ever read.
TEST(LookaheadWarm, ListsWithinTheSlotsAndNeverPastALongLine) {
    SKIP_THREADS_UNDER_THE_EMULATOR();
    reset_reader();
    const std::vector<std::string> names = numbered(700);
    const std::string long_line(max_name_length + 10, 'n');
    warm_run run(names, long_line + "\nafter1\nafter2\n");
    ASSERT_NE(run.reading, nullptr);
    for (std::uint64_t line = 2; line <= names.size(); ++line) {
        std::string bytes;
        run.take(line, bytes);
        // Whatever a helper has read so far was listed.
        EXPECT_LE(highest_read(), line + warm::slots - 1) << line;
    }
    std::string name;
    EXPECT_EQ(run.line(names.size() + 1, name), list_long_line);
    EXPECT_EQ(name, long_line.substr(0, name.size()));
    run.end();
    EXPECT_EQ(times_read("after1"), 0u);
    EXPECT_EQ(times_read("after2"), 0u);
}
// The list read to its end ahead of the copy is read on at the copy's turn
// there: lines written to it meanwhile are taken, as the copy alone would
// take them.
TEST(LookaheadWarm, LinesWrittenToTheListMeanwhileAreRead) {
    SKIP_THREADS_UNDER_THE_EMULATOR();
    reset_reader();
    warm_run run(numbered(20));
    ASSERT_NE(run.reading, nullptr);
    std::string bytes;
    EXPECT_EQ(run.take(2, bytes), run.names[1]);
    {
        std::FILE *more = std::fopen((run.dir / "list.txt").string().c_str(), "ab");
        ASSERT_NE(more, nullptr);
        std::fputs("late1\nlate2\n", more);
        std::fclose(more);
    }
    for (std::uint64_t line = 3; line <= run.names.size(); ++line)
        EXPECT_EQ(run.take(line, bytes), run.names[line - 1]);
    std::string name;
    EXPECT_EQ(run.line(21, name), list_line);
    EXPECT_EQ(name, "late1");
    EXPECT_EQ(run.line(22, name), list_line);
    EXPECT_EQ(name, "late2");
    EXPECT_EQ(run.line(23, name), list_end);
}
} // namespace

namespace {
// What the process may use, as the platform would answer.
unsigned processors_told = 0;
unsigned told_processors() {
    return processors_told;
}

// A policy for a run whose list is a regular file, on processors.
lookahead_policy policy_on(unsigned processors, bool side_by_side = true) {
    lookahead_policy policy;
    policy.may_look_ahead = true;
    processors_told = processors;
    policy.processors_of_process = told_processors;
    policy.reads_side_by_side = side_by_side;
    return policy;
}

// Feeds inputs of size, cold or warm, each taking seconds_each; the answer
// to the last.
policy_answer feed(lookahead_policy &policy, unsigned count, std::int64_t size, bool cold,
                   double &clock, double seconds_each = 0.001, bool read_ahead = false) {
    policy_answer answer = policy_nothing;
    for (unsigned i = 0; i < count; ++i) {
        clock += seconds_each;
        // As the copy does: the clock is read only where the policy asks.
        const double ended = policy_needs_time(policy) ? clock : 0;
        answer = policy_saw(policy, {size, cold, ended, read_ahead});
        if (answer != policy_nothing && i + 1 < count)
            ADD_FAILURE() << "answered " << answer << " at input " << i + 1 << " of " << count;
    }
    return answer;
}
} // namespace

// Warm helpers start after 64 small inputs with bytes in a row, found in the
// cache, only where at least 4 processors are there for them and the
// system's calls run side by side; empty inputs neither count nor break the
// row, a large or a cold one breaks it; 16 KiB less one byte is small, 16
// KiB is not.
TEST(LookaheadPolicy, WarmStartsAfterARowOfSmallInputsWithBytes) {
    double clock = 0;
    struct row {
        unsigned processors;
        bool side_by_side;
        policy_answer last;
    };
    for (const row r : {row{4, true, policy_start_warm}, row{15, true, policy_start_warm},
                        row{3, true, policy_nothing}, row{2, true, policy_nothing},
                        row{8, false, policy_nothing}}) {
        SCOPED_TRACE(r.processors);
        lookahead_policy policy = policy_on(r.processors, r.side_by_side);
        EXPECT_EQ(feed(policy, 63, 100, false, clock), policy_nothing);
        EXPECT_EQ(feed(policy, 1, policy::warm_largest_input, false, clock), r.last);
    }
    lookahead_policy policy = policy_on(8);
    EXPECT_EQ(feed(policy, 40, 100, false, clock), policy_nothing);
    EXPECT_EQ(feed(policy, 1000, 0, false, clock), policy_nothing) << "empty ones";
    EXPECT_EQ(feed(policy, 24, 100, false, clock), policy_start_warm) << "40 and 24 make a row";
    for (const std::int64_t breaking : {std::int64_t{16 << 10}, std::int64_t{1 << 20}}) {
        lookahead_policy broken = policy_on(8);
        EXPECT_EQ(feed(broken, 63, 100, false, clock), policy_nothing);
        EXPECT_EQ(feed(broken, 1, breaking, false, clock), policy_nothing);
        EXPECT_EQ(feed(broken, 63, 100, false, clock), policy_nothing) << breaking;
        EXPECT_EQ(feed(broken, 1, 100, false, clock), policy_start_warm) << breaking;
    }
    lookahead_policy cold_one = policy_on(8);
    EXPECT_EQ(feed(cold_one, 63, 100, false, clock), policy_nothing);
    EXPECT_EQ(feed(cold_one, 1, 100, true, clock), policy_nothing);
    EXPECT_EQ(feed(cold_one, 63, 100, false, clock), policy_nothing);
    EXPECT_EQ(feed(cold_one, 1, 100, false, clock), policy_start_warm);
}

// 20,000 empty files start nothing, warm or cold.
TEST(LookaheadPolicy, EmptyInputsStartNothing) {
    double clock = 0;
    lookahead_policy policy = policy_on(15);
    EXPECT_EQ(feed(policy, 20000, 0, false, clock), policy_nothing);
    EXPECT_EQ(feed(policy, 20000, 0, true, clock), policy_nothing);
    EXPECT_FALSE(policy.warm_asked);
    EXPECT_EQ(policy.processors, 0u) << "asked before any start was due";
}

// Cold helpers start once 4 inputs with bytes had to wait for the disk,
// and at least half of those read; on any number of processors. Where warm
// helpers were declined, cold ones may still start later.
TEST(LookaheadPolicy, ColdStartsWhenHalfTheInputsWaitedForTheDisk) {
    double clock = 0;
    lookahead_policy policy = policy_on(1);
    EXPECT_EQ(feed(policy, 3, 100, true, clock), policy_nothing);
    EXPECT_EQ(feed(policy, 4, 100, false, clock), policy_nothing);
    EXPECT_EQ(feed(policy, 1, 100, true, clock), policy_start_cold) << "4 of 8";
    lookahead_policy few = policy_on(1);
    EXPECT_EQ(feed(few, 3, 100, true, clock), policy_nothing);
    EXPECT_EQ(feed(few, 5, 100, false, clock), policy_nothing);
    EXPECT_EQ(feed(few, 1, 100, true, clock), policy_nothing) << "4 of 9";
    EXPECT_EQ(feed(few, 1, 100, true, clock), policy_start_cold) << "5 of 10";
    lookahead_policy empty_cold = policy_on(1);
    EXPECT_EQ(feed(empty_cold, 100, 0, true, clock), policy_nothing) << "empty ones";
    // A long warm start on one processor: warm declined, cold later.
    lookahead_policy declined = policy_on(1);
    EXPECT_EQ(feed(declined, 70, 100, false, clock), policy_nothing);
    EXPECT_TRUE(declined.warm_asked);
    EXPECT_EQ(feed(declined, 69, 100, true, clock), policy_nothing);
    EXPECT_EQ(feed(declined, 1, 100, true, clock), policy_start_cold) << "70 of 140";
    // And where warm helpers could not start.
    lookahead_policy failed = policy_on(8);
    EXPECT_EQ(feed(failed, 64, 100, false, clock), policy_start_warm);
    policy_started(failed, warm_lookahead, false);
    EXPECT_EQ(feed(failed, 62, 100, true, clock), policy_nothing);
    EXPECT_EQ(feed(failed, 1, 100, true, clock), policy_start_cold) << "63 of 126";
    policy_started(failed, cold_lookahead, true);
    EXPECT_EQ(feed(failed, 1000, 100, true, clock), policy_nothing) << "started once";
}

// With warm helpers, each row of 256 small inputs is timed against the
// copy's own rate before they started: two rows in a row not a twentieth
// faster, and they stop for the rest of the run; one slow row among fast
// ones (a stall of a few milliseconds) does not. A large input starts the
// row again.
TEST(LookaheadPolicy, WarmHelpersThatDoNotPayStop) {
    double clock = 0;
    lookahead_policy policy = policy_on(8);
    EXPECT_EQ(feed(policy, 64, 100, false, clock, 0.001), policy_start_warm);
    policy_started(policy, warm_lookahead, true);
    EXPECT_DOUBLE_EQ(policy.copy_alone, 0.001);
    // The first row, while they get ahead, is not judged, however slow.
    EXPECT_EQ(feed(policy, 257, 100, false, clock, 0.003, true), policy_nothing);
    // Faster: they go on, row after row.
    EXPECT_EQ(feed(policy, 257 * 3, 100, false, clock, 0.0004, true), policy_nothing);
    // A large input among slow ones breaks the row: 200 slow ones, then
    // 256 fast ones are a row of their own.
    EXPECT_EQ(feed(policy, 200, 100, false, clock, 0.002, true), policy_nothing);
    EXPECT_EQ(feed(policy, 1, 1 << 20, false, clock, 0.05), policy_nothing);
    EXPECT_EQ(feed(policy, 257, 100, false, clock, 0.0004, true), policy_nothing);
    EXPECT_EQ(feed(policy, 257, 100, false, clock, 0.00094, true), policy_nothing);
    // One row stalled, between fast ones: they go on.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(feed(policy, 257, 100, false, clock, 0.003, true), policy_nothing);
        EXPECT_EQ(feed(policy, 257, 100, false, clock, 0.0004, true), policy_nothing);
    }
    // Hardly faster than alone, twice in a row: stopped, for good.
    EXPECT_EQ(feed(policy, 257, 100, false, clock, 0.00096, true), policy_nothing);
    EXPECT_EQ(feed(policy, 257, 100, false, clock, 0.00096, true), policy_stop);
    EXPECT_TRUE(policy.stopped);
    EXPECT_EQ(feed(policy, 1000, 100, true, clock), policy_nothing);
    EXPECT_FALSE(policy_needs_time(policy));
}

// Warm helpers with nothing to read stop: 256 inputs in a row that helpers
// looked at and left, whatever they are (empty, large, not regular files);
// those the copy got to first do not count.
TEST(LookaheadPolicy, WarmHelpersWithNothingToReadStop) {
    double clock = 0;
    for (const std::int64_t size :
         {std::int64_t{0}, std::int64_t{1} << 20, std::int64_t{-1}, std::int64_t{100}}) {
        SCOPED_TRACE(size);
        lookahead_policy policy = policy_on(8);
        EXPECT_EQ(feed(policy, 64, 100, false, clock), policy_start_warm);
        policy_started(policy, warm_lookahead, true);
        // Read ahead now and then: they go on.
        for (int round = 0; round < 4; ++round) {
            for (int i = 0; i < 255; ++i) {
                clock += 0.0001;
                EXPECT_EQ(policy_saw(policy, {size, false, clock, false, true}), policy_nothing);
            }
            clock += 0.0001;
            EXPECT_EQ(policy_saw(policy, {100, false, clock, true}), policy_nothing);
        }
        for (int i = 0; i < 1000; ++i) {
            clock += 0.0001;
            EXPECT_EQ(policy_saw(policy, {size, false, clock, false, false}), policy_nothing)
                << "the copy got there first";
        }
        for (int i = 0; i < 255; ++i) {
            clock += 0.0001;
            EXPECT_EQ(policy_saw(policy, {size, false, clock, false, true}), policy_nothing);
        }
        clock += 0.0001;
        EXPECT_EQ(policy_saw(policy, {size, false, clock, false, true}), policy_stop)
            << "256 in a row";
    }
}

// How many helpers: warm ones one fewer than the processors, at most 8;
// cold ones 8 per processor, at most 32.
TEST(LookaheadPolicy, HelpersForTheProcessors) {
    struct row {
        unsigned processors, warm, cold;
    };
    for (const row r :
         {row{1, 0, 8}, row{2, 1, 16}, row{4, 3, 32}, row{9, 8, 32}, row{64, 8, 32}}) {
        lookahead_policy policy = policy_on(r.processors);
        EXPECT_EQ(helpers_of(policy, warm_lookahead), r.warm) << r.processors;
        EXPECT_EQ(helpers_of(policy, cold_lookahead), r.cold) << r.processors;
    }
}

#ifndef _WIN32
// A CPU quota bounds the processors, as cgroups v2 and v1 write it: the
// least on the way from the process's group to the top, rounded up.
TEST(UsableProcessors, QuotaOfTheGroupsOnTheWay) {
    scratch_dir dir;
    const std::string root = dir.path().string();
    const auto write = [&](const std::string &file, const std::string &text) {
        fs::create_directories((dir / file).parent_path());
        write_file(dir / file, text);
    };
    write("self",
          "12:pids:/\n4:cpu,cpuacct:/jobs/one\n1:name=systemd:/jobs/one\n0::/kube/pod/box\n");
    EXPECT_EQ(quota_processors((dir / "self").c_str(), root), 0u) << "none set";
    write("kube/pod/box/cpu.max", "max 100000\n");
    write("kube/pod/cpu.max", "250000 100000\n");
    EXPECT_EQ(quota_processors((dir / "self").c_str(), root), 3u) << "2.5, rounded up";
    write("kube/cpu.max", "150000 100000\n");
    EXPECT_EQ(quota_processors((dir / "self").c_str(), root), 2u) << "the least on the way";
    write("cpu,cpuacct/jobs/one/cpu.cfs_quota_us", "50000\n");
    write("cpu,cpuacct/jobs/one/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(quota_processors((dir / "self").c_str(), root), 1u) << "v1 beside v2";
    write("v1only", "3:cpu:/a\n");
    write("cpu/a/cpu.cfs_quota_us", "-1\n");
    write("cpu/a/cpu.cfs_period_us", "100000\n");
    write("cpu/cpu.cfs_quota_us", "400000\n");
    write("cpu/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(quota_processors((dir / "v1only").c_str(), root), 4u) << "-1 is none";
    EXPECT_EQ(quota_processors((dir / "missing").c_str(), root), 0u);
    EXPECT_GE(usable_processors(), 1u);
}
#endif

// A small entry is read whole up to a slot's size less one byte; one of a
// slot's size or more is never opened, so that one that grows is read at
// the copy's turn, as alone.
TEST(LookaheadWarm, SmallEntriesUpToTheSlotLessOneByte) {
    if (emulated && !prepare_helpers())
        GTEST_SKIP() << helpers_refused;
    ASSERT_TRUE(prepare_helpers());
    scratch_dir dir;
    std::vector<char> bytes(warm::entry_bytes);
    for (const std::size_t size :
         {std::size_t{1}, warm::entry_bytes - 1, warm::entry_bytes, warm::entry_bytes + 1}) {
        SCOPED_TRACE(size);
        const std::string content = made_up_bytes(size, static_cast<unsigned>(size));
        write_file(dir / "in.asf", content);
        std::size_t read = 0;
        file_identity identity;
        const entry_read outcome = read_small_entry((dir / "in.asf").string(), {}, {}, bytes.data(),
                                                    bytes.size(), read, identity);
        if (size < warm::entry_bytes) {
            EXPECT_EQ(outcome, entry_read_whole);
            EXPECT_EQ(std::string(bytes.data(), read), content);
            EXPECT_TRUE(identity.known);
        } else {
            EXPECT_EQ(outcome, entry_left);
        }
    }
    // Grown since its size was asked (told here by a smaller size than it
    // has): read on to its end where that fits the slot, left to the copy
    // where it fills the slot.
    struct grown {
        std::size_t size, known;
        entry_read outcome;
    };
    for (const grown g : {grown{300, 100, entry_read_whole}, grown{16383, 100, entry_read_whole},
                          grown{16384, 100, entry_left}, grown{20000, 16383, entry_left},
                          grown{5000, 5000, entry_read_whole}}) {
        SCOPED_TRACE(g.size);
        const std::string content = made_up_bytes(g.size, 7);
        write_file(dir / "grown.asf", content);
        const native_file file = open_input((dir / "grown.asf").string());
        ASSERT_NE(file, no_file);
        std::size_t read = 0;
        EXPECT_EQ(read_open_entry(file, g.known, bytes.data(), bytes.size(), read), g.outcome);
        if (g.outcome == entry_read_whole) {
            EXPECT_EQ(std::string(bytes.data(), read), content);
        }
        close_file(file);
    }
}

// A list whose last line is still being written when the copy lists ahead
// is read at the copy's turn: the line whole, as the copy alone would read
// it then, and never handed to a helper in part. So too a CR at the file's
// end that an LF then follows.
TEST(LookaheadWarm, ALineStillBeingWrittenIsReadWhole) {
    SKIP_THREADS_UNDER_THE_EMULATOR();
    struct row {
        std::string start, rest, whole;
    };
    for (const row &r : {row{"s_ab", "cd\n", "s_abcd"}, row{"s_ab\r", "\n", "s_ab"},
                         row{"s_ab\r", "x\n", "s_ab\rx"}, row{"s_ab", "", "s_ab"}}) {
        SCOPED_TRACE(r.whole);
        reset_reader();
        warm_run run(numbered(20), r.start);
        ASSERT_NE(run.reading, nullptr);
        std::string bytes;
        EXPECT_EQ(run.take(2, bytes), run.names[1]);
        {
            std::FILE *more = std::fopen((run.dir / "list.txt").string().c_str(), "ab");
            ASSERT_NE(more, nullptr);
            std::fputs(r.rest.c_str(), more);
            std::fclose(more);
        }
        for (std::uint64_t line = 3; line <= run.names.size(); ++line)
            EXPECT_EQ(run.take(line, bytes), run.names[line - 1]);
        std::string name;
        EXPECT_EQ(run.line(21, name), list_line);
        EXPECT_EQ(name, r.whole);
        EXPECT_EQ(run.line(22, name), list_end);
        run.end();
        EXPECT_EQ(times_read("s_ab"), 0u);
        EXPECT_EQ(times_read(r.whole), 0u);
    }
}

#ifdef __linux__
// Processor time of the threads that were not there before, in clock ticks.
long ticks_of_threads_but(const std::set<std::string> &before) {
    long ticks = 0;
    for (const auto &id : threads_now()) {
        if (before.count(id) != 0)
            continue;
        const std::string text = read_file("/proc/self/task/" + id + "/stat");
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15)
                ticks += std::stol(field);
    }
    return ticks;
}

// Helpers with nothing listed for them sleep: while the copy stays at its
// line, as it does on a FIFO whose writer waits, they take no processor.
TEST(LookaheadWarm, HelpersWithNothingListedSleep) {
    SKIP_THREADS_UNDER_THE_EMULATOR();
    std::thread([] {}).join();
    const auto before = threads_now();
    reset_reader();
    warm_run run(numbered(1000));
    ASSERT_NE(run.reading, nullptr);
    std::string name;
    ASSERT_EQ(run.line(2, name), list_line);
    // Every line listed is read, then nothing more is listed until the
    // copy moves.
    {
        std::unique_lock<std::mutex> lock(reader_state.lock);
        reader_state.changed.wait(lock, [] { return reader_state.read.size() >= warm::slots - 1; });
    }
    const long at_start = ticks_of_threads_but(before);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(ticks_of_threads_but(before) - at_start, 2) << "the helpers spin";
}
#endif

// The copy's look at the notices of changes, played by the test: each look
// hands on the names and the outcome set for it, and is counted.
namespace {
struct scripted_look {
    std::vector<std::pair<std::string, bool>> names; // name, and whether a folder's
    notices_read outcome = notices_named;
};
std::vector<scripted_look> next_looks;
unsigned looks_made = 0;

notices_read scripted_notices(const change_notices &, notice_seen seen, void *context) {
    ++looks_made;
    if (next_looks.empty())
        return notices_named;
    const scripted_look look = next_looks.front();
    next_looks.erase(next_looks.begin());
    for (const auto &[name, folder] : look.names)
        seen(context, name.data(), name.size(), folder);
    return look.outcome;
}

// A helper's read window, made as a helper makes it, with no watch: the
// looks done when it began and begun when it ended.
read_window read_now(const change_watch &watch) {
    return {watch.looks_done.load(), watch.looks_begun.load()};
}

bool unchanged(change_watch &watch, const std::string &name, const read_window &window,
               bool seen_since = false) {
    return unchanged_since_read(watch, name.data(), name.size(), window, seen_since,
                                scripted_notices);
}
} // namespace

// The copy looks at the notices only where the run showed something since
// its last turn at a helper's entry, or the entry was read after the last
// look began: entries read before a look are covered by it.
TEST(ChangeWatch, LooksOnlyWhenTheRunShowedSomethingOrTheReadEndedAfter) {
    next_looks.clear();
    looks_made = 0;
    change_watch watch;
    const read_window first = read_now(watch);
    const read_window second = read_now(watch);
    const read_window third = read_now(watch);
    EXPECT_TRUE(unchanged(watch, "a.asf", first));
    EXPECT_EQ(looks_made, 1u) << "read after no look";
    EXPECT_TRUE(unchanged(watch, "b.asf", second));
    EXPECT_EQ(looks_made, 1u) << "read before the first look began";
    EXPECT_TRUE(unchanged(watch, "c.asf", third, true));
    EXPECT_EQ(looks_made, 2u) << "read before the first look, but the run showed something";
    const read_window later = read_now(watch);
    EXPECT_TRUE(unchanged(watch, "d.asf", later));
    EXPECT_EQ(looks_made, 3u) << "read after the second look began";
}

// A name changed after the helper began is read again where it is the
// entry's or a folder's on its way, whichever folder it was told from; one
// told by a look done before the helper began came before its read.
TEST(ChangeWatch, ANameChangedOnTheWayIsReadAgain) {
    struct row {
        std::string entry, changed;
        bool unchanged;
    };
    for (const row &r :
         {row{"music/set 1/c.asf", "c.asf", false}, row{"music/set 1/c.asf", "set 1", false},
          row{"music/set 1/c.asf", "music", false}, row{"/abs/c.asf", "abs", false},
          row{"c.asf", "c.asf", false}, row{"music/set 1/c.asf", "c", true},
          row{"music/set 1/c.asf", "c.asf~", true}, row{"music/set 1/c.asf", "set", true},
          row{"music/set 1/c.asf", "out.mus", true}}) {
        SCOPED_TRACE(r.entry + " / " + r.changed);
        next_looks = {{{{r.changed, false}}, notices_named}};
        change_watch watch;
        const read_window window = read_now(watch);
        EXPECT_EQ(unchanged(watch, r.entry, window), r.unchanged);
        // Told before the next helper began: its read came after the change.
        EXPECT_TRUE(unchanged(watch, r.entry, read_now(watch)));
    }
}

// Notices lost, or a watched folder gone, read everything read before again;
// a change of the mounts, or notices that cannot be read, end the taking of
// helpers' bytes for the rest of the run. A folder changed makes helpers
// watch their way again.
TEST(ChangeWatch, LostNoticesAndChangedMountsReadAgain) {
    change_watch watch;
    next_looks = {{{}, notices_lost}};
    const read_window before = read_now(watch);
    EXPECT_FALSE(unchanged(watch, "a.asf", before));
    EXPECT_TRUE(unchanged(watch, "a.asf", read_now(watch)));
    EXPECT_EQ(watch.folders_changed_at.load(), 1u);
    next_looks = {{{{"set", true}}, notices_named}};
    const std::uint64_t folders_were = watch.folders_changed_at.load();
    EXPECT_FALSE(unchanged(watch, "set/a.asf", read_now(watch)));
    EXPECT_GT(watch.folders_changed_at.load(), folders_were);
    EXPECT_EQ(watch.folders_changed_at.load(), watch.looks_done.load());
    next_looks = {{{}, notices_failed}};
    EXPECT_FALSE(unchanged(watch, "a.asf", read_now(watch)));
    EXPECT_TRUE(watch.given_up);
    next_looks.clear();
    EXPECT_FALSE(unchanged(watch, "a.asf", read_now(watch), true));
}

// Each name changed is kept once, with its last look, so a file written on
// and on (the MUS file beside the entries) takes one place. Past the places,
// the oldest name is forgotten, and entries read before its look are read
// again; those read after are not.
TEST(ChangeWatch, NamesForgottenPastTheirPlacesReadAgain) {
    change_watch watch;
    read_window before;
    for (int look = 0; look < 300; ++look) {
        if (look == 299)
            before = read_now(watch);
        next_looks = {{{{"out.mus", false}}, notices_named}};
        EXPECT_TRUE(unchanged(watch, "a.asf", read_now(watch), true));
    }
    EXPECT_EQ(watch.names_used, 1u);
    scripted_look many;
    for (std::size_t i = 1; i < watch::names_kept; ++i)
        many.names.push_back({"other" + std::to_string(i), false});
    next_looks = {many};
    EXPECT_TRUE(unchanged(watch, "a.asf", read_now(watch), true));
    EXPECT_EQ(watch.names_used, watch::names_kept);
    const read_window after = read_now(watch);
    next_looks = {{{{"one more", false}}, notices_named}};
    EXPECT_FALSE(unchanged(watch, "a.asf", before, true)) << "out.mus forgotten after its read";
    EXPECT_TRUE(unchanged(watch, "a.asf", after, true));
    std::string longest(watch::longest_name + 1, 'x');
    next_looks = {{{{longest, false}}, notices_named}};
    EXPECT_FALSE(unchanged(watch, "a.asf", read_now(watch), true)) << "a name too long to keep";
}

// The run showed something since the copy's last turn at a helper's entry
// where the MUS file was written, standard output's buffer did not grow
// (text is printed between turns, so it was written out: at a terminal,
// line by line, it stays empty), or the copy read an entry itself.
TEST(ChangeWatch, WhatTheRunShowedSinceTheLastTurn) {
    run_shown shown;
    EXPECT_TRUE(shown_since_last_turn(shown, 0, 100)) << "the first turn";
    EXPECT_FALSE(shown_since_last_turn(shown, 0, 180)) << "the buffer grew";
    EXPECT_TRUE(shown_since_last_turn(shown, 0, 40)) << "written out and filled again";
    EXPECT_TRUE(shown_since_last_turn(shown, 0, 40)) << "written out to the same count";
    EXPECT_TRUE(shown_since_last_turn(shown, 1, 90)) << "the MUS file written";
    EXPECT_FALSE(shown_since_last_turn(shown, 1, 150));
    shown.copy_read_itself = true;
    EXPECT_TRUE(shown_since_last_turn(shown, 1, 200)) << "an entry the copy read";
    EXPECT_FALSE(shown_since_last_turn(shown, 1, 250));
    EXPECT_TRUE(shown_since_last_turn(shown, 1, 0)) << "a terminal";
    EXPECT_TRUE(shown_since_last_turn(shown, 1, 0)) << "a terminal, again";
}

#ifdef __linux__
// The system's notices, for the folders a helper watched on an entry's
// way: every change that alters what the copy would read at its turn is
// told by a name on the way, or as a change no name tells. That includes
// who may pass through a folder higher up, and a folder there replaced.
TEST(ChangeNotices, EveryChangeOnTheWayIsTold) {
    struct row {
        std::string what;
        void (*change)(const fs::path &top);
        std::vector<std::string> may_name; // any of these, or a lost notice
    };
    const std::vector<row> rows{
        {"the entry rewritten",
         [](const fs::path &top) { write_file(top / "a/b/in", "NEW"); },
         {"in"}},
        {"the entry's times",
         [](const fs::path &top) { fs::last_write_time(top / "a/b/in", {}); },
         {"in"}},
        {"the entry replaced",
         [](const fs::path &top) {
             write_file(top / "a/b/other", "NEW");
             fs::rename(top / "a/b/other", top / "a/b/in");
         },
         {"in"}},
        {"a folder higher up closed",
         [](const fs::path &top) { fs::permissions(top / "a", fs::perms::owner_all); },
         {"a"}},
        {"the entry's folder closed",
         [](const fs::path &top) { fs::permissions(top / "a/b", fs::perms::owner_all); },
         {"b"}},
        {"a folder higher up replaced",
         [](const fs::path &top) {
             fs::rename(top / "a", top / "a.old");
             fs::create_directories(top / "a/b");
         },
         {"a"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        scratch_dir dir;
        fs::create_directories(dir / "a/b");
        write_file(dir / "a/b/in", "OLD");
        change_notices notices;
        ASSERT_TRUE(open_change_notices(notices));
        // By a name relative to the test's own folder: a way through the
        // system's shared folders (/tmp) would be told of other programs'
        // files.
        const fs::path was = fs::current_path();
        fs::current_path(dir.path());
        const std::string name = "a/b/in";
        const bool watched = watch_the_way_to(notices, name.c_str(), name.size() - 2);
        fs::current_path(was);
        ASSERT_TRUE(watched);
        std::vector<std::string> told;
        const auto keep = [](void *context, const char *changed, std::size_t length, bool) {
            static_cast<std::vector<std::string> *>(context)->emplace_back(changed, length);
        };
        EXPECT_EQ(read_notices(notices, keep, &told), notices_named);
        EXPECT_TRUE(told.empty()) << "nothing changed yet";
        r.change(dir.path());
        const notices_read outcome = read_notices(notices, keep, &told);
        bool named = false;
        for (const auto &changed : told)
            named = named ||
                    std::find(r.may_name.begin(), r.may_name.end(), changed) != r.may_name.end();
        EXPECT_TRUE(named || outcome == notices_lost) << "not told";
        close_change_notices(notices);
    }
}
#endif
