/*
 * Switches callgrind's instrumentation on and off around a measured call, for
 * `bench/run.py --instructions` (loaded with ctypes by the measuring Python
 * process).  Outside valgrind both functions do nothing.
 */
#include <valgrind/callgrind.h>

void icount_start(void)
{
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
}

void icount_stop(void)
{
    CALLGRIND_STOP_INSTRUMENTATION;
}
