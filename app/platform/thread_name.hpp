#pragma once
// Naming the calling thread, as debuggers and `top -H` show it.
#include <string>

namespace nimbrel {

// Linux keeps the first 15 bytes of the name.
void set_thread_name(const std::string& name);

}  // namespace nimbrel
