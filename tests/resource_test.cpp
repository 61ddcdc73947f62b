// What zel.exe says about itself to Windows: its version resource and its
// application manifest, read back from the built program through the API
// that Explorer's file properties and the program loader use.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

const std::wstring program = std::filesystem::path(ZEL_PROGRAM).wstring();

// Goes through a path for the conversion, so that wide resource text can be compared with, and
// printed beside, narrow strings.
std::string narrow(std::wstring_view text)
{
    return std::filesystem::path(text).string();
}

TEST(Resources, VersionInformationNamesTheProjectVersion)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "no version resource, error " << GetLastError();
    std::vector<std::byte> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));

    void* value = nullptr;
    UINT length = 0;
    // The root block holds the fixed, numeric part of the version. VerQueryValueW returns pointers
    // into info, so the buffer must outlive each use of value.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &value, &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    const std::array<unsigned, 4> project{ZEL_VERSION_WORDS};
    // Each 32-bit half packs two numbers, the more significant in its high word: 0x00010002 and
    // 0x00030004 give {1, 2, 3, 4}.
    const auto words = [](DWORD high, DWORD low) {
        return std::array<unsigned, 4>{HIWORD(high), LOWORD(high), HIWORD(low), LOWORD(low)};
    };
    EXPECT_EQ(words(fixed->dwFileVersionMS, fixed->dwFileVersionLS), project);
    EXPECT_EQ(words(fixed->dwProductVersionMS, fixed->dwProductVersionLS), project);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    const std::pair<const wchar_t*, const char*> strings[] = {
        {L"FileVersion", ZEL_VERSION},
        {L"ProductVersion", ZEL_VERSION},
        {L"CompanyName", "the zel authors"},
        {L"ProductName", "zel"},
        {L"InternalName", "zel"},
        {L"OriginalFilename", "zel.exe"},
        {L"LegalCopyright", ZEL_LEGAL_COPYRIGHT},
    };
    for (const auto& [name, expected] : strings) {
        // The middle part names one string table by language and code page in hexadecimal; strings
        // compiled under another pair are not found. A missing string ends the test, while a wrong
        // one lets the rest be checked.
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        ASSERT_TRUE(VerQueryValueW(info.data(), path.c_str(), &value, &length)) << narrow(name);
        EXPECT_EQ(narrow(static_cast<const wchar_t*>(value)), expected) << narrow(name);
    }
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\FileDescription", &value, &length));
    // For strings the length counts characters with the closing null, so an empty description has
    // length 1.
    EXPECT_GT(length, 1u) << "empty FileDescription";
}

TEST(Resources, ManifestRunsAsInvokerOnWindows7To11)
{
    // Mapped as data, the program is not run and its imports are not loaded; the handle serves for
    // resource lookups only.
    const HMODULE module =
        LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); // RT_MANIFEST
    ASSERT_NE(found, nullptr) << "no manifest with id 1";
    const HGLOBAL loaded = LoadResource(module, found);
    ASSERT_NE(loaded, nullptr);
    // The size is passed because a resource has no closing null, and the text is copied because
    // FreeLibrary ends the mapping it lies in.
    const std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
    FreeLibrary(module);

    EXPECT_NE(manifest.find(R"(level="asInvoker")"), std::string::npos) << manifest;
    const char* const windows_7_to_11[] = {
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", // 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", // 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", // 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", // 10 and 11
    };
    // The manifest is searched as text, not parsed, so even a space before the closing slash would
    // fail this.
    for (const char* id : windows_7_to_11) {
        EXPECT_NE(manifest.find(std::string("<supportedOS Id=\"") + id + "\"/>"), std::string::npos) << id;
    }
}

// The flags in the program's header that Windows' own linker sets by default:
// address-space randomisation with high entropy, no execution from data
// pages, and terminal-server awareness.
TEST(Resources, HeaderFlagsAreThoseOfWindowsOwnLinker)
{
    std::ifstream in(std::filesystem::path(program), std::ios::binary);
    const std::vector<char> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Each size check comes before the copy that relies on it, so a truncated file fails the test
    // instead of being read past its end.
    ASSERT_GE(image.size(), sizeof(IMAGE_DOS_HEADER));
    IMAGE_DOS_HEADER dos{};
    std::memcpy(&dos, image.data(), sizeof dos);
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    // e_lfanew is the file offset of the main headers, which follow the DOS header and its stub at
    // no fixed place.
    ASSERT_GE(image.size(), static_cast<std::size_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64));
    IMAGE_NT_HEADERS64 nt{};
    // Copied out rather than cast in place, as the bytes at that offset need not be aligned for
    // the structure.
    std::memcpy(&nt, image.data() + dos.e_lfanew, sizeof nt);
    ASSERT_EQ(nt.Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
    // IMAGE_NT_HEADERS64 describes the 64-bit layout alone, so a 32-bit program stops here before
    // its flags are read.
    ASSERT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);

    const std::pair<WORD, const char*> flags[] = {
        {IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, "DYNAMIC_BASE"},
        {IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA, "HIGH_ENTROPY_VA"},
        {IMAGE_DLLCHARACTERISTICS_NX_COMPAT, "NX_COMPAT"},
        {IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE, "TERMINAL_SERVER_AWARE"},
    };
    // Other flags may be set as well; each listed one is masked out and tested alone, so that
    // every missing flag is reported.
    for (const auto& [flag, name] : flags) {
        EXPECT_EQ(nt.OptionalHeader.DllCharacteristics & flag, flag) << name;
    }
}

} // namespace
