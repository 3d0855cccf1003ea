#include "kavriserver/platform/opal/opal_pwd_hash.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "port/wincrypt.h"

namespace kavri {

namespace {

constexpr uint32_t kBlockSize = 64;  // SHA-1's input block
constexpr uint32_t kMaxLength = 640;  // bound on the block and hash lengths we accept

using Buffer = std::array<uint8_t, kMaxLength>;

// Zeroes key material in a way the compiler may not drop as a dead store.
void secure_zero(void* data, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  while (size-- > 0) *p++ = 0;
}

// A duplicate of a hash state, destroyed with the object.
class HashCopy {
 public:
  explicit HashCopy(HCRYPTHASH from) {
    if (!CryptDuplicateHash(from, nullptr, 0, &hash_)) hash_ = 0;
  }
  ~HashCopy() {
    if (hash_ != 0) CryptDestroyHash(hash_);
  }
  HashCopy(const HashCopy&) = delete;
  HashCopy& operator=(const HashCopy&) = delete;

  bool ok() const { return hash_ != 0; }
  HCRYPTHASH get() const { return hash_; }

 private:
  HCRYPTHASH hash_ = 0;
};

bool hash_data(HCRYPTHASH hash, const uint8_t* data, uint32_t length) {
  return CryptHashData(hash, data, length, 0) != FALSE;
}

bool hash_value(HCRYPTHASH hash, uint8_t* out, uint32_t hash_len) {
  DWORD length = hash_len;
  return CryptGetHashParam(hash, HP_HASHVAL, out, &length, 0) != FALSE && length == hash_len;
}

// Continues the state `prefix` with `data` in a copy and reads the value into `out`.
bool finish_copy(HCRYPTHASH prefix, const uint8_t* data, uint32_t length, uint8_t* out,
                 uint32_t hash_len) {
  HashCopy h(prefix);
  return h.ok() && hash_data(h.get(), data, length) && hash_value(h.get(), out, hash_len);
}

// The PBKDF2 state that lives across iterations: the hash states after the inner pad
// (with and without the salt) and after the outer pad, duplicated for every HMAC.
struct Pbkdf2 {
  HCRYPTHASH base = 0;
  uint32_t hash_len = 0;
  Buffer scratch{};

  // HMAC = H(opad || H(ipad || [salt] || message)), from the prepared prefix states.
  bool hmac(HCRYPTHASH inner, HCRYPTHASH outer, const uint8_t* message, uint32_t length,
            uint8_t* out) {
    return finish_copy(inner, message, length, scratch.data(), hash_len) &&
           finish_copy(outer, scratch.data(), hash_len, out, hash_len);
  }
};

bool derive(Pbkdf2& s, const uint8_t* password, uint32_t password_len, uint32_t iterations,
            const uint8_t* salt, uint32_t salt_len, uint8_t* out, uint32_t out_len) {
  DWORD hash_len = 0;
  DWORD size = sizeof(hash_len);
  if (!CryptGetHashParam(s.base, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hash_len), &size, 0) ||
      hash_len == 0 || hash_len > kMaxLength || hash_len > kBlockSize) {
    return false;
  }
  s.hash_len = hash_len;

  Buffer key{};
  Buffer pad{};
  Buffer u{};
  Buffer t{};
  bool ok = true;
  uint32_t key_len = password_len;
  if (password_len > kBlockSize) {
    ok = finish_copy(s.base, password, password_len, key.data(), hash_len);
    key_len = hash_len;
  } else if (password_len > 0) {
    std::copy(password, password + password_len, key.begin());
  }

  HashCopy inner(s.base);
  HashCopy outer(s.base);
  ok = ok && inner.ok() && outer.ok();
  if (ok) {
    for (uint32_t i = 0; i < kBlockSize; ++i) pad[i] = static_cast<uint8_t>((i < key_len ? key[i] : 0) ^ 0x36);
    ok = hash_data(inner.get(), pad.data(), kBlockSize);
  }
  if (ok) {
    for (uint32_t i = 0; i < kBlockSize; ++i) pad[i] = static_cast<uint8_t>((i < key_len ? key[i] : 0) ^ 0x5C);
    ok = hash_data(outer.get(), pad.data(), kBlockSize);
  }
  // The inner state after the salt serves the first HMAC of every block.
  HashCopy inner_salt(inner.get());
  ok = ok && inner_salt.ok() && hash_data(inner_salt.get(), salt, salt_len);

  for (uint32_t block = 1, done = 0; ok && done < out_len; ++block) {
    const uint8_t index[4] = {static_cast<uint8_t>(block >> 24), static_cast<uint8_t>(block >> 16),
                              static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
    ok = s.hmac(inner_salt.get(), outer.get(), index, sizeof(index), u.data());
    std::copy(u.begin(), u.begin() + hash_len, t.begin());
    for (uint32_t j = 1; ok && j < iterations; ++j) {
      ok = s.hmac(inner.get(), outer.get(), u.data(), hash_len, u.data());
      for (uint32_t k = 0; k < hash_len; ++k) t[k] ^= u[k];
    }
    const uint32_t take = std::min<uint32_t>(hash_len, out_len - done);
    if (ok) std::copy(t.begin(), t.begin() + take, out + done);
    done += take;
  }

  secure_zero(key.data(), key.size());
  secure_zero(pad.data(), pad.size());
  secure_zero(u.data(), u.size());
  secure_zero(t.data(), t.size());
  secure_zero(s.scratch.data(), s.scratch.size());
  return ok;
}

}  // namespace

int COpalPwdHash::Hash(const std::vector<uint8_t>& password, uint32_t iterations,
                       const std::vector<uint8_t>& salt, std::vector<uint8_t>& out) const {
  if (out.capacity() < 32) out.reserve(32);
  return DeriveKey(reinterpret_cast<const char*>(password.data()),
                   static_cast<uint32_t>(password.size()), iterations, salt.data(),
                   static_cast<uint32_t>(salt.size()), out.data(),
                   static_cast<uint32_t>(out.size()));
}

int COpalPwdHash_Win32::DeriveKey(const char* password, uint32_t password_len,
                                  uint32_t iterations, const uint8_t* salt, uint32_t salt_len,
                                  uint8_t* out, uint32_t out_len) const {
  if (out_len == 0) return 0;
  if (out == nullptr || iterations == 0 || (password == nullptr && password_len != 0) ||
      (salt == nullptr && salt_len != 0)) {
    return -1;
  }
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return -1;
  Pbkdf2 state;
  if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &state.base)) {
    CryptReleaseContext(prov, 0);
    return -1;
  }
  // Derived into a buffer of our own, so that a failure leaves `out` untouched.
  std::vector<uint8_t> derived(out_len, 0);
  const bool ok = derive(state, reinterpret_cast<const uint8_t*>(password), password_len,
                         iterations, salt, salt_len, derived.data(), out_len);
  if (ok) std::copy(derived.begin(), derived.end(), out);
  secure_zero(derived.data(), derived.size());
  CryptDestroyHash(state.base);
  CryptReleaseContext(prov, 0);
  return ok ? 0 : -1;
}

}  // namespace kavri
