// __init / __exit are empty annotations (linux/compiler.h).
#pragma once

#include <linux/compiler.h>
