// Scratch files for the tests: every test works in a directory of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Built for another processor, the tests and mkmus run under an emulator:
// what a native tool sees of a run (strace, a process's threads in /proc)
// is then the emulator's too.
#ifdef MKMUS_EMULATED
inline constexpr bool emulated = true;
#else
inline constexpr bool emulated = false;
#endif

// A fresh, empty directory, removed with everything in it at the end.
class scratch_dir {
  public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const fs::path &path() const {
        return path_;
    }
    fs::path operator/(const std::string &name) const {
        return path_ / name;
    }

  private:
    fs::path path_;
};

// A path from a name in UTF-8: on Windows the name as Unicode, elsewhere
// the bytes as they stand.
inline fs::path utf8_path(const std::string &name) {
    return fs::path(std::u8string(name.begin(), name.end()));
}

// The MUS file for these entries, written independently of the tool: each
// non-empty entry at the next multiple of 4, zeros between.
std::string layout(const std::vector<std::string> &entries);

// UTF-16 text as bytes, with its byte-order mark first, as Windows tools
// write lists.
std::string utf16(const std::u16string &text, bool little_endian);

void write_file(const fs::path &file, const std::string &bytes);
std::string read_file(const fs::path &file);

// Deterministic, made-up content of the given size; seed tells files apart.
std::string made_up_bytes(std::size_t size, unsigned seed);

// The names in a directory, sorted, with "/" after subdirectories.
std::vector<std::string> directory_listing(const fs::path &dir);

// Sets the stream's absolute position, past 2 GiB too; false when that fails.
bool set_stream_position(std::FILE *file, std::int64_t position);
