#pragma once
// The iterators check on every object whether they run in a fork copy; this
// is getpid() without a system call each time.

#include <sys/types.h>

pid_t process_id();
