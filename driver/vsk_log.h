// The driver's one logging definition: pr_err, pr_warn and pr_info put "vsk: " before every
// line. The callers give the rest of the text, the level word ("ERROR: ", "INFO: ") and the line
// end included; a text without a line end is continued by the next record (pr_cont).
// Included by every unit file; it replaces whatever pr_fmt was seen before it.
#pragma once

#include <linux/printk.h>

#undef pr_fmt
#define pr_fmt(fmt) "vsk: " fmt
