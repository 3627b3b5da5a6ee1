#include <windows.h>
#include <winnls.h>

#include <system_error>

#include "platform/host_names.hpp"
#include "platform/utf8_paths.hpp"

namespace nimbrel {

// Windows' own IDNA conversion (normaliz.dll): IDNA 2003 with its transitional mapping, the same
// form the POSIX build asks libidn2 for.
std::optional<std::string> host_name_to_ascii(const std::string& host, std::string& error) {
  const std::wstring wide = utf8_path(host).native();
  wchar_t out[256];
  const int n = IdnToAscii(IDN_ALLOW_UNASSIGNED, wide.c_str(), static_cast<int>(wide.size()), out, 256);
  if (n <= 0) {
    error = std::system_category().message(static_cast<int>(GetLastError()));
    return std::nullopt;
  }
  return path_text(std::filesystem::path(std::wstring(out, static_cast<std::size_t>(n))));
}

}  // namespace nimbrel
