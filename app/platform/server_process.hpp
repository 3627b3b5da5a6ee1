#pragma once
// What the server's process needs of the system around its lifetime: set-up before any thread
// starts, and the wait for a request to stop (Ctrl+C, a service manager's termination).
namespace nimbrel {

// Call first in main, before any thread exists: a write to a closed connection becomes an error
// instead of ending the process; the allocator keeps freed memory for the next request; the stop
// requests are held back from every thread so that only wait_for_stop_request receives them.
void prepare_server_process();

// Blocks the calling thread until a stop request (an interrupt or a termination) arrives.
void wait_for_stop_request();

}  // namespace nimbrel
