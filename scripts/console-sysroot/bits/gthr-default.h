/* Stands for the console toolchain's C++ library using POSIX threads for
   its thread layer, as bits/os_defines.h beside this says. */
#include <bits/gthr-posix.h>
