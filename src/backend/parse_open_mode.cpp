/*
 * Turns a mode string into open flags by testing which characters occur, so their order and
 * repetition do not matter.
 */
#include "backend/parse_open_mode.h"

#include <fcntl.h>

#include <stdexcept>

namespace quillmar {

OpenMode parse_open_mode(std::string_view mode) {
    static constexpr const char* kMissing = "Invalid mode: missing mode character";
    if (mode.empty()) throw std::invalid_argument(kMissing);

    // Only the presence of each mode character counts; anything else ('b', 't', ...)
    // is ignored.
    const auto has = [mode](char c) { return mode.find(c) != std::string_view::npos; };
    const bool plus = has('+'), r = has('r'), w = has('w'), a = has('a'), x = has('x');
    // Serves the creating modes only; r picks its own access below, since without a plus it reads.
    const int access = plus ? O_RDWR : O_WRONLY;

    OpenMode result;
    result.append = a;
    if (x && w) throw std::invalid_argument("Invalid mode: cannot combine x and w");
    if (x && a) {
        result.flags = access | O_CREAT | O_APPEND;
    } else if (x) {
        result.flags = access | O_CREAT | O_EXCL;
    } else if (w) {
        result.flags = access | O_CREAT | O_TRUNC;
    } else if (a) {
        result.flags = access | O_CREAT | O_APPEND;
    } else if (r) {
        // Reached only without x, w or a; no O_CREAT, so "r+" gives O_RDWR and a missing file
        // fails to open.
        result.flags = plus ? O_RDWR : O_RDONLY;
    } else {
        throw std::invalid_argument(kMissing);
    }
    return result;
}

}  // namespace quillmar
