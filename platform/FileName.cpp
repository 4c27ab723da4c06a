#include "platform/FileName.h"
