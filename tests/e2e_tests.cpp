// End-to-end tests: run the real mkmus and check what a user sees: standard
// output byte for byte, the exit status, the MUS file's bytes, and that
// nothing else on disk changed.
#include "process.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {
using namespace std::string_literals;

std::string progress(const std::string &name, std::size_t size) {
    std::string lines;
    for (std::size_t i = 0; i < size / 4096; ++i)
        lines += "really read 4096bytes from file " + name + "\n";
    return lines + "really read " + std::to_string(size % 4096) + "bytes from file " + name + "\n";
}

std::string processing(const std::string &name) {
    return "Processing " + name + " ...\n";
}

std::string entry_lines(const std::string &name, std::size_t size) {
    return processing(name) + progress(name, size);
}

const std::string done = "Done, i hope?\n";

// Compares large byte strings, telling only where they first differ.
testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected) {
    if (actual == expected)
        return testing::AssertionSuccess();
    const auto at = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size()
           << " were expected, first difference at offset " << (at.first - actual.begin());
}

class Mkmus : public testing::Test {
  protected:
    process_result run(const std::vector<std::string> &args) {
        auto result = run_process(mkmus_path(), args, dir.path());
        EXPECT_EQ(result.err, "") << "nothing goes to the error stream";
        return result;
    }

    // Runs mkmus list.txt out.mus in the scratch directory.
    process_result run_list(const std::string &list) {
        write_file(dir / "list.txt", list);
        return run({"list.txt", "out.mus"});
    }

    std::string mus() {
        return read_file(dir / "out.mus");
    }

    void expect_run(const process_result &result, int status, const std::string &out) {
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.out, native(out));
    }

    scratch_dir dir;
};

TEST_F(Mkmus, TypicalRunAlignsTheSecondEntry) {
    write_file(dir / "a.asf", "AAAAA");
    write_file(dir / "b.asf", "BBBBBB");
    const auto result = run_list("a.asf\nb.asf\n");
    expect_run(result, 0, entry_lines("a.asf", 5) + entry_lines("b.asf", 6) + done);
    EXPECT_EQ(mus(), "AAAAA\0\0\0BBBBBB"s);
    EXPECT_EQ(directory_listing(dir.path()),
              (std::vector<std::string>{"a.asf", "b.asf", "list.txt", "out.mus"}));
}

// One progress line per 4096-byte read, the last one short, even when empty;
// the sizes also straddle the large blocks that the tool reads underneath.
class ChunkBoundaries : public Mkmus, public testing::WithParamInterface<std::size_t> {};

TEST_P(ChunkBoundaries, ProgressLinesAndACopy) {
    const auto bytes = made_up_bytes(GetParam(), 7);
    write_file(dir / "in.asf", bytes);
    expect_run(run_list("in.asf\n"), 0, entry_lines("in.asf", GetParam()) + done);
    EXPECT_EQ(mus(), bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkBoundaries,
                         testing::Values(0, 1, 4095, 4096, 4097, 8192, (1 << 20) - 1, 1 << 20,
                                         (1 << 20) + 1, 3 * (1 << 20) + 4100));

class Layout : public Mkmus, public testing::WithParamInterface<std::vector<std::size_t>> {};

TEST_P(Layout, EntriesAtMultiplesOfFourWithZeroGaps) {
    std::string list, out;
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < GetParam().size(); ++i) {
        // Built up in steps: GCC 12 warns falsely on "f" + std::to_string(i).
        std::string name = "f";
        name += std::to_string(i) + ".asf";
        entries.push_back(made_up_bytes(GetParam()[i], static_cast<unsigned>(i)));
        write_file(dir / name, entries.back());
        list += name + "\n";
        out += entry_lines(name, GetParam()[i]);
    }
    expect_run(run_list(list), 0, out + done);
    EXPECT_EQ(mus(), layout(entries));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Layout,
    testing::Values(std::vector<std::size_t>{5, 6}, std::vector<std::size_t>{4, 8, 4096, 12},
                    std::vector<std::size_t>{5}, std::vector<std::size_t>{5, 0, 0},
                    std::vector<std::size_t>{0, 1, 0, 2, 3, 0, 7},
                    std::vector<std::size_t>{4097, 3}, std::vector<std::size_t>{0, 0},
                    // Two inputs in a row with full chunks: each shows its own name.
                    std::vector<std::size_t>{4100, 8200, 4096}));

TEST_F(Mkmus, EmptyListGivesAnEmptyMusFile) {
    expect_run(run_list(""), 0, done);
    EXPECT_EQ(mus(), "");
}

TEST_F(Mkmus, ExistingMusFileIsReplaced) {
    write_file(dir / "out.mus", made_up_bytes(10000, 1));
    write_file(dir / "a.asf", "AAAAA");
    expect_run(run_list("a.asf"), 0, entry_lines("a.asf", 5) + done);
    EXPECT_EQ(mus(), "AAAAA");
}

struct list_format {
    std::string list;
    std::vector<std::string> names; // in the order processed
};

void PrintTo(const list_format &f, std::ostream *os) {
    *os << testing::PrintToString(f.list);
}

// Names in these lists are made from the files "a", "b", " a" and "a ".
class ListFormats : public Mkmus, public testing::WithParamInterface<list_format> {};

TEST_P(ListFormats, NamesAreTakenByteForByte) {
    const std::vector<std::string> files{"a", "b", " a", "a "};
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!(on_windows && files[i].back() == ' ')) // Windows drops trailing blanks
            write_file(dir / files[i], "file" + std::to_string(i));
    std::string out;
    std::vector<std::string> entries;
    for (const auto &name : GetParam().names) {
        entries.push_back(read_file(dir / name));
        out += entry_lines(name, entries.back().size());
    }
    expect_run(run_list(GetParam().list), 0, out + done);
    EXPECT_EQ(mus(), layout(entries));
}

INSTANTIATE_TEST_SUITE_P(Lists, ListFormats,
                         testing::Values(list_format{"a\nb", {"a", "b"}},
                                         list_format{"a\r\nb\r\n", {"a", "b"}},
                                         list_format{"a\nb\na\n", {"a", "b", "a"}},
                                         list_format{" a\nb\n", {" a", "b"}},
                                         list_format{"a\n\x1a", {"a"}},
                                         list_format{"a\nb\x1a"
                                                     "a\n",
                                                     {"a", "b"}},
                                         list_format{"\x1a"
                                                     "a\n",
                                                     {}}));

TEST_F(Mkmus, TrailingBlanksAndCarriageReturnsStayInNames) {
    if (on_windows)
        GTEST_SKIP() << "Windows file names cannot end in a blank or hold a CR";
    write_file(dir / "a ", "blank");
    write_file(dir / "a\rb", "cr");
    expect_run(run_list("a \na\rb\r\n"), 0, entry_lines("a ", 5) + entry_lines("a\rb", 2) + done);
    EXPECT_EQ(mus(), "blank\0\0\0cr"s);
}

TEST_F(Mkmus, EmptyLineNamesNoFile) {
    write_file(dir / "a", "AAAAA");
    for (const auto &list : {"a\n\na\n", "a\n\n", "\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(list));
        const auto result = run_list(list);
        const std::string before = std::string(list).front() == 'a' ? entry_lines("a", 5) : "";
        expect_run(result, 1, before + processing("") + "Could not open ASF file - exiting.\n");
        EXPECT_EQ(mus(), before.empty() ? "" : "AAAAA");
    }
}

TEST_F(Mkmus, RelativeNamesFollowTheWorkingDirectory) {
    fs::create_directory(dir / "lists");
    write_file(dir / "lists" / "list.txt", "a\n");
    write_file(dir / "lists" / "a", "not this one");
    write_file(dir / "a", "this");
    const auto result = run({(fs::path("lists") / "list.txt").string(), "out.mus"});
    expect_run(result, 0, entry_lines("a", 4) + done);
    EXPECT_EQ(mus(), "this");
}

TEST_F(Mkmus, WrongNumberOfArgumentsTouchesNoFile) {
    const std::string usage = "Usage: " + mkmus_path().string() + " [listfile] [output MUS file]\n";
    write_file(dir / "list.txt", "");
    for (const auto &args : std::vector<std::vector<std::string>>{
             {}, {"list.txt"}, {"list.txt", "out.mus", "extra"}}) {
        expect_run(run(args), 1, usage);
        EXPECT_EQ(directory_listing(dir.path()), std::vector<std::string>{"list.txt"});
    }
}

TEST_F(Mkmus, NoInvocationNameShowsTheToolsName) {
    if (on_windows)
        GTEST_SKIP() << "Windows always supplies a command line";
    child_setup no_argv;
    no_argv.no_argv = true;
    const auto result = run_process(mkmus_path(), {}, dir.path(), no_argv);
    expect_run(result, 1, "Usage: mkmus [listfile] [output MUS file]\n");
}

TEST_F(Mkmus, ListThatCannotBeOpenedStillEmptiesTheMusFile) {
    fs::create_directory(dir / "subdir");
    for (const auto &list : {"missing.txt", "subdir"}) {
        write_file(dir / "out.mus", "old contents");
        expect_run(run({list, "out.mus"}), 1, "Could not open list - exiting.\n");
        EXPECT_EQ(mus(), "");
    }
    // When the MUS file cannot be created either, the list's message stands alone.
    expect_run(run({"missing.txt", "subdir"}), 1, "Could not open list - exiting.\n");
    EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"out.mus", "subdir/"}));
}

TEST_F(Mkmus, MusFileThatCannotBeCreated) {
    fs::create_directory(dir / "subdir");
    write_file(dir / "a", "AAAAA");
    write_file(dir / "list.txt", "a\n");
    for (const auto &target : {"subdir", "missing/out.mus"})
        expect_run(run({"list.txt", target}), 1, "Could not create MUS file - exiting.\n");
    EXPECT_EQ(directory_listing(dir.path()),
              (std::vector<std::string>{"a", "list.txt", "subdir/"}));
    EXPECT_TRUE(fs::is_empty(dir / "subdir"));
}

TEST_F(Mkmus, AsfFileThatCannotBeOpenedEndsTheRun) {
    fs::create_directory(dir / "subdir");
    write_file(dir / "a", "AAAAA");
    write_file(dir / "b", "BB");
    for (const auto &bad : {"missing", "subdir"}) {
        // The last line is never reached.
        const auto result = run_list("a\nb\n"s + bad + "\na\n");
        expect_run(result, 1,
                   entry_lines("a", 5) + entry_lines("b", 2) + processing(bad) +
                       "Could not open ASF file - exiting.\n");
        EXPECT_EQ(mus(), "AAAAA\0\0\0BB"s);
    }
}

TEST_F(Mkmus, NameWithANulByteNamesNoFile) {
    write_file(dir / "a", "AAAAA");
    write_file(dir / "b", "BB");
    // Not even the part before or after the NUL is opened.
    for (const auto &name : {"a\0b"s, "\0a"s, "a\0"s}) {
        SCOPED_TRACE(testing::PrintToString(name));
        const auto result = run_list(name + "\n");
        expect_run(result, 1, processing(name) + "Could not open ASF file - exiting.\n");
        EXPECT_EQ(mus(), "");
    }
}

TEST_F(Mkmus, MusFileThatIsTheListIsRefused) {
    const std::string list = "a\n";
    write_file(dir / "a", "AAAAA");
    fs::create_directory(dir / "sub");
    write_file(dir / "list.txt", list);
    std::vector<std::string> spellings{"list.txt", (fs::path(".") / "list.txt").string(),
                                       "sub/../list.txt", (dir / "list.txt").generic_string(),
                                       "hard.txt"};
    if (on_windows)
        spellings.push_back("LIST.TXT"); // names are case-insensitive there
    fs::create_hard_link(dir / "list.txt", dir / "hard.txt");
    if (!on_windows) {
        fs::create_symlink("list.txt", dir / "soft.txt");
        spellings.push_back("soft.txt");
    }
    for (const auto &mus_name : spellings) {
        SCOPED_TRACE(mus_name);
        expect_run(run({"list.txt", mus_name}), 1, "MUS file is the list - exiting.\n");
        EXPECT_EQ(read_file(dir / "list.txt"), list);
    }
    // And the other way round: the list named through the link.
    expect_run(run({"hard.txt", "list.txt"}), 1, "MUS file is the list - exiting.\n");
    EXPECT_EQ(read_file(dir / "list.txt"), list);
}

// Standard output already writing to the list: the list would be read back
// with the progress text in it, so the run stops before the MUS file is
// created. The message is added to the end of the list, or, where it would
// replace the list's first bytes, not printed at all.
TEST_F(Mkmus, ListThatIsStandardOutputIsRefused) {
    const std::string list = "a\n";
    write_file(dir / "a", "AAAAA");
    write_file(dir / "list.txt", list);
    auto result = run_process(mkmus_path(), {"list.txt", "out.mus"}, dir.path(),
                              output_to(child_output::append, dir / "list.txt"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(dir / "list.txt"), list + native("List is standard output - exiting.\n"));
    write_file(dir / "list.txt", list);
    result = run_process(mkmus_path(), {"list.txt", "out.mus"}, dir.path(),
                         output_to(child_output::update, dir / "list.txt"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(dir / "list.txt"), list);
    // Emptied by a shell's ">", the list has no byte left to replace: the
    // message is its only text.
    write_file(dir / "list.txt", list);
    result = run_process(mkmus_path(), {"list.txt", "out.mus"}, dir.path(),
                         output_to(child_output::file, dir / "list.txt"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(dir / "list.txt"), native("List is standard output - exiting.\n"));
    EXPECT_EQ(directory_listing(dir.path()), (std::vector<std::string>{"a", "list.txt"}));
}

// An ASF file that standard output writes to would be copied with this run's
// own progress text in it: refused at its line, like the MUS file itself.
TEST_F(Mkmus, AsfFileThatIsStandardOutputIsRefused) {
    write_file(dir / "a", "AAAAA");
    write_file(dir / "b", "BB");
    write_file(dir / "list.txt", "b\na\nb\n");
    const auto result = run_process(mkmus_path(), {"list.txt", "out.mus"}, dir.path(),
                                    output_to(child_output::append, dir / "a"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(dir / "a"), "AAAAA" + native(entry_lines("b", 2) + processing("a") +
                                                     "ASF file is standard output - exiting.\n"));
    EXPECT_EQ(mus(), "BB");
}

TEST_F(Mkmus, AsfFileThatIsTheMusFileIsRefused) {
    write_file(dir / "a", "AAAAA");
    write_file(dir / "out.mus", "");
    fs::create_hard_link(dir / "out.mus", dir / "hard.asf");
    std::vector<std::string> names{"out.mus", (fs::path(".") / "out.mus").string(), "hard.asf"};
    if (!on_windows) {
        fs::create_symlink("out.mus", dir / "soft.asf");
        names.push_back("soft.asf");
    }
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        const auto result = run_list("a\n" + name + "\na\n");
        expect_run(result, 1,
                   entry_lines("a", 5) + processing(name) +
                       "ASF file is the MUS file - exiting.\n");
        EXPECT_EQ(mus(), "AAAAA");
    }
}

// However it is started, the MUS file comes out whole and the status tells
// whether the progress text could be shown.
class Started : public Mkmus {
  protected:
    // Two entries with a gap, the first with more progress text than the
    // buffer of standard output holds, so that some is written mid-run.
    void SetUp() override {
        entries = {made_up_bytes((12 << 20) + 5, 1), made_up_bytes(6, 2)};
        write_file(dir / "a", entries[0]);
        write_file(dir / "b", entries[1]);
        write_file(dir / "list.txt", "a\nb\n");
        expected_out = entry_lines("a", entries[0].size()) + entry_lines("b", 6) + done;
    }

    process_result run_with(const child_setup &setup,
                            const std::vector<std::string> &args = {"list.txt", "out.mus"}) {
        auto result = run_process(mkmus_path(), args, dir.path(), setup);
        EXPECT_EQ(result.err, "") << "nothing goes to the error stream";
        return result;
    }

    std::vector<std::string> entries;
    std::string expected_out;
};

TEST_F(Started, ReaderThatGoesAwayFailsTheRunButNotTheMusFile) {
    const auto result = run_with(output_to(child_output::reader_gone));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(same_bytes(mus(), layout(entries)));
}

TEST_F(Started, ClosedStandardOutputNeverReachesTheMusFile) {
    const auto result = run_with(output_to(child_output::closed));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(same_bytes(mus(), layout(entries)));
    EXPECT_EQ(read_file(dir / "list.txt"), "a\nb\n");
}

TEST_F(Started, OutputToAFileIsTheProgress) {
    const auto result = run_with(output_to(child_output::file, dir / "progress.txt"));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "progress.txt"), native(expected_out)));
    EXPECT_TRUE(same_bytes(mus(), layout(entries)));
}

