#include "internal/session/viewer.h"
