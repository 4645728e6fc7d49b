// Compile-time processor limit of the kernel build being stood in for (x86-64, 4.15).
#pragma once

#define NR_CPUS 8192
