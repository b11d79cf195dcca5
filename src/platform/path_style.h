#pragma once

// The grammar of the system's paths, known when compiling: request paths are
// read with it.
namespace velmora::platform {

#ifdef _WIN32
inline constexpr bool WINDOWS_PATHS = true;
#else
inline constexpr bool WINDOWS_PATHS = false;
#endif

}  // namespace velmora::platform
