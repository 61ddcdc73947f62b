// The lines zel writes to standard error, as the tests expect them.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace zel::test {

#ifdef _WIN32
// Windows' own error codes, whose messages zel gives as the reason. Opening
// a folder for writing is a denied access.
using ErrorCode = unsigned long;
inline constexpr ErrorCode directory_error = ERROR_ACCESS_DENIED;
inline constexpr ErrorCode missing_directory_error = ERROR_PATH_NOT_FOUND;
inline constexpr ErrorCode disk_full_error = ERROR_DISK_FULL;

// The system's message for code, in the user's language and the console's
// code page, as the system gives it. It asks the system as zel does, so on
// Windows a test proves that the system's code for the failure reaches the
// message, not what the message's words are: those are the system's, and
// change with its language.
inline std::string reason(ErrorCode code)
{
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text, length);
    LocalFree(text);
    message.erase(message.find_last_not_of(L"\r\n ") + 1);
    const UINT code_page = GetConsoleOutputCP() != 0 ? GetConsoleOutputCP() : GetOEMCP();
    const int size = static_cast<int>(message.size());
    std::string bytes(static_cast<std::size_t>(
                          WideCharToMultiByte(code_page, 0, message.data(), size, nullptr, 0, nullptr, nullptr)),
                      '\0');
    WideCharToMultiByte(code_page, 0, message.data(), size, bytes.data(), static_cast<int>(bytes.size()), nullptr,
                        nullptr);
    return bytes;
}
#else
using ErrorCode = int; // errno
inline constexpr ErrorCode directory_error = EISDIR;
inline constexpr ErrorCode missing_directory_error = ENOENT;
inline constexpr ErrorCode disk_full_error = ENOSPC;

inline std::string reason(ErrorCode error)
{
    return std::strerror(error);
}
#endif

// What zel says when it cannot write path, for the system's error code.
inline std::string cannot_write(const std::string& path, ErrorCode error)
{
    return "zel: cannot write " + path + ": " + reason(error) + "\n";
}

// A line as it lands in a file from the text-mode standard error of a
// separate process: Windows ends it with CR LF.
inline std::string as_written_by_process(std::string line)
{
#ifdef _WIN32
    line.insert(line.size() - 1, 1, '\r');
#endif
    return line;
}

inline constexpr const char* random_source_unavailable = "zel: random source unavailable: ";

} // namespace zel::test
