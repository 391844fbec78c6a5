// The one table of the error values that the platform calls report. They are the values that the
// operating system these calls stand in for gives, because callers carry them on unchanged (for
// instance in the detail bits of a qv_status) and tests and peers compare them with those values.
// The calls that fail set the per-thread last error (platform/last_error.h) to one of these, except
// the ncrypt_* calls, which return it as their status, as the key storage interface does.
#pragma once
#include <cstdint>

namespace qv::platform {

inline constexpr std::uint32_t k_error_success = 0;

// System error codes.
inline constexpr std::uint32_t k_error_file_not_found = 2;
inline constexpr std::uint32_t k_error_path_not_found = 3;  // a store path that is not a folder
inline constexpr std::uint32_t k_error_access_denied = 5;   // a store folder that cannot be read
inline constexpr std::uint32_t k_error_invalid_handle = 6;
inline constexpr std::uint32_t k_error_not_enough_memory = 8;
inline constexpr std::uint32_t k_error_gen_failure = 31;  // an errno without a closer value
inline constexpr std::uint32_t k_error_invalid_parameter = 87;
inline constexpr std::uint32_t k_error_mod_not_found = 126;
inline constexpr std::uint32_t k_error_proc_not_found = 127;
inline constexpr std::uint32_t k_error_filename_exceeds_range = 206;
inline constexpr std::uint32_t k_error_not_supported = 50;
inline constexpr std::uint32_t k_error_more_data = 234;  // crypt_sign_hash: buffer too small
inline constexpr std::uint32_t k_error_not_owner = 288;

// COM-style general status.
inline constexpr std::uint32_t k_e_invalidarg = 0x80070057u;

// Certificate and message encoding statuses.
inline constexpr std::uint32_t k_crypt_e_not_found = 0x80092004u;  // find: no further certificate
inline constexpr std::uint32_t k_crypt_e_asn1_badtag = 0x8009310Bu;  // not exactly one certificate

// Cryptographic provider and key storage statuses.
inline constexpr std::uint32_t k_nte_bad_key = 0x80090003u;
inline constexpr std::uint32_t k_nte_bad_len = 0x80090004u;
inline constexpr std::uint32_t k_nte_bad_algid = 0x80090008u;
inline constexpr std::uint32_t k_nte_bad_flags = 0x80090009u;
inline constexpr std::uint32_t k_nte_bad_type = 0x8009000Au;
inline constexpr std::uint32_t k_nte_no_key = 0x8009000Du;       // CryptoAPI key of another spec
inline constexpr std::uint32_t k_nte_no_memory = 0x8009000Eu;
inline constexpr std::uint32_t k_nte_bad_public_key = 0x80090015u;  // key does not match certificate
inline constexpr std::uint32_t k_nte_bad_keyset = 0x80090016u;   // no key file, or it cannot be used
inline constexpr std::uint32_t k_nte_fail = 0x80090020u;         // the signature could not be made
inline constexpr std::uint32_t k_nte_invalid_handle = 0x80090026u;
inline constexpr std::uint32_t k_nte_invalid_parameter = 0x80090027u;
inline constexpr std::uint32_t k_nte_buffer_too_small = 0x80090028u;
inline constexpr std::uint32_t k_nte_not_supported = 0x80090029u;  // e.g. PKCS #1 with an EC key

// The value for a failed file-system call on a store folder or file: EACCES and EPERM give
// k_error_access_denied, ENOTDIR, ELOOP and ENAMETOOLONG give k_error_path_not_found, ENOENT
// k_error_file_not_found, ENOMEM k_error_not_enough_memory, anything else k_error_gen_failure.
std::uint32_t win_error_from_errno(int error_number) noexcept;

}  // namespace qv::platform
