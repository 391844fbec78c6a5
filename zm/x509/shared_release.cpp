// The one release function of the objects that begin with a mutex and a parser and are made
// behind a header (zm/core/headed.h): the CRL and the SignedData parser. It is exported under both
// names, as one function, so a caller may release either object through either name. The typed
// declarations (zm_crl*, zm_cms_sd_parser*) are in the objects' headers, which this file leaves out.
#include "zm/core/api.h"
#include "zm/core/headed.h"

extern "C" {

ZM_EXPORT void ZM_release_crl(void* object) noexcept;

void ZM_release_crl(void* object) noexcept { zm::destroy_headed(object); }

ZM_EXPORT void ZM_cms_release_sd_parser(void* object) noexcept
    __attribute__((alias("ZM_release_crl")));

}  // extern "C"
