// The Windows exe says what it is: its version resource matches the project's
// version, and its manifest asks for no elevation and for long paths.
#include "process.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {
// Asks for the size first, then fills a buffer of that size. Failure of either call gives an empty
// vector, the one sign of failure callers need to check.
std::vector<char> version_info() {
    const std::wstring exe = mkmus_path().wstring();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    std::vector<char> info(size);
    if (size == 0 || !GetFileVersionInfoW(exe.c_str(), 0, size, info.data()))
        info.clear();
    return info;
}

// The value found points into info, so it is copied out before returning. For a string, length
// counts characters with the closing null: "1.2.3" reports 6, and 5 are kept.
std::wstring version_string(std::vector<char> &info, const wchar_t *name) {
    void *value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0)
        return L"(none)";
    return std::wstring(static_cast<const wchar_t *>(value), length - 1);
}

// Holds for ASCII only: each byte becomes one wide character, with no decoding.
std::wstring widen(const std::string &text) {
    return std::wstring(text.begin(), text.end());
}

TEST(WindowsExe, VersionResourceMatchesTheProject) {
    auto info = version_info();
    ASSERT_FALSE(info.empty()) << "no version resource";
    EXPECT_EQ(version_string(info, L"ProductVersion"), widen(MKMUS_VERSION));
    EXPECT_EQ(version_string(info, L"FileVersion"), widen(MKMUS_VERSION));
    EXPECT_EQ(version_string(info, L"ProductName"), L"mkmus");
    EXPECT_EQ(version_string(info, L"FileDescription"), widen(MKMUS_DESCRIPTION));
    EXPECT_EQ(version_string(info, L"LegalCopyright"), widen(MKMUS_COPYRIGHT));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
    // Each DWORD packs two 16-bit numbers, so 0x00010002 and 0x00030000 give "1.2.3". The fourth
    // number is not compared.
    const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, MKMUS_VERSION);
}

TEST(WindowsExe, ManifestAsksForLongPathsAsInvoker) {
    // Mapped as data, the exe's resources can be read without running any of its code.
    HMODULE exe = LoadLibraryExW(mkmus_path().wstring().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(exe, nullptr);
    HRSRC resource = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(resource, nullptr) << "no manifest";
    const char *bytes = static_cast<const char *>(LockResource(LoadResource(exe, resource)));
    // The size is passed because resource data need not end in a null. The copy must come before
    // FreeLibrary, which unmaps the bytes.
    const std::string manifest(bytes, SizeofResource(exe, resource));
    FreeLibrary(exe);
    // Name and value are looked for separately, since attributes may stand between them.
    EXPECT_NE(manifest.find("<longPathAware"), std::string::npos);
    EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
    EXPECT_NE(manifest.find("version=\"" MKMUS_VERSION ".0\""), std::string::npos);
}
} // namespace
