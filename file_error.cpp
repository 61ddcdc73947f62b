// Why a write of zel.txt failed, in the system's own words.
//
// On Windows the C runtime maps the system's error onto a few errno values:
// a file held open by another program, a folder in the way and a read-only
// file all become EACCES, "Permission denied". The runtime keeps the
// system's code in _doserrno, and the system has a message for it, in the
// user's language, as its own tools print it.
#include "zel.hpp"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <io.h>
#include <stdlib.h>

#include <string>
#endif

namespace zel {

#ifdef _WIN32

namespace {

// The system's message for code, without its line end; empty if it has none.
std::wstring system_message(unsigned long code)
{
    wchar_t* text = nullptr;
    // Language 0: the user's language, as Windows chooses it.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text, length);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
        message.pop_back();
    }
    return message;
}

std::wstring widen(const char* text)
{
    const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), length);
    wide.pop_back(); // the terminating null
    return wide;
}

// One line, as Windows' own console programs write it: to a console as
// Unicode, so that every language shows; to a file or a pipe in the
// console's code page, which the programs that read it expect.
void write_line(std::FILE* out, const std::wstring& line)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        const std::wstring console_line = line + L"\r\n";
        DWORD written = 0;
        std::fflush(out);
        WriteConsoleW(handle, console_line.data(), static_cast<DWORD>(console_line.size()), &written, nullptr);
        return;
    }
    UINT code_page = GetConsoleOutputCP();
    if (code_page == 0) { // no console at all
        code_page = GetOEMCP();
    }
    const int size = static_cast<int>(line.size());
    const int length = WideCharToMultiByte(code_page, 0, line.data(), size, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(code_page, 0, line.data(), size, bytes.data(), length, nullptr, nullptr);
    std::fprintf(out, "%s\n", bytes.c_str());
}

} // namespace

#endif

void clear_file_error()
{
    errno = 0;
#ifdef _WIN32
    _doserrno = 0;
#endif
}

FileError last_file_error()
{
#ifdef _WIN32
    return {errno, _doserrno};
#else
    return {errno, 0};
#endif
}

void report_cannot_write(const char* path, FileError why, std::FILE* errors)
{
#ifdef _WIN32
    if (why.system_error != 0) {
        const std::wstring reason = system_message(why.system_error);
        if (!reason.empty()) {
            write_line(errors, L"zel: cannot write " + widen(path) + L": " + reason);
            return;
        }
    }
#endif
    std::fprintf(errors, "zel: cannot write %s: %s\n", path, std::strerror(why.error));
}

} // namespace zel
