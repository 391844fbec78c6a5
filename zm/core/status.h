// The library's names for the status codes (zm::k_ok and the rest) and the helpers on zm_status
// (the word and its codes are in status_abi.h) that every operation of the library shares:
// building a status that carries an outside error, answering the size query of an operation that
// fills a caller's buffer, and turning an allocation failure into the "memory short" status at
// the C edge.
// Internal: the exported half (what zm/zm.h carries) is status_abi.h; this header adds the
// library's own names and helpers.
#pragma once
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

#include "zm/core/api.h"

#include "zm/core/status_abi.h"

namespace zm {

// The library codes under the library's own names: each is the exported code of the same name
// in capitals (ZM_BAD_ARGUMENT is k_bad_argument), and status_abi.h says what each means.
inline constexpr zm_status k_ok = ZM_OK;
inline constexpr zm_status k_internal_failure = ZM_INTERNAL_FAILURE;
inline constexpr zm_status k_buffer_too_small = ZM_BUFFER_TOO_SMALL;
inline constexpr zm_status k_bad_argument = ZM_BAD_ARGUMENT;
inline constexpr zm_status k_memory_short = ZM_MEMORY_SHORT;
inline constexpr zm_status k_mutex_create = ZM_MUTEX_CREATE;
inline constexpr zm_status k_mutex_close = ZM_MUTEX_CLOSE;
inline constexpr zm_status k_mutex_wait = ZM_MUTEX_WAIT;
inline constexpr zm_status k_mutex_release = ZM_MUTEX_RELEASE;
inline constexpr zm_status k_der_no_length = ZM_DER_NO_LENGTH;
inline constexpr zm_status k_der_path_broken = ZM_DER_PATH_BROKEN;
inline constexpr zm_status k_der_missing = ZM_DER_MISSING;
inline constexpr zm_status k_der_wrong_type = ZM_DER_WRONG_TYPE;
inline constexpr zm_status k_der_no_node = ZM_DER_NO_NODE;
inline constexpr zm_status k_der_unencodable = ZM_DER_UNENCODABLE;
inline constexpr zm_status k_random_system = ZM_RANDOM_SYSTEM;
inline constexpr zm_status k_random_toolkit = ZM_RANDOM_TOOLKIT;
inline constexpr zm_status k_unsupported_mechanism = ZM_UNSUPPORTED_MECHANISM;
inline constexpr zm_status k_digest_failed = ZM_DIGEST_FAILED;
inline constexpr zm_status k_share_context = ZM_SHARE_CONTEXT;
inline constexpr zm_status k_bad_state = ZM_BAD_STATE;
inline constexpr zm_status k_key_size = ZM_KEY_SIZE;
inline constexpr zm_status k_iv_size = ZM_IV_SIZE;
inline constexpr zm_status k_cipher_setup = ZM_CIPHER_SETUP;
inline constexpr zm_status k_cipher_key_length = ZM_CIPHER_KEY_LENGTH;
inline constexpr zm_status k_cipher_update = ZM_CIPHER_UPDATE;
inline constexpr zm_status k_rsa_keygen = ZM_RSA_KEYGEN;
inline constexpr zm_status k_rsa_verify = ZM_RSA_VERIFY;
inline constexpr zm_status k_rsa_encrypt = ZM_RSA_ENCRYPT;
inline constexpr zm_status k_rsa_key_build = ZM_RSA_KEY_BUILD;
inline constexpr zm_status k_rsa_sign = ZM_RSA_SIGN;
inline constexpr zm_status k_rsa_decrypt = ZM_RSA_DECRYPT;
inline constexpr zm_status k_rsa_dup = ZM_RSA_DUP;
inline constexpr zm_status k_pkcs8_not_rsa = ZM_PKCS8_NOT_RSA;
inline constexpr zm_status k_cert_expired = ZM_CERT_EXPIRED;
inline constexpr zm_status k_cert_not_yet_valid = ZM_CERT_NOT_YET_VALID;
inline constexpr zm_status k_crl_duplicate_serial = ZM_CRL_DUPLICATE_SERIAL;
inline constexpr zm_status k_name_stringprep = ZM_NAME_STRINGPREP;
inline constexpr zm_status k_name_buffer_full = ZM_NAME_BUFFER_FULL;
inline constexpr zm_status k_cms_not_signed_data = ZM_CMS_NOT_SIGNED_DATA;
inline constexpr zm_status k_cms_signer_index = ZM_CMS_SIGNER_INDEX;
inline constexpr zm_status k_cms_signer_id = ZM_CMS_SIGNER_ID;
inline constexpr zm_status k_cms_no_certificate = ZM_CMS_NO_CERTIFICATE;
inline constexpr zm_status k_cms_no_signed_attrs = ZM_CMS_NO_SIGNED_ATTRS;
inline constexpr zm_status k_cms_no_signers = ZM_CMS_NO_SIGNERS;
inline constexpr zm_status k_cms_content_type_mismatch = ZM_CMS_CONTENT_TYPE_MISMATCH;
inline constexpr zm_status k_cms_digest_mismatch = ZM_CMS_DIGEST_MISMATCH;
inline constexpr zm_status k_cms_attr_missing = ZM_CMS_ATTR_MISSING;
inline constexpr zm_status k_cms_no_content = ZM_CMS_NO_CONTENT;
inline constexpr zm_status k_cms_content_type_set = ZM_CMS_CONTENT_TYPE_SET;

// A status of a bare library code.
constexpr zm_status make_status(std::uint32_t code) noexcept {
  return static_cast<zm_status>(code & 0xFFFFu);
}

// (outside << 16) | code, formed in 32-bit unsigned arithmetic: only the low 16 bits of the outside
// code survive the shift (ERR_get_error()'s packed value loses its library and reason upper half).
constexpr zm_status make_status(std::uint32_t code, std::uint32_t outside) noexcept {
  return static_cast<zm_status>((outside << 16) | (code & 0xFFFFu));
}

// The library code and the outside code of a status.
constexpr std::uint32_t status_code(zm_status s) noexcept {
  return static_cast<std::uint32_t>(s) & 0xFFFFu;
}
constexpr std::uint32_t status_outside(zm_status s) noexcept {
  return static_cast<std::uint32_t>(s) >> 16;
}

// The size-query protocol, steps 1 and 2, for an operation that writes `needed` octets:
//   buffer NULL         -> *capacity = needed, k_answered (return 0 without doing the work);
//   *capacity < needed  -> k_too_small (return 0x401; neither *capacity nor state changes);
//   otherwise           -> k_proceed (do the work, then store the octets written in *capacity).
// A NULL capacity pointer is a bad argument.
enum class size_query { k_answered, k_too_small, k_proceed, k_no_capacity };
size_query check_size(const void* buffer, std::uint32_t* capacity, std::uint32_t needed) noexcept;

// check_size as a status, for operations that do their work once the query is past: 0 with
// *proceed false when the query was answered (nothing more to do), 0 with *proceed true when the
// work is to be done, 0x401 when the buffer is too small, 0x402 for a NULL capacity pointer.
zm_status size_step(const void* buffer, std::uint32_t* capacity, std::uint32_t needed,
                    bool* proceed) noexcept;

// The whole protocol for a result already at hand: answers the query, or copies `result_len`
// octets into the buffer and stores the count in *capacity. Returns the status to give back.
zm_status write_out(const void* result, std::uint32_t result_len, void* buffer,
                    std::uint32_t* capacity) noexcept;

// Where internal failures are reported: one line of text (what failed), never NULL. The default
// writes it to standard error; a host sets its own (its log) before it calls into the library.
using failure_reporter = void (*)(const char* message) noexcept;
void set_failure_reporter(failure_reporter reporter) noexcept;  // NULL: back to the default

// Reports an internal failure (a programming error: an exception nobody expected, a state that
// cannot be) and returns k_internal_failure for the caller to hand back. what may be NULL.
zm_status internal_failure(const char* what) noexcept;

// Runs body (which returns a zm_status) so that no exception crosses the C edge: an allocation
// failure becomes 0x403, anything else is a fault of the library, reported and answered with
// k_internal_failure, never passed off as the caller's bad argument.
template <class F>
zm_status guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return make_status(k_memory_short);
  } catch (const std::exception& e) {
    return internal_failure(e.what());
  } catch (...) {
    return internal_failure(nullptr);
  }
}

}  // namespace zm
