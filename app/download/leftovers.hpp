#pragma once
// What a process that ended mid-download leaves behind: the temporary files of its transfers
// and conversions, in the folders of the items it was working on.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// Our own temporary names: ".part-" (downloads, conversions) or ".tmp-" (atomic writes), six
// characters of mkstemp, and for conversions the output's extension.
bool is_temporary_name(std::string_view name);

// Removes such files directly inside each of `folders` (relative to `root`; "." is the root
// itself; a folder that would leave the root is passed over). Returns how many were removed.
std::size_t remove_leftover_temporaries(const std::filesystem::path& root,
                                        const std::vector<std::string>& folders);

}  // namespace nimbrel
