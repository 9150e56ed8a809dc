#pragma once

namespace taliq::bench {

// A task handed from one of the program's own I/O-loop threads to another and
// back, `round_trips` times, one at a time, each thread asleep in its loop
// until the task reaches it: what one hand-off along a message costs on this
// machine.
struct HandOffCost {
    double wall_us = 0;  // per hand-off, from the post to the task running
    double cpu_us = 0;   // per hand-off, both threads' CPU time together
};

// Throws std::runtime_error when the tasks stop coming back.
HandOffCost MeasureHandOffs(int round_trips);

}  // namespace taliq::bench
