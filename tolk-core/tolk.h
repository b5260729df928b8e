// Public interface of tolk, the command safety classifier.
#pragma once
#include "src/capability.h"
#include "src/context.h"
#include "src/lib.h"
