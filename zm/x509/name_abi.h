// The exported name record zm_name, which a certificate hands out for its issuer and subject.
// What zm/zm.h carries; the library's own helpers for these types are in name.h.
#pragma once
#include "zm/der/der_node_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

// A parsed Name, in the arena of the parser that decoded it; it lives as long as that parser.
// Two names are equal when their normalised texts are equal octet for octet.
typedef struct zm_name zm_name;
struct zm_name {
  char* normalized;   // NUL-terminated, in the same arena; "" for a Name without values
  zm_der_node* node;  // the Name SEQUENCE
};

#ifdef __cplusplus
}
#endif
