// Marks the few functions that a library built from these sources exports; everything else is
// hidden.
#pragma once
#define QV_EXPORT __attribute__((visibility("default")))
