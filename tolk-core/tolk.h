// Public interface of the tolk command safety classifier.
#pragma once
#include "src/lib.h"
