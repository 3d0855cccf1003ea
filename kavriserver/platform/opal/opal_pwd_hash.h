#pragma once

#include <cstdint>
#include <vector>

namespace kavri {

// Password hashing for the host challenge of an authenticated session: PBKDF2 (RFC 8018)
// with HMAC-SHA1 (RFC 2104).
class COpalPwdHash {
 public:
  virtual ~COpalPwdHash() = default;

  // DeriveKey on byte vectors: raises `out`'s capacity to 32 and derives out.size()
  // bytes. 0 or -1 as DeriveKey.
  virtual int Hash(const std::vector<uint8_t>& password, uint32_t iterations,
                   const std::vector<uint8_t>& salt, std::vector<uint8_t>& out) const;

  // Derives `out_len` bytes of PBKDF2-HMAC-SHA1(password, salt, iterations) into `out`.
  // 0 on success (also for out_len 0, at once); -1 when the hash provider fails, the
  // iteration count is 0 or `out` is null. On failure `out` is left as it was. Every
  // intermediate buffer is zeroed before return.
  virtual int DeriveKey(const char* password, uint32_t password_len, uint32_t iterations,
                        const uint8_t* salt, uint32_t salt_len, uint8_t* out,
                        uint32_t out_len) const = 0;
};

// DeriveKey over the platform's CryptoAPI SHA-1 provider: a verification context and one
// SHA-1 hash object per call, released before it returns. Stateless and thread-safe.
class COpalPwdHash_Win32 : public COpalPwdHash {
 public:
  int DeriveKey(const char* password, uint32_t password_len, uint32_t iterations,
                const uint8_t* salt, uint32_t salt_len, uint8_t* out,
                uint32_t out_len) const override;
};

}  // namespace kavri
