#include "engine/UpdateSec.h"
