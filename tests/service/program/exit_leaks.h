#pragma once

// Objects the service keeps until the process ends by design, which stay
// referenced at exit through the loops of the stopped threads (the thread
// manager stops and joins its threads but keeps their I/O loops, with the
// waits of the network sessions and the interprocess receiver still queued).
// LeakSanitizer reports them as leaks; these are the allocation sites.
inline constexpr const char* kServiceExitLeakSuppressions =
    "leak:taliq::base::AsioThread::Run\n"
    "leak:taliq::base::InterprocessMessageReceiver::InterprocessMessageReceiver\n"
    "leak:taliq::network::Session::Session\n"
    "leak:taliq::network::Session::StartRequest\n"
    "leak:taliq::network::CgiSession::CgiSession\n";
