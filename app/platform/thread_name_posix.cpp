/*
 * Names the calling thread on Linux, cutting longer names that pthread would refuse; elsewhere
 * does nothing.
 */
#include <pthread.h>

#include "platform/thread_name.hpp"

namespace nimbrel {

void set_thread_name(const std::string& name) {
#ifdef __linux__
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

}  // namespace nimbrel
