/*
 * Answers Path.exists() and Path.is_dir() by reading one filesystem status per call. A failure
 * that means_absent accepts leaves the failed status, which both tests answer false; any other
 * failure throws through common::throw_os_error naming the text.
 */
#include "src/scribe_runner/path_tests.h"

#include <filesystem>
#include <system_error>

#include "src/common/files.h"

namespace velmora::scribe_runner {
namespace {

namespace fs = std::filesystem;

// The failures pathlib treats as "not there".
bool means_absent(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
         error == std::errc::bad_file_descriptor ||
         error == std::errc::too_many_symbolic_link_levels;
}

fs::file_status status_of(std::string_view text) {
  std::error_code error;
  const fs::file_status status = fs::status(common::path_from_text(text), error);
  // A permission failure, for example, is not in means_absent's list, so it throws instead of
  // reading as false.
  if (error && !means_absent(error)) common::throw_os_error(error, text);
  return status;
}

}  // namespace

bool path_exists(std::string_view text) { return fs::exists(status_of(text)); }

bool is_directory(std::string_view text) { return fs::is_directory(status_of(text)); }

}  // namespace velmora::scribe_runner
