#include "app/window_factory.h"

namespace fennowl::app {

WindowFactory programWindowFactory() { return stubWindowFactory(); }

}  // namespace fennowl::app
