#include "engine/UpdateRun.h"
