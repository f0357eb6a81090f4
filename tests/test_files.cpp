/*
 * Makes the directories and input bytes that tests work on, and reads results back for comparison.
 * Content is built in memory as strings, then written and read in binary mode, so no line end is
 * translated. A file that can't be opened or written throws instead of passing for an empty one.
 */
#include "test_files.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>

#ifndef _WIN32
#include <stdio.h>
#include <sys/types.h>
#endif

scratch_dir::scratch_dir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (;;) {
        const auto name =
            "mkmus-test-" + std::to_string(random()) + "-" + std::to_string(++counter);
        path_ = fs::temp_directory_path() / name;
        // False means the name is already taken, so another is tried; other failures throw.
        if (fs::create_directory(path_))
            return;
    }
}

scratch_dir::~scratch_dir() {
    // With an error code, a failed removal doesn't throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string layout(const std::vector<std::string> &entries) {
    std::string mus;
    for (const auto &entry : entries) {
        if (entry.empty())
            continue;
        // Padding goes before an entry, so none follows the last: size 5 grows to 8, 4 stays.
        mus.resize((mus.size() + 3) / 4 * 4, '\0');
        mus += entry;
    }
    return mus;
}

std::string utf16(const std::u16string &text, bool little_endian) {
    std::string bytes = little_endian ? "\xff\xfe" : "\xfe\xff";
    for (const char16_t unit : text) {
        const char low = static_cast<char>(unit & 0xff), high = static_cast<char>(unit >> 8);
        bytes += little_endian ? std::string{low, high} : std::string{high, low};
    }
    return bytes;
}

void write_file(const fs::path &file, const std::string &bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check after it catches late write errors too.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string made_up_bytes(std::size_t size, unsigned seed) {
    // The engine turns seed 0 into 1, so without the + 1 seeds 0 and 1 would give the same bytes.
    std::minstd_rand generator(seed + 1);
    std::string bytes(size, '\0');
    for (auto &byte : bytes)
        byte = static_cast<char>(generator() >> 7);
    return bytes;
}

std::vector<std::string> directory_listing(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    // Directory iteration has no set order.
    std::sort(names.begin(), names.end());
    return names;
}

bool set_stream_position(std::FILE *file, std::int64_t position) {
#ifdef _WIN32
    return _fseeki64(file, position, SEEK_SET) == 0;
#else
    static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit");
    return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
#endif
}
