#include "platform/FileError.h"
