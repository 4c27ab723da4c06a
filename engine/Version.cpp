#include "engine/Version.h"