// The MUS file named by any name of the file that standard output already
// writes to: refused before it is touched, whether the list opens or not.
TEST_F(Started, MusFileThatIsStandardOutputIsRefused) {
    fs::create_hard_link(dir / "a", dir / "hard.mus");
    std::vector<std::vector<std::string>> runs{{"list.txt", "out.mus"},
                                               {"list.txt", (fs::path(".") / "out.mus").string()},
                                               {"missing.txt", "out.mus"}};
    if (on_windows)
        runs.push_back({"list.txt", "OUT.MUS"});
    else
        runs.push_back({"list.txt", "/dev/stdout"});
    for (const auto &args : runs) {
        SCOPED_TRACE(args[1]);
        const auto result = run_with(output_to(child_output::file, dir / "out.mus"), args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(mus(), native("MUS file is standard output - exiting.\n"));
    }
    // Through a link: the file it links to is not emptied.
    const auto result =
        run_with(output_to(child_output::file, dir / "hard.mus"), {"list.txt", "a"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(read_file(dir / "a"), native("MUS file is standard output - exiting.\n"));
    EXPECT_EQ(read_file(dir / "b"), entries[1]);
    EXPECT_EQ(directory_listing(dir.path()),
              (std::vector<std::string>{"a", "b", "hard.mus", "list.txt", "out.mus"}));
}

const std::string null_device = on_windows ? "NUL" : "/dev/null";

// A made-up list for comparing a run with the same list read on a pipe:
// first enough small files in the cache to start the helpers that read
// warm entries whole, then files of 0 to 300 KB, the null device and (on
// Linux) FIFOs whose writers wait, and at most one line that ends the run:
// a missing file, a directory, the MUS file or standard output's file by
// another name (a link), or a line too long for any name.
struct random_list {
    std::string list;
    std::vector<std::string> fifos;
};

random_list make_random_list(const scratch_dir &dir, unsigned seed) {
    std::mt19937 random(seed);
    const auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    random_list made;
    for (unsigned i = 0; i < 80; ++i) {
        std::string name = "lead"; // built up: GCC 12 warns falsely on "x" + to_string
        name += std::to_string(i);
        write_file(dir / name, made_up_bytes(below(9000), i));
        made.list += name + "\n";
    }
    fs::create_directories(dir / "sub");
    std::vector<std::string> endings{"missing.asf", "sub"};
    if (!on_windows)
        endings.insert(endings.end(), {"mus-link", "shown-link"});
    endings.push_back(std::string(on_windows ? 40000 : 5000, 'x'));
    const unsigned lines = 150 + below(150);
    const unsigned end_at = below(3) == 0 ? lines : 60 + below(lines - 60);
    for (unsigned i = 0; i < lines; ++i) {
        if (i == end_at) {
            made.list += endings[below(static_cast<unsigned>(endings.size()))] + "\n";
            break;
        }
        const unsigned kind = below(100);
        if (kind < 3) {
            made.list += null_device + "\n";
        } else if (kind < 6 && !on_windows) {
            std::string fifo = "f";
            fifo += std::to_string(seed) + "-" + std::to_string(i) + ".fifo";
            made.fifos.push_back(fifo);
            made.list += fifo + "\n";
        } else {
            std::string name = "e";
            name += std::to_string(seed) + "-" + std::to_string(i);
            const std::size_t size = kind < 12 ? below(300000) : below(16000);
            write_file(dir / name, made_up_bytes(size, seed * 1000 + i));
            made.list += name + "\n";
        }
    }
    return made;
}

// Devices are shared by anything, so they are never refused as the same file.
// Gaps are written, not sought, so a device that cannot seek is a MUS file too.
TEST_F(Started, NullDeviceMayBeEveryFile) {
    write_file(dir / "c", "CCCCC");
    write_file(dir / "list.txt", null_device + "\nc\n" + null_device + "\nc\n");
    const auto result =
        run_with(output_to(child_output::file, null_device), {"list.txt", null_device});
    EXPECT_EQ(result.status, 0);
    expect_run(run({"list.txt", null_device}), 0,
               entry_lines(null_device, 0) + entry_lines("c", 5) + entry_lines(null_device, 0) +
                   entry_lines("c", 5) + done);
    expect_run(run({null_device, "out.mus"}), 0, done);
}

// A name longer than any path is shown whole, then refused, and never held
// whole in memory (the benchmark measures that).
TEST_F(Mkmus, NameTooLongForAnyPathIsShownAndRefused) {
    write_file(dir / "a", "AAAAA");
    const std::string long_name(3 << 20, 'n');
    // The line ends in a CR, which a line end may or may not take with it;
    // the later lines are never read.
    for (const std::string line_end : {"\n", "\r\n", "\x1a", ""}) {
        SCOPED_TRACE(testing::PrintToString(line_end));
        const bool more = !line_end.empty() && line_end.back() == '\n';
        const auto result = run_list("a\n" + long_name + "\r" + line_end + (more ? "a\n" : ""));
        const std::string name = long_name + (line_end == "\n" ? "" : "\r");
        expect_run(result, 1,
                   entry_lines("a", 5) + processing(name) + "Could not open ASF file - exiting.\n");
        EXPECT_EQ(mus(), "AAAAA");
    }
}

const std::string cafe = "caf\xc3\xa9.asf";                  // in UTF-8
const std::string greek = "\xce\xb1\xce\xb2\xce\xb3.asf";    // alpha beta gamma
const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac.asf"; // nihon

// Lists as today's Windows tools write them, with names beyond ASCII: the
// names are shown and opened as UTF-8 on every platform.
class Encodings : public Mkmus, public testing::WithParamInterface<list_format> {};

TEST_P(Encodings, ListsInUtf8AndUtf16) {
    const std::vector<std::string> files{"a", cafe, greek, japanese};
    for (std::size_t i = 0; i < files.size(); ++i)
        write_file(dir.path() / utf8_path(files[i]), "file" + std::to_string(i));
    std::string out;
    std::vector<std::string> entries;
    for (const auto &name : GetParam().names) {
        entries.push_back(read_file(dir.path() / utf8_path(name)));
        out += entry_lines(name, entries.back().size());
    }
    expect_run(run_list(GetParam().list), 0, out + done);
    EXPECT_EQ(mus(), layout(entries));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, Encodings,
    testing::Values(
        list_format{"a\n" + cafe + "\n" + greek + "\n" + japanese, {"a", cafe, greek, japanese}},
        list_format{"\xef\xbb\xbf" + cafe + "\r\na\r\n", {cafe, "a"}},
        list_format{utf16(u"caf\u00e9.asf\r\n\u03b1\u03b2\u03b3.asf\r\n\u65e5\u672c.asf", true),
                    {cafe, greek, japanese}},
        list_format{utf16(u"a\r\ncaf\u00e9.asf\r\n\x1a"
                          u"a\r\n",
                          true),
                    {"a", cafe}},
        list_format{utf16(u"\u65e5\u672c.asf\na\n", false), {japanese, "a"}}));

// An empty line and a lone CR keep their meaning in UTF-16; so does the end
// of a list that is no valid UTF-16, after the lines before it.
TEST_F(Mkmus, Utf16ListRulesAndBreaks) {
    write_file(dir / "a", "AAAAA");
    expect_run(run_list(utf16(u"a\r\n\r\na\r\n", false)), 1,
               entry_lines("a", 5) + processing("") + "Could not open ASF file - exiting.\n");
    if (!on_windows) {
        write_file(dir / "a\rb", "CR");
        expect_run(run_list(utf16(u"a\rb\r\na", true)), 0,
                   entry_lines("a\rb", 2) + entry_lines("a", 5) + done);
        EXPECT_EQ(mus(), "CR\0\0AAAAA"s);
    }
    for (const auto &broken :
         {utf16(u"a\n\xd800\n", true), utf16(u"a\n\xdc00", false), utf16(u"a\n", true) + "x"}) {
        SCOPED_TRACE(testing::PrintToString(broken));
        expect_run(run_list(broken), 1, entry_lines("a", 5) + "Could not read list - exiting.\n");
        EXPECT_EQ(mus(), "AAAAA");
    }
    // In a line too long for any path, past the part that is held: what was
    // decoded is shown, then the list's failure, not the name's.
    const std::u16string long_name(100000, u'n');
    expect_run(run_list(utf16(u"a\r\n" + long_name + u"\xd800\r\na\r\n", true)), 1,
               entry_lines("a", 5) + "Processing " + std::string(long_name.size(), 'n') + " ...\n" +
                   "Could not read list - exiting.\n");
    EXPECT_EQ(mus(), "AAAAA");
}

// A list written in the ANSI code page (Windows-1252) keeps working: its
// bytes are no UTF-8, so they are opened as they stand.
TEST_F(Mkmus, ListInTheAnsiCodePage) {
#ifdef _WIN32
    if (GetACP() != 1252)
        GTEST_SKIP() << "the ANSI code page is not Windows-1252";
#endif
    // The file is café.asf; on Linux its name is the list's bytes.
    write_file(on_windows ? dir.path() / utf8_path(cafe) : dir / "caf\xe9.asf", "ANSI");
    expect_run(run_list("caf\xe9.asf\n"), 0, entry_lines("caf\xe9.asf", 4) + done);
    EXPECT_EQ(mus(), "ANSI");
}

// Names on the command line in any script reach the file system, and the
// safeguards see the files they name.
TEST_F(Mkmus, ArgumentsInUnicode) {
    const std::string list = "\xce\xbb\xce\xaf\xcf\x83\xcf\x84\xce\xb1.txt"; // lista
    const std::string mus_name = japanese + ".mus";
    write_file(dir / "a", "AAAAA");
    write_file(dir.path() / utf8_path(list), "a\n");
    expect_run(run({list, mus_name}), 0, entry_lines("a", 5) + done);
    EXPECT_EQ(read_file(dir.path() / utf8_path(mus_name)), "AAAAA");
    expect_run(run({list, list}), 1, "MUS file is the list - exiting.\n");
    EXPECT_EQ(read_file(dir.path() / utf8_path(list)), "a\n");
    write_file(dir / "list.txt", mus_name + "\n");
    expect_run(run({"list.txt", mus_name}), 1,
               processing(mus_name) + "ASF file is the MUS file - exiting.\n");
}

// Enough small files that the helpers which fetch entries ahead of the copy
// are busy around whatever stands in the middle of the list.
class Lookahead : public Mkmus {
  protected:
    void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
        // LeakSanitizer cannot run under ptrace, and these runs are made
        // under strace: the others check for leaks.
        const char *options = std::getenv("ASAN_OPTIONS");
        asan_options_ = options != nullptr ? options : "";
        setenv("ASAN_OPTIONS", (asan_options_ + ":detect_leaks=0").c_str(), 1);
#endif
        for (int i = 0; i < 600; ++i) {
            std::string name = "in";
            name += std::to_string(i);
            // Some empty ones, but not the first two: their cold reads start
            // the helpers.
            const int size = i % 100 == 50 ? 0 : i * 37 % 9000 + 1;
            entries.push_back(
                made_up_bytes(static_cast<std::size_t>(size), static_cast<unsigned>(i)));
            write_file(dir / name, entries.back());
            names.push_back(name);
        }
    }

#ifdef __SANITIZE_ADDRESS__
    void TearDown() override {
        setenv("ASAN_OPTIONS", asan_options_.c_str(), 1);
    }
    std::string asan_options_;
#endif

    // The list: the first half of the files, then these lines, then the rest.
    std::string list_around(const std::vector<std::string> &middle) const {
        std::string list;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i == names.size() / 2)
                for (const auto &line : middle)
                    list += line + "\n";
            list += names[i] + "\n";
        }
        return list;
    }

    // What a run over the first half prints, and the MUS file it leaves.
    std::string first_half_out() const {
        std::string out;
        for (std::size_t i = 0; i < names.size() / 2; ++i)
            out += entry_lines(names[i], entries[i].size());
        return out;
    }

    std::string first_half_mus() const {
        return layout({entries.begin(), entries.begin() + static_cast<long>(names.size() / 2)});
    }

    std::string all_out(const std::string &middle) const {
        std::string out;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i == names.size() / 2)
                out += middle;
            out += entry_lines(names[i], entries[i].size());
        }
        return out + done;
    }

    std::vector<std::string> entries, names;
};

