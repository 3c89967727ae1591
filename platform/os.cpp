#include "platform/os.h"
