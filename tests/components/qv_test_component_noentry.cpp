// A library that loads but has no command entry: binding "QV_execute_command" must fail.
#include "services/api.h"

extern "C" QV_EXPORT int QV_other_command(int value) noexcept { return value + 1; }