// A device among the entries is read at its turn and nowhere else; a missing
// file stops the run there, with every entry before it whole; the MUS file
// in the list is refused at its line.
TEST_F(Lookahead, OutputIsThatOfARunWithoutIt) {
    expect_run(run_list(list_around({null_device})), 0, all_out(entry_lines(null_device, 0)));
    std::vector<std::string> with_null = entries;
    with_null.insert(with_null.begin() + static_cast<long>(names.size() / 2), "");
    EXPECT_TRUE(same_bytes(mus(), layout(with_null)));
    expect_run(run_list(list_around({"missing"})), 1,
               first_half_out() + processing("missing") + "Could not open ASF file - exiting.\n");
    EXPECT_TRUE(same_bytes(mus(), first_half_mus()));
    expect_run(run_list(list_around({"out.mus"})), 1,
               first_half_out() + processing("out.mus") + "ASF file is the MUS file - exiting.\n");
    EXPECT_TRUE(same_bytes(mus(), first_half_mus()));
}

// Where a test makes or reads a file at a path longer than MAX_PATH: on
// Windows through the \\?\ form, which has no such limit.
fs::path at_any_length(const fs::path &path) {
    if (!on_windows)
        return path;
    return fs::path(L"\\\\?\\" + fs::absolute(path).make_preferred().wstring());
}

// Names longer than MAX_PATH (260 units) work as any other: list entries
// that are relative, absolute or (on Windows) \\?\ names, ASCII or in the
// ANSI code page, and a list and a MUS file at such paths, guards included.
TEST_F(Mkmus, NamesLongerThanMaxPath) {
    const std::string deep = std::string(150, 'd') + "/" + std::string(150, 'e');
    const std::string file = deep + "/" + std::string(40, 'f') + ".asf";
    fs::create_directories(at_any_length(dir / deep));
    std::vector<std::string> names{file, (dir / file).generic_string()};
    if (on_windows)
        names.push_back("\\\\?\\" + (dir / file).make_preferred().string());
    const std::string bytes = made_up_bytes(4097, 5);
    write_file(at_any_length(dir / file), bytes);
    std::vector<std::string> entries;
    std::string list, out;
    for (const auto &name : names) {
        entries.push_back(bytes);
        out += entry_lines(name, bytes.size());
        list += name + "\r\n";
    }
    // A name in the code page (Windows-1252: cafe with an acute e).
    bool ansi = true;
#ifdef _WIN32
    ansi = GetACP() == 1252;
#endif
    if (ansi) {
        const std::string ansi_name = deep + "/caf\xe9.asf";
        write_file(
            at_any_length(on_windows ? dir.path() / utf8_path(deep + "/" + cafe) : dir / ansi_name),
            "ANSI");
        entries.push_back("ANSI");
        out += entry_lines(ansi_name, 4);
        list += ansi_name + "\r\n";
    }
    write_file(at_any_length(dir / deep / "list.txt"), list);
    expect_run(run({deep + "/list.txt", deep + "/out.mus"}), 0, out + done);
    EXPECT_TRUE(same_bytes(read_file(at_any_length(dir / deep / "out.mus")), layout(entries)));
    expect_run(run({deep + "/list.txt", deep + "/list.txt"}), 1,
               "MUS file is the list - exiting.\n");
    EXPECT_EQ(read_file(at_any_length(dir / deep / "list.txt")), list);
}

#ifdef _WIN32
// How a server ends its one client's pipe: it closes it, or, as Microsoft's
// examples do, disconnects it, which a flush before makes wait until the
// client has read every byte.
enum pipe_ending { server_closes, server_disconnects };

// A named pipe of one instance, served by a thread: the bytes it is given to
// send, or those its one client wrote, once that client has gone. A second
// client, or a probe before the real open, finds no instance left.
class pipe_server {
  public:
    pipe_server(const std::string &name, DWORD direction, std::string to_send = "",
                pipe_ending ending = server_closes)
        : send_(std::move(to_send)), ending_(ending) {
        const std::wstring wide(name.begin(), name.end());
        pipe_ = CreateNamedPipeW(wide.c_str(), direction, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16,
                                 1 << 16, 0, nullptr);
        if (pipe_ != INVALID_HANDLE_VALUE)
            thread_ = std::thread([this] { serve(); });
    }
    ~pipe_server() {
        if (thread_.joinable())
            thread_.join();
        if (pipe_ != INVALID_HANDLE_VALUE)
            CloseHandle(pipe_);
    }
    bool started() const {
        return thread_.joinable();
    }
    // What the client wrote; the instance is gone after.
    std::string finish() {
        thread_.join();
        if (pipe_ != INVALID_HANDLE_VALUE)
            CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
        return received_;
    }

  private:
    void serve() {
        if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
            return;
        DWORD count = 0;
        if (!send_.empty())
            WriteFile(pipe_, send_.data(), static_cast<DWORD>(send_.size()), &count, nullptr);
        char buffer[4096];
        while (send_.empty() && ReadFile(pipe_, buffer, sizeof buffer, &count, nullptr))
            received_.append(buffer, count);
        // Ends as a server of one client does: its bytes read, it closes or
        // disconnects (and closes once the client is gone).
        FlushFileBuffers(pipe_);
        if (ending_ == server_disconnects) {
            DisconnectNamedPipe(pipe_);
            return;
        }
        CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }

    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::thread thread_;
    std::string send_, received_;
    pipe_ending ending_;
};

// A named pipe as the MUS file and as the list, served by one instance
// under any spelling: it is opened once, at its turn, so its one instance
// gets every byte.
TEST_F(Mkmus, NamedPipeOfOneInstanceAsMusFileAndList) {
    write_file(dir / "a", "AAAAA");
    write_file(dir / "b", "BB");
    write_file(dir / "list.txt", "a\nb\n");
    const std::string id = std::to_string(GetCurrentProcessId());
    // Global\ leads back to where it stands, as often as it is given.
    for (const std::string prefix :
         {"\\\\.\\pipe\\", "//./pipe/", "\\??\\pipe\\", "\\\\.\\Global\\pipe\\",
          "\\\\?\\Global\\pipe\\", "\\??\\Global\\pipe\\", "\\\\.\\GLOBAL\\PIPE\\",
          "\\\\.\\Global\\Global\\pipe\\"}) {
        SCOPED_TRACE(prefix);
        pipe_server mus_pipe("\\\\.\\pipe\\mkmus-mus-" + id, PIPE_ACCESS_INBOUND);
        ASSERT_TRUE(mus_pipe.started());
        expect_run(run({"list.txt", prefix + "mkmus-mus-" + id}), 0,
                   entry_lines("a", 5) + entry_lines("b", 2) + done);
        EXPECT_EQ(mus_pipe.finish(), "AAAAA\0\0\0BB"s);
        pipe_server list_pipe("\\\\.\\pipe\\mkmus-list-" + id, PIPE_ACCESS_OUTBOUND, "b\r\na\r\n");
        ASSERT_TRUE(list_pipe.started());
        expect_run(run({prefix + "mkmus-list-" + id, "out.mus"}), 0,
                   entry_lines("b", 2) + entry_lines("a", 5) + done);
        list_pipe.finish();
        EXPECT_EQ(mus(), "BB\0\0AAAAA"s);
    }
}

// A pipe's data ends whether its server closes it or disconnects it after
// the client read every byte, as the list and as an entry: the run goes on
// and succeeds.
TEST_F(Mkmus, NamedPipeEndsWhenItsServerDisconnects) {
    write_file(dir / "a", "AAAAA");
    const std::string pipe = "\\\\.\\pipe\\mkmus-ending-" + std::to_string(GetCurrentProcessId());
    for (const pipe_ending ending : {server_closes, server_disconnects}) {
        SCOPED_TRACE(ending);
        pipe_server list_pipe(pipe, PIPE_ACCESS_OUTBOUND, "a\r\na\r\n", ending);
        ASSERT_TRUE(list_pipe.started());
        expect_run(run({pipe, "out.mus"}), 0, entry_lines("a", 5) + entry_lines("a", 5) + done);
        list_pipe.finish();
        EXPECT_EQ(mus(), "AAAAA\0\0\0AAAAA"s);
        write_file(dir / "list.txt", "a\n" + pipe + "\na\n");
        pipe_server entry_pipe(pipe, PIPE_ACCESS_OUTBOUND, "PIPED", ending);
        ASSERT_TRUE(entry_pipe.started());
        expect_run(run({"list.txt", "out.mus"}), 0,
                   entry_lines("a", 5) + entry_lines(pipe, 5) + entry_lines("a", 5) + done);
        entry_pipe.finish();
        EXPECT_EQ(mus(), "AAAAA\0\0\0PIPED\0\0\0AAAAA"s);
    }
}

// Over made-up lists, a run is that of the same list read from a pipe:
// the output, the status and the MUS file, wherever the run stops.
TEST_F(Mkmus, SameAsTheListOnAPipe) {
    std::string pipe = "\\\\.\\pipe\\mkmus-random-";
    pipe += std::to_string(GetCurrentProcessId());
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        const random_list made = make_random_list(dir, seed);
        write_file(dir / "list.txt", made.list);
        const auto from_file = run({"list.txt", "out.mus"});
        const std::string written = mus();
        pipe_server server(pipe, PIPE_ACCESS_OUTBOUND, made.list);
        ASSERT_TRUE(server.started());
        const auto from_pipe = run({pipe, "out2.mus"});
        server.finish();
        EXPECT_EQ(from_file.status, from_pipe.status);
        EXPECT_TRUE(same_bytes(from_file.out, from_pipe.out));
        EXPECT_TRUE(same_bytes(written, read_file(dir / "out2.mus")));
    }
}

// A disk file named in the device namespace, the verbatim form or the
// system's own is still a file: the MUS file that is the list by such a name
// is refused, and the list keeps its bytes.
TEST_F(Mkmus, ListAndMusFileByNamespacePrefixes) {
    write_file(dir / "list.txt", "a\n");
    const std::string absolute = (dir / "list.txt").make_preferred().string();
    std::string slashes = absolute;
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    for (const std::string &name :
         {"\\\\.\\" + absolute, "//./" + slashes, "\\\\?\\" + absolute, "\\??\\" + absolute}) {
        SCOPED_TRACE(name);
        expect_run(run({"list.txt", name}), 1, "MUS file is the list - exiting.\n");
        expect_run(run({name, "list.txt"}), 1, "MUS file is the list - exiting.\n");
        EXPECT_EQ(read_file(dir / "list.txt"), "a\n");
    }
}

