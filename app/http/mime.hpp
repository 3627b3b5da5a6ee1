#pragma once
#include <string>
#include <string_view>

namespace nimbrel {

// The usual content type of a file name's extension (case-insensitive), or "" when unknown.
std::string_view mime_type_for(std::string_view filename);
// The type a file goes out with: its usual type, else "application/octet-stream".
std::string content_type_for(std::string_view filename);

}  // namespace nimbrel
