#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "src/common/json_value.h"

namespace velmora::common {

// Reads the request document at `path`: UTF-8 with an optional byte-order
// mark, one JSON object. Throws FileNotFoundError or OSError when the file
// cannot be read, UnicodeDecodeError for invalid UTF-8, JSONDecodeError for
// invalid JSON, and ValueError "Request JSON must be an object" for any other
// top-level value.
Json load_request_json(const std::filesystem::path& path);

// The request document held in `bytes`, read by the rules of
// load_request_json (which reads the file and calls this).
Json parse_request_json(std::string_view bytes);

// load_request_json for a runner that takes any top-level JSON value and
// leaves its refusal to the job (the ASR runner): the same reading, the same
// errors, without the object check.
Json load_request_document(const std::filesystem::path& path);

// The request document at the path text `path_text` (path_from_text's
// rules): load_request_document when `any_value`, else load_request_json.
Json load_request(std::string_view path_text, bool any_value);

}  // namespace velmora::common

namespace velmora::common {

// Refuses, with check_readable's ValueError, the first lone surrogate text
// (in a key or a value) under one of `keys` of `request`, in document order:
// what a job reads is refused with the request, before the job, while the
// members it never reads are not examined.
void check_readable_members(const Json& request, std::span<const char* const> keys);

// request[key]; a missing key throws KeyError('key'), and a value holding a
// lone surrogate text check_readable's ValueError.
const Json& require_key(const Json& object, const std::string& key);

// request.get(key): null when the key is missing (a present null stays null);
// check_readable's ValueError for a value holding a lone surrogate text.
const Json& optional_key(const Json& object, const std::string& key);

// The normal text form of a request path, as str(Path(value)) gives it on this
// platform. Throws TypeError for a value that is not a string.
std::string request_path_text(const Json& value);

// `params` as a request gives it: its members must be read with .get, so any
// true value that is not an object is an error, as Python would raise it.
// False values (missing, null, {}, "", 0, ...) give an empty object.
Json params_object(const Json& params);

}  // namespace velmora::common