// Another program holds the list without read sharing: it cannot be opened,
// and is still never truncated as the MUS file.
TEST_F(Mkmus, MusFileThatIsAListHeldWithoutReadSharing) {
    write_file(dir / "list.txt", "a\n");
    HANDLE held = CreateFileW((dir / "list.txt").wstring().c_str(), GENERIC_WRITE, FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    expect_run(run({"list.txt", "list.txt"}), 1, "MUS file is the list - exiting.\n");
    expect_run(run({"list.txt", "out.mus"}), 1, "Could not open list - exiting.\n");
    CloseHandle(held);
    EXPECT_EQ(read_file(dir / "list.txt"), "a\n");
}

// An argument that is no valid UTF-16 (an unpaired surrogate, which NTFS
// allows in a name) reaches the file system exactly: never as U+FFFD, so the
// files that have that name instead are neither read nor emptied.
TEST_F(Mkmus, ArgumentsWithAnUnpairedSurrogate) {
    const std::string replaced = "x\xef\xbf\xbd"; // x and U+FFFD
    const std::string lone = "x\xed\xa0\x80";     // x and U+D800, as WTF-8
    write_file(dir / "a", "AAAAA");
    write_file(dir / "list.txt", "a\n");
    write_file(dir.path() / utf8_path(replaced + ".mus"), "keep");
    write_file(dir.path() / utf8_path(replaced + ".txt"), "a\n");
    expect_run(run({lone + ".txt", "out.mus"}), 1, "Could not open list - exiting.\n");
    EXPECT_EQ(mus(), "");
    const auto result = run({"list.txt", lone + ".mus"});
    EXPECT_EQ(read_file(dir.path() / utf8_path(replaced + ".mus")), "keep");
    // Windows makes the file by that very name; Wine cannot hold such a name
    // and refuses to make it.
    if (result.status == 0) {
        EXPECT_EQ(result.out, native(entry_lines("a", 5) + done));
        std::wstring exact = (dir.path() / L"x").wstring();
        exact += static_cast<wchar_t>(0xD800);
        exact += L".mus";
        HANDLE made = CreateFileW(exact.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(made, INVALID_HANDLE_VALUE);
        char got[8];
        DWORD count = 0;
        ReadFile(made, got, sizeof got, &count, nullptr);
        CloseHandle(made);
        EXPECT_EQ(std::string(got, count), "AAAAA");
    } else {
        expect_run(result, 1, "Could not create MUS file - exiting.\n");
        EXPECT_EQ(directory_listing(dir.path()),
                  (std::vector<std::string>{"a", "list.txt", "out.mus", replaced + ".mus",
                                            replaced + ".txt"}));
    }
}

// A UTF-8 name that no file has is tried by its bytes in the code page, so a
// file named by that reading of them (cafÃ©.asf) is still found.
TEST_F(Mkmus, NameThatExistsOnlyInItsCodePageSpelling) {
    if (GetACP() != 1252)
        GTEST_SKIP() << "the ANSI code page is not Windows-1252";
    write_file(dir.path() / utf8_path("caf\xc3\x83\xc2\xa9.asf"), "CP");
    expect_run(run_list(cafe + "\n"), 0, entry_lines(cafe, 2) + done);
    EXPECT_EQ(mus(), "CP");
}
#endif

#ifndef _WIN32
TEST_F(Mkmus, WriteFailureIsReportedNotDone) {
    write_file(dir / "a", "AAAAA");
    write_file(dir / "big", made_up_bytes(3 << 20, 1));
    // Small: the loss shows when the MUS file is flushed at the end.
    write_file(dir / "list.txt", "a\n");
    expect_run(run({"list.txt", "/dev/full"}), 1,
               entry_lines("a", 5) + "Could not write MUS file - exiting.\n");
    // Large: the run stops inside the entry, and the next line is not read.
    write_file(dir / "list.txt", "big\na\n");
    const auto result = run({"list.txt", "/dev/full"});
    EXPECT_EQ(result.status, 1);
    const std::string failed = "Could not write MUS file - exiting.\n";
    ASSERT_GE(result.out.size(), failed.size());
    EXPECT_EQ(result.out.substr(result.out.size() - failed.size()), failed);
    EXPECT_EQ(result.out.find(processing("a")), std::string::npos);
    EXPECT_EQ(result.out.find(done), std::string::npos);
}

TEST_F(Mkmus, ReadErrorsAreReported) {
    write_file(dir / "a", "AAAAA");
    // Reading this file at offset 0 fails with an I/O error.
    const std::string bad = "/proc/self/mem";
    expect_run(run_list("a\n" + bad + "\na\n"), 1,
               entry_lines("a", 5) + processing(bad) + "really read 0bytes from file " + bad +
                   "\nCould not read ASF file - exiting.\n");
    EXPECT_EQ(mus(), "AAAAA");
    expect_run(run({bad, "out.mus"}), 1, "Could not read list - exiting.\n");
    EXPECT_EQ(mus(), "");
}

// Runs a shell command line in the scratch directory; $mkmus is the tool.
process_result run_shell(const scratch_dir &dir, const std::string &command) {
    return run_process("/bin/sh", {"-c", "mkmus='" + mkmus_path().string() + "'; " + command},
                       dir.path());
}

// Every mix of closed standard streams: no file that mkmus opens takes their
// place, so the progress text never lands in the MUS file or the list.
TEST_F(Started, ClosedStandardStreamsInEveryMix) {
    for (const std::string in : {"", " <&-"})
        for (const std::string out : {"", " >&-"})
            for (const std::string err : {"", " 2>&-"}) {
                const std::string closing = in + out + err;
                SCOPED_TRACE(closing);
                const auto result =
                    run_shell(dir, "\"$mkmus\" list.txt out.mus" + closing + "; echo \" $?\"");
                EXPECT_TRUE(
                    same_bytes(result.out, (out.empty() ? expected_out + " 0" : " 1") + "\n"s));
                EXPECT_EQ(result.err, "");
                EXPECT_TRUE(same_bytes(mus(), layout(entries)));
                EXPECT_EQ(read_file(dir / "list.txt"), "a\nb\n");
                EXPECT_EQ(directory_listing(dir.path()),
                          (std::vector<std::string>{"a", "b", "list.txt", "out.mus"}));
            }
}

// The reader takes one line and goes; the MUS file is still finished.
TEST_F(Started, PipeIntoHead) {
    // Far more progress text than a pipe holds, so that writes come after the
    // reader has gone.
    entries[0] = made_up_bytes(32 << 20, 3);
    write_file(dir / "a", entries[0]);
    const auto result =
        run_shell(dir, "{ \"$mkmus\" list.txt out.mus; echo $? >status; } | head -n 1");
    EXPECT_EQ(result.out, "Processing a ...\n");
    EXPECT_EQ(read_file(dir / "status"), "1\n");
    EXPECT_TRUE(same_bytes(mus(), layout(entries)));
}

// A MUS file that cannot seek: a FIFO read by another process gets the same
// bytes, gaps included.
TEST_F(Started, MusFileOnAPipe) {
    const auto result = run_shell(dir, "mkfifo m.fifo && { cat m.fifo >got & timeout 60 \"$mkmus\" "
                                       "list.txt m.fifo; echo $?; wait; }");
    EXPECT_TRUE(same_bytes(result.out, expected_out + "0\n"));
    EXPECT_TRUE(same_bytes(read_file(dir / "got"), layout(entries)));
}

// A name as long as a path can be is opened; one byte more is refused.
TEST_F(Mkmus, LongestPathIsOpened) {
    const std::size_t longest = PATH_MAX - 1;
    std::string path;
    while (path.size() + 201 < longest)
        path += std::string(200, 'd') + "/";
    const std::string file = path + std::string(longest - path.size(), 'f');
    ASSERT_EQ(file.size(), longest);
    // Made relative to the scratch directory: its absolute name is too long.
    const auto here = fs::current_path();
    fs::current_path(dir.path());
    fs::create_directories(path);
    // Enough chunks that their long progress lines go out in several groups.
    const std::string bytes = made_up_bytes(20 * 4096 + 3, 9);
    write_file(file, bytes);
    fs::current_path(here);
    // The CR of a CR LF line end is no part of the name, however long it is.
    for (const std::string line_end : {"\n", "\r\n", ""}) {
        SCOPED_TRACE(testing::PrintToString(line_end));
        expect_run(run_list(file + line_end), 0, entry_lines(file, bytes.size()) + done);
        EXPECT_TRUE(mus() == bytes);
    }
    expect_run(run_list("./" + file + "\n"), 1,
               processing("./" + file) + "Could not open ASF file - exiting.\n");
}

// At a terminal, each line shows as soon as it is printed: the "Processing"
// line is there while opening the FIFO waits for a writer.
TEST_F(Mkmus, TerminalShowsEachLineAtOnce) {
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    write_file(dir / "list.txt", "fifo\n");
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave_name = ptsname(master);
    const std::string program = mkmus_path().string(), cwd = dir.path().string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int slave = open(slave_name.c_str(), O_RDWR);
        termios raw;
        if (slave < 0 || tcgetattr(slave, &raw) != 0)
            _exit(127);
        cfmakeraw(&raw); // no CR added before each LF
        if (tcsetattr(slave, TCSANOW, &raw) != 0 || dup2(slave, 1) < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        execl(program.c_str(), program.c_str(), "list.txt", "out.mus", nullptr);
        _exit(127);
    }
    // Reads the terminal until it shows want, or gives up after 20 s.
    std::string shown;
    const auto read_until = [&](const std::string &want) {
        char buffer[4096];
        pollfd ready{master, POLLIN, 0};
        while (shown.find(want) == std::string::npos && poll(&ready, 1, 20000) > 0) {
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0)
                break;
            shown.append(buffer, static_cast<std::size_t>(got));
        }
    };
    read_until(processing("fifo"));
    EXPECT_EQ(shown, processing("fifo"));
    // Now give the FIFO a writer and let the run finish.
    const int fifo = open((dir / "fifo").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(write(fifo, "ABCDE", 5), 5);
    close(fifo);
    read_until(done);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_EQ(shown, entry_lines("fifo", 5) + done);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(mus(), "ABCDE");
}

TEST_F(Mkmus, OutputThatCannotBeWrittenFailsTheRun) {
    write_file(dir / "list.txt", "");
    const auto command = mkmus_path().string() + " " + (dir / "list.txt").string() + " " +
                         (dir / "out.mus").string() + " >/dev/full";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// A closed standard stream stays closed by every name: /dev/stdin and its
// kin reach the placeholder, which every open refuses, as if nothing were
// there to open.
TEST_F(Mkmus, ClosedStreamsCannotBeReopenedByName) {
    write_file(dir / "a", "AAAAA");
    write_file(dir / "list.txt", "a\n");
    struct reopening {
        std::string arguments;
        std::string closing;
        std::string names; // the list in.txt, where the arguments name it
        std::string out;   // what standard output shows
    };
    std::vector<reopening> cases;
    for (const std::string in : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
        cases.push_back({in + " out.mus", "<&-", "", "Could not open list - exiting.\n"});
        cases.push_back(
            {"in.txt out.mus", "<&-", "a\n" + in + "\na\n",
             entry_lines("a", 5) + processing(in) + "Could not open ASF file - exiting.\n"});
    }
    for (const std::string err : {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"})
        cases.push_back({"list.txt " + err, "2>&-", "", "Could not create MUS file - exiting.\n"});
    // Nothing shows, but the status tells.
    cases.push_back({"list.txt /dev/stdout", ">&-", "", ""});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments + " " + c.closing);
        write_file(dir / "in.txt", c.names);
        const auto result =
            run_shell(dir, "\"$mkmus\" " + c.arguments + " " + c.closing + "; echo \" $?\"");
        EXPECT_EQ(result.out, c.out + " 1\n");
        EXPECT_EQ(read_file(dir / "list.txt"), "a\n");
    }
}

// Pipes and FIFOs are objects of their own: a MUS file that is standard
// output's pipe would mix the progress text into the entries, and a FIFO
// that is the MUS file and an entry would be read by its own writer forever.
TEST_F(Mkmus, PipesAndFifosAreGuardedLikeFiles) {
    write_file(dir / "a", "AAAAA");
    write_file(dir / "list.txt", "a\n");
    expect_run(run({"list.txt", "/dev/stdout"}), 1, "MUS file is standard output - exiting.\n");
    write_file(dir / "list.txt", "a\nm.fifo\na\n");
    const auto result = run_shell(dir, "mkfifo m.fifo && { cat m.fifo >got & timeout 60 \"$mkmus\" "
                                       "list.txt m.fifo; echo $?; wait; }");
    EXPECT_EQ(result.out, entry_lines("a", 5) + processing("m.fifo") +
                              "ASF file is the MUS file - exiting.\n1\n");
    EXPECT_EQ(read_file(dir / "got"), "AAAAA");
}

// A socket is an object of its own too: standard output one end of a socket
// pair, and the MUS file named /dev/stdout, which leads to that socket.
TEST_F(Mkmus, SocketsAreGuardedLikeFiles) {
    write_file(dir / "a", "AAAAA");
    write_file(dir / "list.txt", "a\n");
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const std::string program = mkmus_path().string(), cwd = dir.path().string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (dup2(ends[1], 1) < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        execl(program.c_str(), program.c_str(), "list.txt", "/dev/stdout", nullptr);
        _exit(127);
    }
    close(ends[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(got));
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(out, "MUS file is standard output - exiting.\n");
}

// The list is guarded by its name, so a list that cannot be opened is never
// truncated either: a FIFO with no writer (opening it would wait), and a file
// without read permission.
TEST_F(Mkmus, MusFileThatIsAListThatCannotBeOpened) {
    const auto fifo =
        run_shell(dir, "mkfifo l.fifo && timeout 60 \"$mkmus\" l.fifo l.fifo; echo $?");
    EXPECT_EQ(fifo.out, "MUS file is the list - exiting.\n1\n");
    write_file(dir / "list.txt", "a\n");
    fs::permissions(dir / "list.txt",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
    // Root reads anything, so it runs the tool as nobody.
    std::string as_user = "\"$mkmus\"";
    if (geteuid() == 0) {
        if (std::system("setpriv --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "running as root without setpriv: the unreadable list is not tried";
        // Under the emulator, mkmus is started from inside the build tree by
        // a program that already runs as that user.
        if (emulated &&
            run_shell(dir, "setpriv --reuid=65534 --regid=65534 --clear-groups test -x \"$mkmus\"")
                    .status != 0)
            GTEST_SKIP() << "under the emulator, user 65534 cannot reach the build tree";
        fs::permissions(dir.path(), fs::perms::all);
        as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups \"$mkmus\"";
    }
    const auto result = run_shell(dir, as_user + " list.txt list.txt; echo $?");
    EXPECT_EQ(result.out, "MUS file is the list - exiting.\n1\n");
    fs::permissions(dir / "list.txt", fs::perms::owner_all);
    EXPECT_EQ(read_file(dir / "list.txt"), "a\n");
}

// Full chunks follow the running total: a FIFO that delivers 3000 bytes and
// then 3000 more has one chunk of 4096 bytes in it.
TEST_F(Mkmus, ChunksOfAnInputThatArrivesInPieces) {
    const std::string bytes = made_up_bytes(6000, 4);
    write_file(dir / "a", bytes);
    write_file(dir / "list.txt", "in.fifo\n");
    const auto result = run_shell(dir, "mkfifo in.fifo && { { head -c 3000 a; sleep 0.3; tail -c "
                                       "3000 a; } >in.fifo & \"$mkmus\" list.txt out.mus; wait; }");
    EXPECT_EQ(result.out, entry_lines("in.fifo", 6000) + done);
    EXPECT_EQ(mus(), bytes);
}

// What /proc tells of a process, or nothing where it has none to tell (it
// is starting or ending).
std::string proc_text(const std::string &path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text, '\0');
    return text;
}

// Writes that a stopped process leaves short are carried on from where they
// stopped: mkmus writes into a FIFO that is full, and each time it waits in
// that write it is stopped and continued, which cuts the write short; then
// the FIFO is read on. Every byte arrives once. The signals go only while it
// waits in a write, never while it starts or ends.
TEST_F(Started, ShortWritesToAFifoAreCarriedOn) {
    ASSERT_EQ(mkfifo((dir / "m.fifo").c_str(), 0600), 0);
    const std::string program = mkmus_path().string(), cwd = dir.path().string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null_out = open("/dev/null", O_WRONLY);
        if (null_out < 0 || dup2(null_out, 1) < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        execl(program.c_str(), program.c_str(), "list.txt", "m.fifo", nullptr);
        _exit(127);
    }
    const int fifo = open((dir / "m.fifo").c_str(), O_RDONLY);
    ASSERT_GE(fifo, 0);
    const std::string process = "/proc/" + std::to_string(pid);
    // Waits until mkmus shows this state (its third field in stat) and, with
    // a wchan, waits in a function of that name (anon_pipe_write on newer
    // kernels); false when that does not come within a minute.
    const auto wait_until = [&](char state, const char *wchan) {
        for (int tries = 0; tries < 60000; ++tries) {
            const std::string stat = proc_text(process + "/stat");
            const std::size_t close_paren = stat.rfind(')');
            if (close_paren != std::string::npos && stat.size() > close_paren + 2 &&
                stat[close_paren + 2] == state &&
                (wchan == nullptr ||
                 proc_text(process + "/wchan").find(wchan) != std::string::npos))
                return true;
            usleep(1000);
        }
        return false;
    };
    std::string got;
    char buffer[1 << 16];
    for (int round = 0; round < 8; ++round) {
        ASSERT_TRUE(wait_until('S', "pipe_write")) << "mkmus never waited in a write";
        kill(pid, SIGSTOP);
        ASSERT_TRUE(wait_until('T', nullptr));
        kill(pid, SIGCONT);
        const ssize_t n = read(fifo, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<std::size_t>(n));
    }
    for (ssize_t n; (n = read(fifo, buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    close(fifo);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(same_bytes(got, layout(entries)));
}

// Two file systems may hold the same inode number: only the device and the
// inode together make a file. Four private tmpfs mounts, each with one file
// of the same number: the list, the MUS file, an ASF file, standard output.
TEST_F(Mkmus, SameInodeOnOtherFileSystemsIsAnotherFile) {
    const auto result = run_shell(
        dir, "export mkmus; unshare -m sh -c 'for d in l m a o; do mkdir $d && mount -t tmpfs "
             "tmpfs $d || exit 9; "
             "done; printf a/x.asf >l/list.txt; printf old >m/out.mus; printf ASF >a/x.asf; "
             ": >o/progress; stat -c %i l/list.txt m/out.mus a/x.asf o/progress | uniq | wc -l; "
             "\"$mkmus\" l/list.txt m/out.mus >o/progress; echo $?; cat o/progress m/out.mus' "
             "2>/dev/null");
    if (result.out.rfind("1\n", 0) != 0)
        GTEST_SKIP() << "no private tmpfs mounts with matching inode numbers here: "
                     << testing::PrintToString(result.out);
    EXPECT_EQ(result.out, "1\n0\n" + entry_lines("a/x.asf", 3) + done + "ASF");
}

// mkmus run so that every input it reads seems to come from the disk: a
// read that may not wait is told it would (strace's fault injection), so
// the helpers that fetch cold files start whatever the page cache holds.
const std::string cold_mkmus =
    "strace -f -qq -o /dev/null -e trace=preadv2 -e inject=preadv2:error=EAGAIN \"$mkmus\"";

// For trace_threads: every input seems cold, or none can tell, so that
// warm helpers start on a row of cached files whatever else empties the
// cache meanwhile.
const std::string always_cold = "-e inject=preadv2:error=EAGAIN ";
const std::string never_cold = "-e inject=preadv2:error=EOPNOTSUPP ";

// The calls of every thread of a run under strace -f -y: the main thread's
// (the copy's) and the others' (the helpers'), one line each, descriptors
// shown with the file they stand for.
struct traced_calls {
    std::vector<std::string> copy, helpers;
};

// One file a thread (trace.TID), so that no call is split across lines; the
// copy's is the one that starts with the program's execve.
const std::string strace_opens =
    "strace -ff -y -qq -o trace -e "
    "trace=execve,openat,openat2,clone,clone3,copy_file_range,preadv2 ";

traced_calls trace_threads(const scratch_dir &dir, const std::string &arguments,
                           const std::string &before = "", const std::string &after = "",
                           const std::string &inject = never_cold) {
    run_shell(dir, before + strace_opens + inject + "\"$mkmus\" " + arguments +
                       (arguments.find('>') == std::string::npos ? " >/dev/null" : "") + after);
    traced_calls calls;
    for (const auto &entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("trace.", 0) != 0)
            continue;
        const std::string text = read_file(entry.path());
        std::vector<std::string> &into =
            text.find("execve(") != std::string::npos ? calls.copy : calls.helpers;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            into.push_back(line);
        fs::remove(entry.path());
    }
    return calls;
}

bool is_read_open(const std::string &call) {
    const bool whole =
        (call.find("openat(") != std::string::npos || call.find("openat2(") != std::string::npos) &&
        call.find("<unfinished") == std::string::npos;
    const bool resumed = call.find("openat resumed>") != std::string::npos ||
                         call.find("openat2 resumed>") != std::string::npos;
    return (whole || resumed) && call.find("O_PATH") == std::string::npos;
}

// Opens for reading of the name, or of a descriptor that stands for it.
std::size_t opens_of(const std::vector<std::string> &calls, const std::string &name) {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string &c) {
            return is_read_open(c) && (c.find("\"" + name + "\"") != std::string::npos ||
                                       c.find("/" + name + ">") != std::string::npos);
        }));
}

// Under an emulator, strace would see the emulator's calls, not mkmus's.
bool has_strace() {
    return !emulated && std::system("strace -V >/dev/null 2>&1") == 0;
}

const std::string no_strace =
    emulated ? "no strace that sees mkmus's own calls under the emulator" : "no strace";

// Where the names tell nothing (here both looks at the list by name are
// refused), the open files still do: the MUS file that is the list is
// refused before a byte of the list is lost.
TEST_F(Mkmus, MusFileThatIsTheListByTheOpenFiles) {
    if (!has_strace())
        GTEST_SKIP() << no_strace;
    write_file(dir / "list.txt", "a\n");
    // LeakSanitizer cannot run under ptrace.
    const auto result = run_shell(
        dir, "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 "
             "strace -f -qq -o /dev/null -P list.txt -e trace=newfstatat "
             "-e inject=newfstatat:error=ENOENT:when=1..2 \"$mkmus\" list.txt list.txt; echo $?");
    EXPECT_EQ(result.out, "MUS file is the list - exiting.\n1\n");
    EXPECT_EQ(read_file(dir / "list.txt"), "a\n");
}

// The processors this process may use: warm helpers start only on 4.
unsigned usable_here() {
    cpu_set_t usable;
    return sched_getaffinity(0, sizeof usable, &usable) == 0
               ? static_cast<unsigned>(CPU_COUNT(&usable))
               : std::thread::hardware_concurrency();
}

// Gives the files' pages back to the system where it can, so that the
// helpers find them cold; some may stay, which no test depends on.
void evict(const scratch_dir &dir, const std::vector<std::string> &names) {
    sync();
    for (const auto &name : names) {
        const int fd = open((dir / name).c_str(), O_RDONLY);
        if (fd >= 0) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
    }
}

// Two entries as cold as a test can make them: written past the cache
// (O_DIRECT), so that no page of theirs is in it until read. The copy's
// reads of them start the helpers, unless the disk answers them at once
// (a fast virtual disk may) or the file system keeps everything in memory
// (a tmpfs): the tests that need the helpers check that they started.
// Twelve, so that four of them (and half of the inputs so far) are read from
// the disk even where the disk answers some at once.
constexpr unsigned cold_count = 12;
constexpr std::size_t cold_size = 4096;
const std::string cold_start = [] {
    std::string list;
    for (unsigned i = 0; i < cold_count; ++i)
        list += "cold" + std::to_string(i) + "\n";
    return list;
}();

std::string cold_bytes(unsigned seed) {
    return made_up_bytes(cold_size, 900 + seed);
}

void make_cold_start(const scratch_dir &dir) {
    void *buffer = nullptr;
    if (posix_memalign(&buffer, cold_size, cold_size) != 0)
        return;
    for (unsigned i = 0; i < cold_count; ++i) {
        const std::string bytes = cold_bytes(i);
        std::memcpy(buffer, bytes.data(), cold_size);
        const fs::path name = dir / ("cold" + std::to_string(i));
        // A new file each time: one emptied and written again past the cache
        // may still read as if cached.
        fs::remove(name);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT, 0644);
        if (fd < 0)
            fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(::write(fd, buffer, cold_size), static_cast<ssize_t>(cold_size));
        close(fd);
    }
    std::free(buffer);
}

std::vector<std::string> cold_start_entries() {
    std::vector<std::string> entries;
    for (unsigned i = 0; i < cold_count; ++i)
        entries.push_back(cold_bytes(i));
    return entries;
}

std::string cold_start_out() {
    std::string out;
    for (unsigned i = 0; i < cold_count; ++i)
        out += entry_lines("cold" + std::to_string(i), cold_size);
    return out;
}

// The MUS file of the cold start followed by these entries.
std::string cold_start_mus(std::vector<std::string> entries) {
    const auto cold = cold_start_entries();
    entries.insert(entries.begin(), cold.begin(), cold.end());
    return layout(entries);
}

// A run of mkmus held at a FIFO in its list, gate.fifo, whose open waits
// until the test lets it go: meanwhile the helpers look ahead as far as they
// may, and the test sees, with inotify, what they open for reading.
class held_run {
  public:
    held_run(const scratch_dir &dir, const std::string &command,
             const std::vector<std::string> &watched)
        : dir_(dir) {
        EXPECT_EQ(mkfifo((dir / "gate.fifo").c_str(), 0600), 0);
        events_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        for (const auto &name : watched)
            watches_[inotify_add_watch(events_, (dir / name).c_str(), IN_OPEN | IN_CLOSE_NOWRITE)] =
                name;
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        const std::string shell = "mkmus='" + mkmus_path().string() + "'; " + command;
        const std::string cwd = dir.path().string();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            if (dup2(out[1], 1) < 0 || chdir(cwd.c_str()) != 0)
                _exit(127);
            // Nothing the test runner left open reaches the run: descriptor
            // numbers are the run's own.
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            execl("/bin/sh", "sh", "-c", shell.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }

    ~held_run() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(events_);
        close(out_);
    }

    // Waits until the copy waits at the gate; true when helpers run beside
    // it by then. They start once the cold start was read from the disk:
    // where the system kept it after all, the test has nothing to show.
    bool helpers_started() {
        const std::string copy = "/proc/" + std::to_string(mkmus_pid());
        for (int tries = 0; tries < 60000; ++tries) {
            // Under an emulator, its own threads are among the process's.
            if (proc_text(copy + "/wchan").find("wait_for_partner") != std::string::npos)
                return !emulated && std::distance(fs::directory_iterator(copy + "/task"), {}) > 1;
            usleep(1000);
        }
        return false;
    }

    // Waits until name was opened for reading; false after a minute.
    bool wait_opened(const std::string &name) {
        for (int waited = 0; waited < 60000; waited += 10) {
            take_events();
            if (opened_.count(name) != 0)
                return true;
            pollfd ready{events_, POLLIN, 0};
            poll(&ready, 1, 10);
        }
        return false;
    }

    // The names opened so far, for reading or writing (inotify folds an
    // event into the same one before it, so repeats are not counted).
    const std::map<std::string, int> &opened() {
        take_events();
        return opened_;
    }

    // How many opens only for reading were closed, by name: never one of
    // the copy's creation of the MUS file or a shell's redirection.
    const std::map<std::string, int> &read_and_closed() {
        take_events();
        return read_and_closed_;
    }

    // Context switches of the process's threads other than the first.
    long helper_switches() const {
        long switches = 0;
        const pid_t copy = mkmus_pid();
        const fs::path tasks = "/proc/" + std::to_string(copy) + "/task";
        std::error_code error;
        for (const auto &task : fs::directory_iterator(tasks, error)) {
            if (task.path().filename() == std::to_string(copy))
                continue;
            std::istringstream status(proc_text(task.path() / "status"));
            for (std::string line; std::getline(status, line);)
                if (line.find("ctxt_switches:") != std::string::npos)
                    switches += std::stol(line.substr(line.find(':') + 1));
        }
        return switches;
    }

    // True once the helpers have gone 50 ms without running (or have
    // ended): they wait for the copy, which waits at the gate. False when
    // that never comes.
    // Whether mkmus itself has ended (where strace runs it, strace may stay
    // for the calls it holds back).
    bool mkmus_ended() const {
        const std::string stat_file = "/proc/" + std::to_string(mkmus_pid()) + "/stat";
        for (int tries = 0; tries < 60000; ++tries) {
            const std::string stat = proc_text(stat_file);
            const std::size_t state = stat.rfind(')');
            if (stat.empty() || (state != std::string::npos && stat.compare(state, 3, ") Z") == 0))
                return true;
            usleep(1000);
        }
        return false;
    }

    bool helpers_rest() const {
        for (int tries = 0; tries < 1200; ++tries) {
            const long before = helper_switches();
            usleep(50000);
            if (helper_switches() == before)
                return true;
        }
        return false;
    }

    // Lets the copy's open of the gate go, with these bytes in the FIFO.
    void open_gate(const std::string &bytes = "GATE") {
        int gate = -1;
        for (int tries = 0; gate < 0 && tries < 60000; ++tries) {
            gate = open((dir_ / "gate.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (gate < 0)
                usleep(1000);
        }
        ASSERT_GE(gate, 0) << "the copy never reached the gate";
        EXPECT_EQ(::write(gate, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(gate);
    }

    // Reads standard output until it ends with text; false at its end.
    bool read_until(const std::string &text) {
        char buffer[1 << 16];
        while (out_text_.size() < text.size() ||
               out_text_.compare(out_text_.size() - text.size(), text.size(), text) != 0) {
            const ssize_t got = read(out_, buffer, sizeof buffer);
            if (got <= 0)
                return false;
            out_text_.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    // Standard output to its end and the exit status.
    process_result finish() {
        read_until("\x01never");
        process_result result;
        result.out = out_text_;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    // What the descriptors stand for of each thread with a table of its
    // own: one that holds its own folder of descriptors. A sanitizer's
    // thread shares the process's table and is not one of them.
    std::vector<std::vector<std::string>> own_tables() const {
        const std::string copy = std::to_string(mkmus_pid());
        std::vector<std::vector<std::string>> tables;
        std::error_code error;
        for (const auto &task : fs::directory_iterator("/proc/" + copy + "/task", error)) {
            std::vector<std::string> files;
            bool own = false;
            for (const auto &fd : fs::directory_iterator(task.path() / "fd", error)) {
                files.push_back(fs::read_symlink(fd.path(), error).string());
                own = own || files.back() == (task.path() / "fd").string();
            }
            if (own)
                tables.push_back(files);
        }
        return tables;
    }

    // The same, once at least one helper has a table of its own: a helper
    // just started shares the copy's until it first runs, which on a busy
    // machine may be after the copy reached the gate. Empty after a minute.
    std::vector<std::vector<std::string>> own_tables_once_apart() const {
        std::vector<std::vector<std::string>> tables;
        for (int tries = 0; tables.empty() && tries < 60000; ++tries) {
            tables = own_tables();
            if (tables.empty())
                usleep(1000);
        }
        return tables;
    }

  private:
    // mkmus itself, also where strace runs it: once the shell has become
    // mkmus, or strace has started it.
    pid_t mkmus_pid() const {
        for (int tries = 0; tries < 60000; ++tries) {
            const std::string comm = proc_text("/proc/" + std::to_string(pid_) + "/comm");
            // Before its exec the test's fork still has the test's name.
            if (comm == "mkmus\n")
                return pid_;
            std::istringstream children(proc_text("/proc/" + std::to_string(pid_) + "/task/" +
                                                  std::to_string(pid_) + "/children"));
            // Of its children: a shell's background job may be one.
            const bool wraps = comm.rfind("strace", 0) == 0 || comm.rfind("timeout", 0) == 0;
            for (pid_t child = 0; wraps && children >> child;)
                if (proc_text("/proc/" + std::to_string(child) + "/comm") == "mkmus\n")
                    return child;
            usleep(1000);
        }
        return pid_;
    }

    void take_events() {
        alignas(inotify_event) char buffer[4096];
        ssize_t got;
        while ((got = read(events_, buffer, sizeof buffer)) > 0)
            for (char *at = buffer; at < buffer + got;) {
                const auto *event = reinterpret_cast<inotify_event *>(at);
                if ((event->mask & IN_OPEN) != 0)
                    ++opened_[watches_[event->wd]];
                if ((event->mask & IN_CLOSE_NOWRITE) != 0)
                    ++read_and_closed_[watches_[event->wd]];
                at += sizeof(inotify_event) + event->len;
            }
    }

    const scratch_dir &dir_;
    pid_t pid_ = -1;
    int events_ = -1;
    int out_ = -1;
    std::string out_text_;
    std::map<int, std::string> watches_;
    std::map<std::string, int> opened_;
    std::map<std::string, int> read_and_closed_;
};

// The list with the gate after the cold start, and these lines before entry
// held_middle, well within the window of the helpers while the copy waits
// at the gate.
constexpr std::size_t held_middle = 100;

std::string held_list(const std::vector<std::string> &names,
                      const std::vector<std::string> &middle) {
    std::string list = cold_start + "gate.fifo\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == held_middle)
            for (const auto &line : middle)
                list += line + "\n";
        list += names[i] + "\n";
    }
    return list;
}

// While the copy is held, the helpers look ahead through what stands in the
// middle of the list and then rest: by then they have opened for reading
// nothing but regular files the run does not write. A FIFO whose writer
// waits from the start keeps its bytes for the copy; the MUS file (with
// bytes in it by then: a large entry first) and standard output's file are
// refused at their turn.
TEST_F(Lookahead, HelpersOpenOnlyRegularFilesTheRunDoesNotWrite) {
    if (!has_strace())
        GTEST_SKIP() << no_strace << ", to make the cold start";
    const std::string big = made_up_bytes(3 << 20, 77);
    write_file(dir / "big.asf", big);
    write_file(dir / "shown.txt", "earlier output\n");
    const std::string marker = names[held_middle];
    for (const std::string last : {"out.mus", "shown.txt"}) {
        SCOPED_TRACE(last);
        write_file(dir / "list.txt",
                   "big.asf\n" + held_list(names, {"m.fifo", "/dev/null", "sub", last}));
        fs::create_directory(dir / "sub");
        write_file(dir / "out.mus", "");
        ASSERT_EQ(mkfifo((dir / "m.fifo").c_str(), 0600), 0);
        make_cold_start(dir);
        evict(dir, names);
        held_run run(dir,
                     "{ printf FIFO >m.fifo & } && exec " + cold_mkmus + " list.txt out.mus" +
                         std::string(last == "shown.txt" ? " >>shown.txt" : ""),
                     {marker, "m.fifo", "out.mus", "shown.txt"});
        ASSERT_TRUE(run.helpers_started()) << "no helper started";
        ASSERT_TRUE(run.wait_opened(marker)) << "the helpers never passed the middle";
        EXPECT_TRUE(run.helpers_rest());
        // Opened only by the copy's creation of the MUS file and the shell's
        // ">>", both to write: nothing was opened to be read and closed.
        auto read = run.read_and_closed();
        for (const std::string name : {"m.fifo", "out.mus", "shown.txt"})
            EXPECT_EQ(read[name], 0) << name << " was opened ahead";
        run.open_gate();
        const auto result = run.finish();
        EXPECT_EQ(result.status, 1);
        std::string out =
            entry_lines("big.asf", big.size()) + cold_start_out() + entry_lines("gate.fifo", 4);
        std::vector<std::string> written = cold_start_entries();
        written.insert(written.begin(), big);
        written.push_back("GATE");
        for (std::size_t i = 0; i < held_middle; ++i) {
            out += entry_lines(names[i], entries[i].size());
            written.push_back(entries[i]);
        }
        out += entry_lines("m.fifo", 4) + entry_lines("/dev/null", 0) + processing("sub") +
               "Could not open ASF file - exiting.\n";
        written.push_back("FIFO");
        EXPECT_TRUE(same_bytes(
            last == "shown.txt" ? read_file(dir / "shown.txt").substr(15) : result.out, out));
        EXPECT_TRUE(same_bytes(mus(), layout(written)));
        fs::remove(dir / "m.fifo");
        fs::remove(dir / "gate.fifo");
        fs::remove(dir / "sub");
    }
}

// A name that leads to one of the process's own descriptors meets what it
// would meet without the helpers: /dev/fd/5, where the helpers keep their
// stream on the list, or a symlink to /proc/self/fd/5, does not copy the
// list into the MUS file.
TEST_F(Lookahead, NamesOfDescriptorsMeetNoneOfTheHelpers) {
    if (!has_strace())
        GTEST_SKIP() << no_strace << ", to make the cold start";
    fs::create_symlink("/proc/self/fd/5", dir / "to-fd");
    for (const std::string name : {"/dev/fd/5", "to-fd"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> listed = names;
        listed.insert(listed.begin() + 1, name);
        write_file(dir / "list.txt", held_list(listed, {}));
        make_cold_start(dir);
        held_run run(dir, "exec " + cold_mkmus + " list.txt out.mus", {});
        ASSERT_TRUE(run.helpers_started()) << "no helper started";
        run.open_gate();
        const auto result = run.finish();
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(same_bytes(result.out, cold_start_out() + entry_lines("gate.fifo", 4) +
                                               entry_lines(names[0], entries[0].size()) +
                                               processing(name) +
                                               "Could not open ASF file - exiting.\n"));
        EXPECT_TRUE(same_bytes(mus(), cold_start_mus({"GATE", entries[0]})));
        fs::remove(dir / "gate.fifo");
    }
}

// Nothing after a line too long for any name is looked at: the copy stops
// there, so the helpers do too.
TEST_F(Lookahead, NothingAfterALineTooLongForAName) {
    if (!has_strace())
        GTEST_SKIP() << no_strace << ", to make the cold start";
    const std::string marker = names[held_middle - 1];
    write_file(dir / "list.txt", held_list(names, {std::string(PATH_MAX + 10, 'x')}));
    make_cold_start(dir);
    evict(dir, names);
    std::vector<std::string> watched{marker};
    for (std::size_t i = held_middle; i < held_middle + 40; ++i)
        watched.push_back(names[i]);
    held_run run(dir, "exec " + cold_mkmus + " list.txt out.mus", watched);
    // Those that started may have ended at the long line already.
    ASSERT_TRUE(run.helpers_started() || run.opened().count(marker) != 0) << "no helper started";
    ASSERT_TRUE(run.wait_opened(marker));
    EXPECT_TRUE(run.helpers_rest());
    for (std::size_t i = 1; i < watched.size(); ++i)
        EXPECT_EQ(run.opened().count(watched[i]), 0u) << watched[i];
    run.open_gate();
    EXPECT_EQ(run.finish().status, 1);
}

// Held at the gate, the helpers fill their window and then sleep until the
// copy moves: no polling, no CPU while the copy waits. Lines are the bound
// here, so the last entry in the window is opened, and none after it.
TEST_F(Lookahead, HelpersSleepWhileTheCopyWaits) {
    if (!has_strace())
        GTEST_SKIP() << no_strace << ", to make the cold start";
    std::vector<std::string> many;
    std::string list = cold_start + "gate.fifo\n";
    for (int i = 0; i < 1100; ++i) {
        std::string name = "w";
        name += std::to_string(i);
        many.push_back(name);
        write_file(dir / many.back(), made_up_bytes(64, static_cast<unsigned>(i)));
        list += many.back() + "\n";
    }
    write_file(dir / "list.txt", list);
    make_cold_start(dir);
    evict(dir, many);
    // The gate is line 13, entry i line 14 + i. The window ends 1024 lines
    // past the copy's line as the helpers last saw it: from the fourth cold
    // entry's (line 4 at the earliest) to the gate's.
    const std::string last_in_window = many[1014], first_past = many[1024];
    held_run run(dir, "exec " + cold_mkmus + " list.txt out.mus", {last_in_window, first_past});
    ASSERT_TRUE(run.helpers_started()) << "no helper started";
    ASSERT_TRUE(run.wait_opened(last_in_window));
    EXPECT_TRUE(run.helpers_rest()) << "the helpers keep running while the copy waits";
    EXPECT_EQ(run.opened().count(first_past), 0u) << "a helper went past the window";
    run.open_gate();
    EXPECT_EQ(run.finish().status, 0);
}

// With large entries the bytes are the bound: at most 64 MiB asked for past
// the copy's line, here 21 entries of 3 MiB, so that a run that stops early
// has not read far ahead.
TEST_F(Lookahead, BytesAskedAheadStayWithinTheBound) {
    if (!has_strace())
        GTEST_SKIP() << no_strace << ", to make the cold start";
    std::vector<std::string> big;
    for (int i = 0; i < 40; ++i) {
        big.push_back("big" + std::to_string(i));
        fs::resize_file((write_file(dir / big.back(), ""), dir / big.back()), 3 << 20);
    }
    std::string list = cold_start + "gate.fifo\n";
    for (const auto &name : big)
        list += name + "\n";
    write_file(dir / "list.txt", list + "missing\n");
    make_cold_start(dir);
    evict(dir, big);
    held_run run(dir, "exec " + cold_mkmus + " list.txt out.mus", big);
    ASSERT_TRUE(run.helpers_started()) << "no helper started";
    ASSERT_TRUE(run.wait_opened(big[20]));
    EXPECT_TRUE(run.helpers_rest());
    for (std::size_t i = 21; i < big.size(); ++i)
        EXPECT_EQ(run.opened().count(big[i]), 0u) << big[i] << " is past the bound";
    run.open_gate();
    EXPECT_EQ(run.finish().status, 1);
}

// The list's name swapped for a FIFO while the run goes on, by a rename over
// it or a symlink: only the copy reads the list, the one it opened, never by
// its name again, so nothing waits on the FIFO and the run is that of the
// list it opened.
TEST_F(Lookahead, ListRenamedDuringTheRun) {
    if (!has_strace())
        GTEST_SKIP() << no_strace << ", to make the cold start";
    std::string list = "gate.fifo\n" + cold_start;
    for (const auto &name : names)
        list += name + "\n";
    std::vector<std::string> written = entries;
    const auto cold = cold_start_entries();
    written.insert(written.begin(), cold.begin(), cold.end());
    written.insert(written.begin(), "GATE");
    for (const std::string swap : {"mkfifo list.new && mv list.new list.txt",
                                   "mkfifo other.fifo && ln -sf other.fifo list.new && "
                                   "mv list.new list.txt"}) {
        SCOPED_TRACE(swap);
        write_file(dir / "list.txt", list);
        make_cold_start(dir);
        evict(dir, names);
        held_run run(dir, "exec " + cold_mkmus + " list.txt out.mus", {names[10]});
        // Once the copy has the list open and waits at the gate.
        run.helpers_started();
        ASSERT_EQ(run_shell(dir, swap).status, 0);
        run.open_gate();
        ASSERT_TRUE(run.wait_opened(names[10]));
        const auto result = run.finish();
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(
            same_bytes(result.out, entry_lines("gate.fifo", 4) + cold_start_out() + all_out("")));
        EXPECT_TRUE(same_bytes(mus(), layout(written)));
        fs::remove(dir / "list.txt");
        fs::remove(dir / "other.fifo");
        fs::remove(dir / "gate.fifo");
    }
}

// Helpers held inside their fetches never hold the run back: the MUS file is
// closed and every line printed, "Done" included, while they still wait,
// and the process ends, as it would where a file system never answers. So
// too where the copy stops them in the middle of the run, before a name
// through a descriptor link (/proc/self/cwd/in0, by a symlink).
TEST_F(Lookahead, RunEndsBeforeAnyHelperIsWaitedFor) {
    if (!has_strace())
        GTEST_SKIP() << no_strace;
    fs::create_symlink("/proc/self/cwd/" + names[0], dir / "via-cwd");
    for (const bool stopped_midway : {false, true}) {
        SCOPED_TRACE(stopped_midway);
        write_file(dir / "list.txt",
                   cold_start + list_around(stopped_midway ? std::vector<std::string>{"via-cwd"}
                                                           : std::vector<std::string>{}));
        make_cold_start(dir);
        evict(dir, names);
        // Only the helpers ask the kernel to fetch; each is held there for
        // good.
        held_run run(dir,
                     "exec strace -f -qq -o /dev/null -e trace=fadvise64,preadv2 "
                     "-e inject=preadv2:error=EAGAIN "
                     "-e inject=fadvise64:delay_enter=2000000000 \"$mkmus\" list.txt out.mus",
                     {});
        ASSERT_TRUE(run.read_until(done));
        std::vector<std::string> written = entries;
        if (stopped_midway)
            written.insert(written.begin() + static_cast<long>(names.size() / 2), entries[0]);
        EXPECT_TRUE(same_bytes(mus(), cold_start_mus(written)));
        EXPECT_TRUE(run.mkmus_ended()) << "the run waits for its helpers";
        fs::remove(dir / "gate.fifo");
    }
}

// A short warm run starts no helper and opens nothing ahead: every name is
// opened once, by the copy, at its turn. A long one of small files starts
// helpers that read the next entries whole (where there is a second
// processor), and still no name is opened twice, nothing that follows a
// missing file further than the lines the copy lists ahead, and nothing
// else ahead: a large entry is opened only by the copy, which copies it in
// the kernel. On one processor no helper starts.
TEST_F(Lookahead, WarmRunOpensAheadOnlyWhenLong) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "LeakSanitizer starts a thread of its own at exit";
#endif
    if (!has_strace())
        GTEST_SKIP() << no_strace;
    const std::size_t short_run = 60, missing_at = names.size() / 2;
    const std::size_t listed_ahead = 256; // lines the copy lists ahead of its own
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i)
        list += (i == short_run ? "missing\n" : "") + names[i] + "\n";
    write_file(dir / "list.txt", list);
    auto calls = trace_threads(dir, "list.txt out.mus");
    EXPECT_TRUE(calls.helpers.empty());
    // A call's line starts with its name (the program's path may hold any).
    for (const auto &call : calls.copy)
        EXPECT_NE(call.rfind("clone", 0), 0u) << call;
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(opens_of(calls.copy, names[i]), i < short_run ? 1u : 0u) << names[i];

    write_file(dir / "list.txt", list_around({"missing"}));
    calls = trace_threads(dir, "list.txt out.mus");
    if (usable_here() >= 4) {
        EXPECT_FALSE(calls.helpers.empty()) << "no helper started";
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t opens =
            opens_of(calls.copy, names[i]) + opens_of(calls.helpers, names[i]);
        if (i < missing_at)
            EXPECT_EQ(opens, 1u) << names[i];
        else if (i + 1 < missing_at + listed_ahead)
            EXPECT_LE(opens, 1u) << names[i];
        else
            EXPECT_EQ(opens, 0u) << names[i] << " lies past the lines listed ahead";
    }
    // The test's own files: a helper's open keeps their access times, and
    // asks for nothing that changes what a read answers.
    for (const auto &call : calls.helpers)
        if (is_read_open(call) && call.find("/in") != std::string::npos) {
            EXPECT_NE(call.find("O_NOATIME"), std::string::npos) << call;
            EXPECT_EQ(call.find("O_NONBLOCK"), std::string::npos) << call;
        }

    // Nothing after a line too long for a name is opened by anyone.
    write_file(dir / "list.txt", list_around({std::string(PATH_MAX + 10, 'x')}));
    calls = trace_threads(dir, "list.txt out.mus");
    for (std::size_t i = missing_at; i < names.size(); ++i) {
        EXPECT_EQ(opens_of(calls.copy, names[i]) + opens_of(calls.helpers, names[i]), 0u)
            << names[i] << " lies past a line too long for a name";
    }

    // A file whose size tells more than it holds (sysfs says 4096) is
    // still opened once: a helper reads it to its end, as the copy would.
    const std::string sysfs = "/sys/devices/system/cpu/online";
    if (fs::exists(sysfs)) {
        write_file(dir / "list.txt", list_around({sysfs}));
        calls = trace_threads(dir, "list.txt out.mus");
        std::size_t opens = 0;
        for (const auto *thread_calls : {&calls.copy, &calls.helpers})
            for (const auto &call : *thread_calls)
                opens += is_read_open(call) && call.find("cpu/online") != std::string::npos;
        EXPECT_EQ(opens, 1u) << sysfs;
    }

    // A long run of files in the cache that are larger than a slot starts
    // none.
    std::string of_larger;
    for (unsigned i = 0; i < 100; ++i) {
        std::string name = "larger";
        name += std::to_string(i);
        write_file(dir / name, made_up_bytes(20000, i));
        of_larger += name + "\n";
    }
    write_file(dir / "list.txt", of_larger);
    calls = trace_threads(dir, "list.txt out.mus");
    EXPECT_TRUE(calls.helpers.empty()) << "a helper started for files larger than a slot";

    // Large entries among the small ones, after the helpers have started:
    // the copy reads them as it would alone.
    std::vector<std::string> large;
    std::string with_large;
    for (std::size_t i = 0; i < names.size(); ++i) {
        with_large += names[i] + "\n";
        // A slot's 16 KiB exactly, above it, and above the 1 MiB after
        // which the copy goes on in the kernel.
        if (i >= 100 && i % 50 == 0) {
            large.push_back("large" + std::to_string(i));
            const std::size_t size = i % 150 == 0 ? 1500000 : i % 100 == 0 ? 16384 : 20000;
            write_file(dir / large.back(), made_up_bytes(size, static_cast<unsigned>(i)));
            with_large += large.back() + "\n";
        }
    }
    write_file(dir / "list.txt", with_large);
    calls = trace_threads(dir, "list.txt out.mus");
    if (usable_here() >= 4) {
        EXPECT_FALSE(calls.helpers.empty()) << "no helper started";
    }
    // Copied in the kernel as on one processor, where no helper starts (and
    // where the build has the kernel copy, past 1 MiB).
    const auto alone = trace_threads(dir, "list.txt out.mus", "taskset -c 0 ");
    const auto kernel_copies = [](const std::vector<std::string> &copy, const std::string &name) {
        return std::count_if(copy.begin(), copy.end(), [&](const std::string &call) {
            return call.find("copy_file_range(") != std::string::npos &&
                   call.find("/" + name + ">") != std::string::npos;
        });
    };
    for (const auto &name : large) {
        EXPECT_EQ(opens_of(calls.helpers, name), 0u) << name;
        EXPECT_EQ(opens_of(calls.copy, name), 1u) << name;
        EXPECT_EQ(kernel_copies(calls.copy, name), kernel_copies(alone.copy, name)) << name;
    }

    // One processor, or three: the copy goes on alone, as warm helpers
    // would take more of the processors than they give.
    write_file(dir / "list.txt", list_around({}));
    calls = trace_threads(dir, "list.txt out.mus", "taskset -c 0 ");
    EXPECT_TRUE(calls.helpers.empty()) << "a helper started on one processor";
    if (usable_here() >= 3) {
        calls = trace_threads(dir, "list.txt out.mus", "taskset -c 0-2 ");
        EXPECT_TRUE(calls.helpers.empty()) << "a helper started on three processors";
    }

    // Files of another owner: a helper may not keep their access times
    // there, and opens them all the same.
    if (geteuid() == 0 && usable_here() >= 4 &&
        std::system("setpriv --version >/dev/null 2>&1") == 0) {
        fs::permissions(dir.path(), fs::perms::all);
        fs::remove(dir / "out.mus");
        calls = trace_threads(dir, "list.txt out.mus",
                              "setpriv --reuid=47311 --regid=47311 --clear-groups ");
        const auto opened =
            std::count_if(calls.helpers.begin(), calls.helpers.end(), [](const std::string &call) {
                return is_read_open(call) && call.find("/in") != std::string::npos &&
                       call.find("= -1") == std::string::npos;
            });
        // Only where that user may run the build tree's mkmus at all.
        const bool ran =
            std::any_of(calls.copy.begin(), calls.copy.end(), [](const std::string &c) {
                return c.rfind("execve(", 0) == 0 && c.find(") = 0") != std::string::npos;
            });
        if (ran) {
            EXPECT_GT(opened, 0) << "no helper opened a file of another owner";
        } else {
            std::cout << "not run as another user: the build tree is closed to it\n";
        }
    }
}

// A warm run with helpers is the run on one processor, where none starts,
// whatever an entry in the middle is: a name that leads to one of the
// process's own descriptors meets the list, the MUS file or nothing, a read
// that fails is reported after the same lines, and a file that tells no
// size is read to its end.
TEST_F(Lookahead, WarmRunIsTheRunOnOneProcessor) {
    if (std::system("taskset -c 0 true") != 0)
        GTEST_SKIP() << "no taskset";
    fs::create_symlink("/proc/self/fd/3", dir / "to-fd");
    for (const std::string name : {"/dev/fd/3", "/dev/fd/4", "/dev/fd/5", "to-fd", "/proc/self/mem",
                                   "/proc/self/cmdline", "/sys/devices/system/cpu/online"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> listed = names;
        listed.insert(listed.begin() + 100, name);
        std::string list;
        for (const auto &line : listed)
            list += line + "\n";
        write_file(dir / "list.txt", list);
        const auto alone =
            run_shell(dir, "taskset -c 0 \"$mkmus\" list.txt out.mus 3<&- 4<&- 5<&-; echo $?");
        const std::string alone_mus = mus();
        const auto helped = run_shell(dir, "\"$mkmus\" list.txt out.mus 3<&- 4<&- 5<&-; echo $?");
        EXPECT_TRUE(same_bytes(helped.out, alone.out));
        EXPECT_TRUE(same_bytes(mus(), alone_mus));
    }
}

// Where reading warm files in parallel does not pay (one processor), a long
// warm start still leaves the helpers for cold files to start once cold
// ones are most of those read.
TEST_F(Lookahead, ColdHelpersAfterAWarmStartOnOneProcessor) {
    if (!has_strace() || std::system("taskset -c 0 true") != 0)
        GTEST_SKIP() << (emulated ? no_strace : "needs strace and taskset");
    // 70 warm ones (69 with bytes, each read first by a read that may not
    // wait), then 200 that seem to come from the disk.
    std::string list;
    for (std::size_t i = 0; i < 70; ++i)
        list += names[i] + "\n";
    for (unsigned i = 0; i < 200; ++i) {
        std::string name = "later-cold";
        name += std::to_string(i);
        write_file(dir / name, made_up_bytes(4096, i));
        list += name + "\n";
    }
    write_file(dir / "list.txt", list);
    const auto result =
        run_shell(dir, "taskset -c 0 strace -f -qq -o trace.txt -e trace=fadvise64,preadv2 "
                       "-e inject=preadv2:error=EAGAIN:when=70+ "
                       "\"$mkmus\" list.txt out.mus >/dev/null; echo $?");
    EXPECT_EQ(result.out, "0\n");
    EXPECT_NE(read_file(dir / "trace.txt").find("fadvise64("), std::string::npos)
        << "no helper fetched a cold file";
}

// The helpers that read small warm files hold none of the run's files, in
// tables of descriptors of their own: neither the list nor the MUS file,
// which ends for a reader of it when the copy closes it, nor the standard
// streams.
TEST_F(Lookahead, WarmHelpersHoldNoneOfTheRunsFiles) {
    if (emulated)
        GTEST_SKIP() << "under the emulator, its own threads cannot be told from the helpers";
    std::vector<std::string> listed = names;
    listed.insert(listed.begin() + 200, "gate.fifo");
    std::string list;
    for (const auto &line : listed)
        list += line + "\n";
    write_file(dir / "list.txt", list);
    held_run run(dir, "exec \"$mkmus\" list.txt out.mus", {});
    if (!run.helpers_started()) {
        if (usable_here() < 4)
            GTEST_SKIP() << "fewer than 4 processors: no helper starts";
        ADD_FAILURE() << "no helper started";
    }
    const auto tables = run.own_tables_once_apart();
    EXPECT_FALSE(tables.empty()) << "no helper has a table of its own";
    for (const auto &files : tables)
        for (const auto &file : files) {
            EXPECT_EQ(file.find("list.txt"), std::string::npos) << file;
            EXPECT_EQ(file.find("out.mus"), std::string::npos) << file;
            // Nor standard output, a pipe here, whose reader sees its end
            // when mkmus ends, whatever a helper does.
            EXPECT_EQ(file.find("pipe:"), std::string::npos) << file;
        }
    run.open_gate();
    const auto result = run.finish();
    EXPECT_EQ(result.status, 0);
}

// Over made-up lists, a run is that of the same list on a pipe, which no
// helper reads: the output, the status and the MUS file, whatever stands in
// the list and wherever the run stops.
TEST_F(Lookahead, SameAsTheListOnAPipe) {
    // As it starts, warm or cold; on two processors; and where the system
    // refuses what keeps helpers apart.
    std::vector<std::string> ways{"", "taskset -c 0,1 "};
    if (has_strace()) {
        ways.push_back("strace -f -qq -o /dev/null -e trace=preadv2 "
                       "-e inject=preadv2:error=EAGAIN ");
        ways.push_back("strace -f -qq -o /dev/null -e trace=openat2,close_range "
                       "-e inject=openat2:error=EACCES -e inject=close_range:error=ENOSYS ");
    }
    for (const auto &way : ways)
        for (unsigned seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(way + std::to_string(seed));
            const random_list made = make_random_list(dir, seed);
            write_file(dir / "list.txt", made.list);
            write_file(dir / "shown.txt", "");
            write_file(dir / "shown2.txt", "");
            // Writers that the run never met are let go after it, and never
            // hold the test's pipe: a run that stops early ends the test too.
            std::string writers, let_go;
            for (const auto &fifo : made.fifos) {
                ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0);
                writers += "{ printf FIFO >" + fifo + " & } >/dev/null 2>&1; ";
                let_go += "; exec 3<>" + fifo + " 3<&-";
            }
            const auto run = run_shell(
                dir, "ln -sf out.mus mus-link; ln -sf shown.txt shown-link; " + writers + way +
                         "\"$mkmus\" list.txt out.mus >>shown.txt; echo $?" + let_go);
            const auto piped = run_shell(
                dir, "ln -sf out2.mus mus-link; ln -sf shown2.txt shown-link; " + writers +
                         "cat list.txt | \"$mkmus\" /dev/stdin out2.mus >>shown2.txt; "
                         "echo $?" +
                         let_go);
            EXPECT_EQ(run.out, piped.out) << "the statuses";
            EXPECT_TRUE(same_bytes(read_file(dir / "shown.txt"), read_file(dir / "shown2.txt")));
            EXPECT_TRUE(same_bytes(mus(), read_file(dir / "out2.mus")));
            for (const auto &fifo : made.fifos)
                fs::remove(dir / fifo);
        }
}

// A list on a pipe is read once, by the copy alone: no helper starts, cold
// as the entries are.
TEST_F(Lookahead, ListOnAPipeIsReadAsToday) {
    write_file(dir / "list.txt", cold_start + list_around({}));
    make_cold_start(dir);
    const auto result = run_shell(dir, "cat list.txt | \"$mkmus\" /dev/stdin out.mus");
    EXPECT_TRUE(same_bytes(result.out, cold_start_out() + all_out("")));
    EXPECT_TRUE(same_bytes(mus(), cold_start_mus(entries)));
    if (!has_strace())
        GTEST_SKIP() << no_strace;
    make_cold_start(dir);
    const auto calls = trace_threads(dir, "/dev/stdin out.mus", "cat list.txt | { ", "; }");
    EXPECT_TRUE(calls.helpers.empty()) << "no thread of mkmus's";
}

// An entry that changes after a helper read it, before the copy's turn, is
// read again by the copy, as alone: the helper's bytes are taken only where
// nothing on the name's way changed after the helper began. So too a file
// with a second name, changed by that name, and one in a folder put in the
// place of the folder it was read from.
TEST_F(Lookahead, EntriesChangedAfterAHelperReadThemAreReadAgain) {
    std::string list;
    for (std::size_t i = 0; i < 100; ++i)
        list += names[i] + "\n";
    const std::vector<std::string> later{"t1", "t2", "t3", "t4", "t5", "t6", "deep/sub/t7"};
    fs::create_directory(dir / "other");
    enum change { files_changed, folder_replaced, removed };
    for (const change made : {files_changed, folder_replaced, removed}) {
        SCOPED_TRACE(made);
        fs::create_directories(dir / "deep" / "sub");
        for (std::size_t i = 0; i < later.size(); ++i)
            write_file(dir / later[i], made_up_bytes(1000 * (i + 1), static_cast<unsigned>(i)));
        fs::create_hard_link(dir / "t6", dir / "other" / "t6");
        std::string with_later = list + "gate.fifo\n";
        for (const auto &name : later)
            with_later += name + "\n";
        write_file(dir / "list.txt", with_later);
        held_run run(dir, "exec \"$mkmus\" list.txt out.mus", later);
        if (run.helpers_started()) {
            ASSERT_TRUE(run.wait_opened("t5")) << "no helper read the entries after the gate";
            ASSERT_TRUE(run.wait_opened("deep/sub/t7"))
                << "no helper read the entries after the gate";
        }
        // Changed while the copy waits at the gate: shorter, longer, another
        // file by a link, the same size with other bytes and times, gone;
        // by its other name; in a folder put in the place of its own.
        std::vector<std::string> now;
        if (made == removed) {
            fs::remove(dir / "t2");
        } else if (made == folder_replaced) {
            fs::rename(dir / "deep", dir / "deep.old");
            fs::create_directories(dir / "deep" / "sub");
            write_file(dir / "deep" / "sub" / "t7", made_up_bytes(700, 70));
        } else {
            fs::resize_file(dir / "t2", 10);
            write_file(dir / "t3", made_up_bytes(3500, 30));
            fs::remove(dir / "t4");
            fs::create_symlink("t1", dir / "t4");
            write_file(dir / "t5", made_up_bytes(5000, 50));
            ASSERT_EQ(run_shell(dir, "touch -m -d @1 t5").status, 0);
            write_file(dir / "other" / "t6", made_up_bytes(6000, 60));
        }
        for (const auto &name : later)
            now.push_back(fs::exists(dir / name) ? read_file(dir / name) : "");
        run.open_gate();
        const auto result = run.finish();
        std::string out;
        std::vector<std::string> written;
        for (std::size_t i = 0; i < 100; ++i) {
            out += entry_lines(names[i], entries[i].size());
            written.push_back(entries[i]);
        }
        out += entry_lines("gate.fifo", 4);
        written.push_back("GATE");
        out += entry_lines("t1", now[0].size());
        written.push_back(now[0]);
        if (made == removed) {
            out += processing("t2") + "Could not open ASF file - exiting.\n";
        } else {
            for (std::size_t i = 1; i < later.size(); ++i) {
                out += entry_lines(later[i], now[i].size());
                written.push_back(now[i]);
            }
            out += done;
        }
        EXPECT_EQ(result.status, made == removed ? 1 : 0);
        EXPECT_TRUE(same_bytes(result.out, out));
        EXPECT_TRUE(same_bytes(mus(), layout(written)));
        fs::remove(dir / "gate.fifo");
        fs::remove(dir / "t4");
        fs::remove(dir / "other" / "t6");
        fs::remove_all(dir / "deep");
        fs::remove_all(dir / "deep.old");
    }
}

// Where the system refuses what keeps helpers apart from the run (an older
// kernel without openat2 or close_range, a sandbox that answers EACCES or
// EOPNOTSUPP), no helper starts and the copy's own opens never depend on
// them: the run is the run with the list on a pipe, warm and cold.
TEST_F(Lookahead, RefusedCallsLeaveTheCopyAlone) {
    if (!has_strace())
        GTEST_SKIP() << no_strace;
    write_file(dir / "list.txt", list_around({"missing"}));
    const std::string expected =
        first_half_out() + processing("missing") + "Could not open ASF file - exiting.\n1\n";
    for (const std::string refusal :
         {"openat2:error=ENOSYS", "openat2:error=EACCES", "openat2:error=EOPNOTSUPP",
          "openat2:error=EPERM", "close_range:error=ENOSYS", "close_range:error=EPERM",
          "close_range:error=EINVAL"}) {
        for (const std::string cold : {"", "-e inject=preadv2:error=EAGAIN "}) {
            SCOPED_TRACE(refusal + " " + cold);
            const auto result = run_shell(
                dir, "strace -f -qq -o trace.txt -e trace=openat2,close_range,preadv2,clone,clone3 "
                     "-e inject=" +
                         refusal + " " + cold + "\"$mkmus\" list.txt out.mus; echo $?");
            EXPECT_TRUE(same_bytes(result.out, expected));
            EXPECT_TRUE(same_bytes(mus(), first_half_mus()));
            // A helper's first call takes its table of descriptors apart.
            const std::string trace = read_file(dir / "trace.txt");
            EXPECT_EQ(trace.find("close_range(0,"), std::string::npos) << "a helper started";
        }
    }
}

// Under a limit on the address space that the copy alone runs in, the run
// with helpers runs too, and is the same: their stacks are small, and what
// they need is had before they start, or they do not.
TEST_F(Lookahead, AddressSpaceLimitsTheCopyFitsIn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime reserves terabytes of address space";
#endif
    if (emulated)
        GTEST_SKIP() << "the emulator's own buffers take hundreds of MiB of address space";
    // Names too long to be kept inside a string: each copy of one allocates.
    std::string list, out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name = (dir / names[i]).string();
        list += name + "\n";
        out += entry_lines(name, entries[i].size());
    }
    out += done + "0\n";
    write_file(dir / "list.txt", list);
    const auto alone = [&](int mib) {
        return run_shell(dir, "ulimit -v " + std::to_string(mib << 10) +
                                  " && cat list.txt | \"$mkmus\" /dev/stdin alone.mus; echo $?");
    };
    // The least the copy alone needs, to the MiB.
    int least = 1;
    while (least < 512 && alone(least).out != out)
        ++least;
    ASSERT_LT(least, 512) << "the copy alone never ran";
    for (int mib = least; mib <= least + 96; ++mib) {
        SCOPED_TRACE(mib);
        const auto helped = run_shell(dir, "ulimit -v " + std::to_string(mib << 10) +
                                               " && \"$mkmus\" list.txt out.mus; echo $?");
        ASSERT_TRUE(same_bytes(helped.out, out));
        ASSERT_TRUE(same_bytes(mus(), layout(entries)));
    }
}

// The copy is the list's only reader: no helper reads it, warm or cold, so
// that nothing a helper does waits on the list, and nothing of the list is
// read past the line where the copy stops.
TEST_F(Lookahead, OnlyTheCopyReadsTheList) {
    if (!has_strace())
        GTEST_SKIP() << no_strace;
    write_file(dir / "list.txt", list_around({}));
    for (const std::string &inject : {never_cold, always_cold}) {
        SCOPED_TRACE(inject);
        run_shell(dir, "strace -ff -y -qq -o trace -e trace=execve,read,pread64,readv,preadv2 " +
                           inject + "\"$mkmus\" list.txt out.mus >/dev/null");
        std::size_t threads = 0;
        for (const auto &entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().rfind("trace.", 0) != 0)
                continue;
            const std::string text = read_file(entry.path());
            if (text.find("execve(") == std::string::npos) {
                ++threads;
                EXPECT_EQ(text.find("list.txt>"), std::string::npos) << "a helper read the list";
            }
            fs::remove(entry.path());
        }
        if (inject == always_cold || usable_here() >= 4) {
            EXPECT_GT(threads, 0u) << "no helper started";
        }
    }
}

// A list whose last line is still being written when the copy reads the
// list ahead of itself: that line is read whole at its turn, as the copy
// alone reads it then, warm and cold.
TEST_F(Lookahead, LastLineWrittenDuringTheRun) {
    if (!has_strace())
        GTEST_SKIP() << no_strace << ", to make the cold start";
    write_file(dir / "s_abcd", "LAST");
    std::string list;
    for (std::size_t i = 0; i < 100; ++i)
        list += names[i] + "\n";
    std::string out;
    std::vector<std::string> written;
    for (std::size_t i = 0; i < 100; ++i) {
        out += entry_lines(names[i], entries[i].size());
        written.push_back(entries[i]);
    }
    out += entry_lines("gate.fifo", 4) + entry_lines("s_abcd", 4) + done;
    written.push_back("GATE");
    written.push_back("LAST");
    for (const std::string &command : {"exec \"$mkmus\""s, "exec " + cold_mkmus}) {
        SCOPED_TRACE(command);
        write_file(dir / "list.txt", list + "gate.fifo\ns_ab");
        held_run run(dir, command + " list.txt out.mus", {});
        run.helpers_started();
        std::FILE *more = std::fopen((dir / "list.txt").c_str(), "ab");
        ASSERT_NE(more, nullptr);
        std::fputs("cd\n", more);
        std::fclose(more);
        run.open_gate();
        const auto result = run.finish();
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(same_bytes(result.out, out));
        EXPECT_TRUE(same_bytes(mus(), layout(written)));
        fs::remove(dir / "gate.fifo");
    }
}

// Helpers that cannot start leave the copy to itself: with a limit of one or
// two processes for the user, no thread, or only one, can start. The limit
// is set while still root, so that only setpriv, which may run the tool
// wherever its build tree lies, turns into a user of no other process on
// the machine: the limit counts this run's alone.
TEST_F(Lookahead, ThreadsThatCannotStart) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "LeakSanitizer starts a process of its own at exit";
#endif
    if (emulated)
        GTEST_SKIP() << "the emulator needs a thread of its own, past a limit of one process";
    if (geteuid() != 0 || std::system("setpriv --version >/dev/null 2>&1") != 0 ||
        std::system("prlimit --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root, setpriv and prlimit, to run as a user with no other process";
    write_file(dir / "list.txt", cold_start + list_around({}));
    fs::permissions(dir.path(), fs::perms::all);
    for (const int processes : {1, 2}) {
        SCOPED_TRACE(processes);
        fs::remove(dir / "out.mus");
        make_cold_start(dir);
        evict(dir, names);
        const auto result =
            run_shell(dir, "prlimit --nproc=" + std::to_string(processes) +
                               " setpriv --reuid=47312 --regid=47312 --clear-groups \"$mkmus\" "
                               "list.txt out.mus; echo $?");
        EXPECT_TRUE(same_bytes(result.out, cold_start_out() + all_out("") + "0\n"));
        EXPECT_TRUE(same_bytes(mus(), cold_start_mus(entries)));
        // Warm, where the helpers would read the entries whole.
        write_file(dir / "warm.txt", list_around({}));
        const auto warm =
            run_shell(dir, "prlimit --nproc=" + std::to_string(processes) +
                               " setpriv --reuid=47312 --regid=47312 --clear-groups \"$mkmus\" "
                               "warm.txt out.mus; echo $?");
        EXPECT_TRUE(same_bytes(warm.out, all_out("") + "0\n"));
        EXPECT_TRUE(same_bytes(mus(), layout(entries)));
    }
}

// However few descriptors there are, the helpers never take those the copy
// needs: 6 is what the copy alone needs (the standard streams, the list, the
// MUS file and one input). The helpers' descriptors are in tables of their
// own, each with its own numbers under the same limit, so at the lowest
// limits a helper may open nothing, and the copy goes on as alone.
TEST_F(Lookahead, LowDescriptorLimits) {
    write_file(dir / "list.txt", cold_start + list_around({}));
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime needs descriptors of its own at any time (to
    // read /proc/self/maps, for one): the limits leave room for it beside
    // all that the helpers may hold.
    const std::vector<int> limits{24, 32};
#else
    const std::vector<int> limits{6, 7, 8, 9, 10, 12, 16};
#endif
    for (const int limit : limits) {
        SCOPED_TRACE(limit);
        make_cold_start(dir);
        evict(dir, names);
        // Descriptors the test runner may have left open are closed first.
        const auto result =
            run_shell(dir, "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n " +
                               std::to_string(limit) + " && \"$mkmus\" list.txt out.mus; echo $?");
        EXPECT_TRUE(same_bytes(result.out, cold_start_out() + all_out("") + "0\n"));
        EXPECT_TRUE(same_bytes(mus(), cold_start_mus(entries)));
        // Warm, where the helpers read the entries whole, each holding a
        // descriptor or two while it reads one.
        write_file(dir / "warm.txt", list_around({}));
        const auto warm =
            run_shell(dir, "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n " +
                               std::to_string(limit) + " && \"$mkmus\" warm.txt out.mus; echo $?");
        EXPECT_TRUE(same_bytes(warm.out, all_out("") + "0\n"));
        EXPECT_TRUE(same_bytes(mus(), layout(entries)));
    }
}

// Real limits on the MUS file and on standard output: a write that fails
// for them is reported, never taken for success nor killing the run.
class Faults : public Mkmus {
  protected:
    // Inputs that reach the limit in plain writes (each under the block that
    // the kernel copy waits for), or inside the kernel copy (one large one).
    void make_inputs(bool kernel_copy) {
        entries.clear();
        std::string list;
        for (std::size_t i = 0; i < (kernel_copy ? 1 : 6); ++i) {
            std::string name = "in";
            name += std::to_string(i);
            entries.push_back(
                made_up_bytes(kernel_copy ? 6 << 20 : 700001, static_cast<unsigned>(i)));
            write_file(dir / name, entries.back());
            list += name + "\r\n";
            names.push_back(name);
        }
        write_file(dir / "list.txt", list);
        listed = list;
        expected_out.clear();
        for (std::size_t i = 0; i < entries.size(); ++i)
            expected_out += entry_lines(names[i], entries[i].size());
        expected_out += done;
    }

    // The run stopped at the failed write: its lines before are the full
    // run's, the MUS file is a part of the full one's, and the list is kept.
    void expect_write_failure(const process_result &result, const std::string &written) {
        const std::string failed = "Could not write MUS file - exiting.\n";
        EXPECT_EQ(result.status, 1)
            << result.out.substr(result.out.size() > 200 ? result.out.size() - 200 : 0);
        ASSERT_GE(result.out.size(), failed.size());
        EXPECT_EQ(result.out.substr(result.out.size() - failed.size()), failed);
        const std::string before = result.out.substr(0, result.out.size() - failed.size());
        EXPECT_EQ(expected_out.compare(0, before.size(), before), 0);
        const std::string full = layout(entries);
        EXPECT_GT(written.size(), 0u);
        EXPECT_LT(written.size(), full.size());
        EXPECT_EQ(full.compare(0, written.size(), written), 0);
    }

    std::vector<std::string> entries, names;
    std::string listed, expected_out;
};

TEST_F(Faults, FileSizeLimitOnTheMusFile) {
    for (const bool kernel_copy : {false, true}) {
        SCOPED_TRACE(kernel_copy ? "kernel copy" : "plain writes");
        make_inputs(kernel_copy);
        // 4000 blocks: 2 MB or more, by the shell's unit, and under 4 MB.
        const auto result = run_shell(dir, "ulimit -f 4000 && \"$mkmus\" list.txt out.mus");
        expect_write_failure(result, mus());
        EXPECT_EQ(read_file(dir / "list.txt"), listed);
    }
}

TEST_F(Faults, FileSizeLimitOnStandardOutput) {
    // Far more progress text than MUS bytes: standard output's file reaches
    // the limit, and the MUS file is still finished.
    std::string list, out;
    std::vector<std::string> tiny;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "tiny-input-" + std::to_string(i) + ".asf";
        tiny.push_back(made_up_bytes(3, static_cast<unsigned>(i)));
        write_file(dir / name, tiny.back());
        list += name + "\n";
        out += entry_lines(name, 3);
    }
    write_file(dir / "list.txt", list);
    const auto result =
        run_shell(dir, "ulimit -f 16 && \"$mkmus\" list.txt out.mus >progress.txt; echo $?");
    EXPECT_EQ(result.out, "1\n");
    EXPECT_EQ(mus(), layout(tiny));
    const std::string shown = read_file(dir / "progress.txt");
    EXPECT_LT(shown.size(), out.size());
    EXPECT_EQ(out.compare(0, shown.size(), shown), 0);
}

// A file system that is really full: a private tmpfs, mounted where this
// process may (as root, or in a user namespace).
TEST_F(Faults, FullDisk) {
    for (const bool kernel_copy : {false, true}) {
        SCOPED_TRACE(kernel_copy ? "kernel copy" : "plain writes");
        // The kernel copies only within one file system, so there the input
        // lies on the tmpfs too (1.75 MiB), beside the MUS file.
        if (!kernel_copy) {
            make_inputs(false);
        } else {
            entries = {made_up_bytes(7 << 18, 7)};
            write_file(dir / "in0", entries[0]);
            write_file(dir / "list.txt", "disk/in0\r\n");
            expected_out = entry_lines("disk/in0", entries[0].size()) + done;
        }
        const std::string size = kernel_copy ? "3m" : "2m";
        const auto result = run_shell(
            dir, "export mkmus; unshare -m -r sh -c 'mkdir -p disk && mount -t tmpfs -o size=" +
                     size + " tmpfs disk || exit 99; " + (kernel_copy ? "cp in0 disk/; " : "") +
                     "\"$mkmus\" list.txt disk/out.mus; status=$?; cp disk/out.mus got.mus; "
                     "exit $status' 2>/dev/null");
        if (result.status == 99 || !fs::exists(dir / "got.mus"))
            GTEST_SKIP() << "no tmpfs can be mounted here: the full disk is not tried";
        expect_write_failure(result, read_file(dir / "got.mus"));
        fs::remove(dir / "got.mus");
    }
}
#endif
} // namespace
