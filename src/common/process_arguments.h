#pragma once

#include <string>
#include <vector>

namespace velmora::common {

// The process's command-line arguments as UTF-8, the program name first. On
// Windows they are read from the wide command line, since `argv` there is in
// the ANSI code page and would lose characters of non-ASCII request paths.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace velmora::common
