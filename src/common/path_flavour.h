#pragma once

#include <string>
#include <string_view>

#include "src/platform/path_style.h"

namespace velmora::common {

// The two path grammars the runners know. Request paths are read with the
// native one; both are built and tested on every platform.
enum class PathFlavour { posix, windows };

inline constexpr PathFlavour native_flavour =
    platform::WINDOWS_PATHS ? PathFlavour::windows : PathFlavour::posix;

// The normal text form of a path, as Python's str(PurePosixPath(text)) or
// str(PureWindowsPath(text)) prints it: repeated separators and "." parts
// dropped, a trailing separator dropped, "" -> ".", ".." kept. Windows: either
// slash separates and "\" is written, drive letters and UNC roots are kept.
// A normal form always reads back as itself, also where Python 3.11's text
// would not: a server without a share ("\\srv\" stays so), a share only
// after "\\?\UNC\", and a relative first name such as "c:a" written ".\c:a".
std::string normalize_path(std::string_view text, PathFlavour flavour = native_flavour);

// Path equality of the flavour: the normal forms compared, ignoring letter
// case on Windows.
bool paths_equal(std::string_view a, std::string_view b, PathFlavour flavour = native_flavour);

// The parent of a path in normal form (Python's PurePath.parent): "a/b" -> "a",
// "a" -> ".", "/" -> "/", "C:\\a" -> "C:\\".
std::string parent_path(std::string_view text, PathFlavour flavour = native_flavour);

// `base` joined with a relative `name` in normal form (Python's base / name).
std::string join_path(std::string_view base, std::string_view name,
                      PathFlavour flavour = native_flavour);

}  // namespace velmora::common
