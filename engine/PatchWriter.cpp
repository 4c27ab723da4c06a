#include "engine/PatchWriter.h"
