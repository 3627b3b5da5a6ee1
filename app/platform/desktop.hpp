#pragma once
// What the desktop offers the server: showing a folder in the user's file manager.
#include <filesystem>

namespace nimbrel {

// Starts the desktop's file manager on `folder` and does not wait for it. Throws
// std::system_error when it cannot be started.
void open_folder(const std::filesystem::path& folder);

}  // namespace nimbrel
