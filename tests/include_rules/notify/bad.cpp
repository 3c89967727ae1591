// Breaks each kind of rule once; the check must name every line.
#include "notify/fine.h"

#include <unistd.h>

#include <vector>

#include "cli/commands.h"
