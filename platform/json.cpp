#include "platform/json.h"
