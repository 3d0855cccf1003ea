#pragma once

// The CryptoAPI subset the product calls (a SHA-1 hash provider), declared for the
// simulated machine with the Windows names, signatures and values; SHA-1 itself is
// OpenSSL's. Product code reaches it through port/wincrypt.h.
//
// What differs from Windows and matters to callers:
// - Only verification contexts exist (CRYPT_VERIFYCONTEXT, no container name) of the
//   default provider (null name) of type PROV_RSA_AES or PROV_RSA_FULL; anything else
//   fails (NTE_BAD_KEYSET, NTE_KEYSET_NOT_DEF, NTE_PROV_TYPE_NOT_DEF).
// - Only CALG_SHA1 hashes without a key.
// - Every call can be failed by the machine's fault plan under its Windows name. The
//   context and hash creations and releases are journaled; the per-block calls
//   (CryptHashData, CryptDuplicateHash, CryptGetHashParam, CryptDestroyHash) are
//   journaled only when they fail, since one key derivation makes hundreds of thousands.
// - Errors are reported through SetLastError as on Windows: NTE_BAD_UID (unknown
//   context), NTE_BAD_HASH (unknown hash), NTE_BAD_HASH_STATE (data after the value was
//   read), NTE_BAD_ALGID, NTE_BAD_KEY, NTE_BAD_FLAGS, NTE_BAD_TYPE (unknown parameter),
//   ERROR_MORE_DATA (output too small; the size needed is stored), ERROR_INVALID_PARAMETER.
//
// Handles are process-wide (as on Windows, where they belong to the process, not to a
// kernel object table) and thread-safe; a hash object is used by one thread at a time.

#include "port/win32.h"

using HCRYPTPROV = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using ALG_ID = unsigned int;

inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;

inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_SILENT = 0x00000040;

inline constexpr ALG_ID CALG_SHA1 = 0x00008004;

inline constexpr DWORD HP_ALGID = 0x0001;
inline constexpr DWORD HP_HASHVAL = 0x0002;
inline constexpr DWORD HP_HASHSIZE = 0x0004;

BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD prov_type,
                          DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg_id, HCRYPTKEY key, DWORD flags,
                     HCRYPTHASH* hash);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD data_len, DWORD flags);
// HP_HASHVAL finishes the hash: more data then fails with NTE_BAD_HASH_STATE, and the
// value can be read again. A null `data` only stores the size in `data_len`.
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* data_len, DWORD flags);
BOOL CryptDuplicateHash(HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* copy);
BOOL CryptDestroyHash(HCRYPTHASH hash);
