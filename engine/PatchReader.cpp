#include "engine/PatchReader.h"
