#include "platform/flags.h"
