// Mode-string rules shared by both backends.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmar {

/// What a mode string asks for: the flags to open a path with, and append mode.
struct OpenMode {
    int flags = 0;
    bool append = false;
};

/// Permission bits, before the umask, of files that opening creates.
inline constexpr unsigned kCreateMode = 0644;

/// Parses a mode such as "rb", "w+" or "xa"; throws std::invalid_argument on a bad mode.
OpenMode parse_open_mode(std::string_view mode);

}  // namespace quillmar
