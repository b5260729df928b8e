// The windows the Fennowl program shows: the one place that picks the setup,
// companion and chat window implementations.
#pragma once

#include "ui/app_windows.h"

namespace fennowl::app {

WindowFactory programWindowFactory();

}  // namespace fennowl::app
