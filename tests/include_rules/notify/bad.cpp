// Breaks each kind of rule once; the check must name every line.
#include <unistd.h>

#include <vector>

#include "cli/commands.h"
#include "notify/fine.h"
