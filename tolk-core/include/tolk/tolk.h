// Public interface of tolk, the command safety classifier.
#pragma once
#include "tolk/capability.h"
#include "tolk/context.h"
#include "tolk/lib.h"
#include "tolk/secrets.h"
