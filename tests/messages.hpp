// The lines zel writes to standard error, as the tests expect them.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace zel::test {

#ifdef _WIN32
// Windows reports opening a directory for writing as a denied access.
inline constexpr int directory_error = EACCES;
#else
inline constexpr int directory_error = EISDIR;
#endif

inline std::string cannot_write(const std::string& path, int error)
{
    return "zel: cannot write " + path + ": " + std::strerror(error) + "\n";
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
