// Marks the library's exported functions; everything else is hidden.
#pragma once
#define ZM_EXPORT __attribute__((visibility("default")))
