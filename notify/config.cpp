#include "notify/config.h"
