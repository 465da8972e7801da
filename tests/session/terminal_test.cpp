#include "internal/session/service.h"
