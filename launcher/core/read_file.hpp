// How the pure layer is handed a file's text by the layer that reads files.
#pragma once

#include <functional>
#include <string>

namespace zr {

// Hands over a whole file's text; false with what failed in *error
// ("open: <reason>", "read: <reason>"), which follows the file's name in
// the message.
using ReadFile =
    std::function<bool(const std::string& path, std::string* text, std::string* error)>;

}  // namespace zr
