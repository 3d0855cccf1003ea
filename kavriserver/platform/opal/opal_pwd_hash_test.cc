/*
 * Checks the PBKDF2-HMAC-SHA1 derivation against fixed vectors and against OpenSSL as an
 * independent implementation, running on a simulated CryptoAPI. The fixture counts live provider
 * objects before and after every test, so a derivation that leaks a context or hash fails even
 * when its bytes are right. Output buffers start filled with 0xEE, which shows whether a failed
 * call wrote to them. Faults injected into the simulated provider then drive the error paths.
 */
#include "kavriserver/platform/opal/opal_pwd_hash.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "sim/cryptapi/cryptapi_state.h"
#include "sim/machine/scoped_machine.h"

namespace kavri {
namespace {

using Bytes = std::vector<uint8_t>;

// Reference result. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
Bytes openssl_pbkdf2(const std::string& password, const Bytes& salt, uint32_t iterations, uint32_t length) {
  Bytes out(length);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                                   static_cast<int>(salt.size()), static_cast<int>(iterations),
                                   static_cast<int>(length), out.data()),
            1);
  return out;
}

class OpalPwdHashTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = sim::crypt_live_objects(); }
  void TearDown() override {
    // Every context and hash object the derivations made is gone again.
    const sim::CryptObjects after = sim::crypt_live_objects();
    EXPECT_EQ(after.contexts, before_.contexts);
    EXPECT_EQ(after.hashes, before_.hashes);
  }

  // Without `rc`, a failed derivation fails the test here; with `rc`, the caller must check the
  // code itself.
  Bytes derive(const std::string& password, const Bytes& salt, uint32_t iterations, uint32_t length,
               int* rc = nullptr) {
    Bytes out(length, 0xEE);
    const int r = hash_.DeriveKey(password.data(), static_cast<uint32_t>(password.size()), iterations,
                                  salt.data(), static_cast<uint32_t>(salt.size()), out.data(), length);
    if (rc != nullptr) {
      *rc = r;
    } else {
      EXPECT_EQ(r, 0);
    }
    return out;
  }

  sim::ScopedMachine machine_;
  sim::CryptObjects before_;
  COpalPwdHash_Win32 hash_;
};

// Copies by iterator range, so zero bytes inside the string are kept.
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(OpalPwdHashTest, Rfc6070Vectors) {
  // Strings carry their own length: the last case has embedded zero bytes, which a plain C string
  // would cut off.
  struct Case {
    std::string password;
    std::string salt;
    uint32_t iterations;
    Bytes expect;
  };
  // The 16777216-iteration vector is left out: it takes minutes here.
  const Case cases[] = {
      {"password", "salt", 1,
       {0x0c, 0x60, 0xc8, 0x0f, 0x96, 0x1f, 0x0e, 0x71, 0xf3, 0xa9, 0xb5, 0x24, 0xaf, 0x60, 0x12, 0x06, 0x2f, 0xe0, 0x37, 0xa6}},
      {"password", "salt", 2,
       {0xea, 0x6c, 0x01, 0x4d, 0xc7, 0x2d, 0x6f, 0x8c, 0xcd, 0x1e, 0xd9, 0x2a, 0xce, 0x1d, 0x41, 0xf0, 0xd8, 0xde, 0x89, 0x57}},
      {"password", "salt", 4096,
       {0x4b, 0x00, 0x79, 0x01, 0xb7, 0x65, 0x48, 0x9a, 0xbe, 0xad, 0x49, 0xd9, 0x26, 0xf7, 0x21, 0xd0, 0x65, 0xa4, 0x29, 0xc1}},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       {0x3d, 0x2e, 0xec, 0x4f, 0xe4, 0x1c, 0x84, 0x9b, 0x80, 0xc8, 0xd8, 0x36, 0x62, 0xc0, 0xe4, 0x4a, 0x8b, 0x29, 0x1a,
        0x96, 0x4c, 0xf2, 0xf0, 0x70, 0x38}},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       {0x56, 0xfa, 0x6a, 0xa7, 0x55, 0x48, 0x09, 0x9d, 0xcc, 0x37, 0xd7, 0xf0, 0x34, 0x25, 0xe0, 0xc3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const auto length = static_cast<uint32_t>(c.expect.size());
    EXPECT_EQ(derive(c.password, str(c.salt), c.iterations, length), c.expect);
    // Any output length is a prefix of the same stream of blocks.
    for (uint32_t n : {1u, length - 1, length + 1, 41u}) {
      // With 20-byte SHA-1 blocks, 41 bytes take two full blocks and one byte of a third, so the
      // block counter and the final partial copy are both exercised.
      EXPECT_EQ(derive(c.password, str(c.salt), c.iterations, n),
                openssl_pbkdf2(c.password, str(c.salt), c.iterations, n));
    }
  }
}

TEST_F(OpalPwdHashTest, RandomCasesAgreeWithOpenSsl) {
  // The fixed seed makes a failing case number reproducible.
  std::mt19937 rng(20240611);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  for (int i = 0; i < 60; ++i) {
    // Passwords across the 64-byte block boundary (longer ones are hashed first).
    std::string password(pick(0, 130), '\0');
    for (char& ch : password) ch = static_cast<char>(pick(0, 255));
    // An empty salt may have a null data pointer, which DeriveKey accepts when the length is 0.
    Bytes salt(pick(0, 40));
    for (uint8_t& b : salt) b = static_cast<uint8_t>(pick(0, 255));
    const uint32_t iterations = pick(1, 40);
    // Up to four blocks: 70 bytes are 20 + 20 + 20 + 10.
    const uint32_t length = pick(1, 70);
    SCOPED_TRACE(::testing::Message() << "case " << i << " password " << password.size() << " salt "
                                      << salt.size() << " iterations " << iterations << " length " << length);
    EXPECT_EQ(derive(password, salt, iterations, length), openssl_pbkdf2(password, salt, iterations, length));
  }
  // The client's own parameters: 75000 iterations, 20-byte salt, 32 bytes.
  const Bytes salt(20, 0x5A);
  // 32 bytes need two blocks, the second cut to 12 bytes, so this runs 150000 HMACs per
  // derivation.
  EXPECT_EQ(derive("drive key", salt, 75000, 32), openssl_pbkdf2("drive key", salt, 75000, 32));
}

TEST_F(OpalPwdHashTest, FailuresLeaveTheOutputAlone) {
  const Bytes salt = str("salt");
  int rc = 0;
  // Zero iterations are refused before a context is acquired.
  EXPECT_EQ(derive("password", salt, 0, 20, &rc), Bytes(20, 0xEE));
  EXPECT_EQ(rc, -1);

  Bytes out;
  // `out` is empty, so its pointer may be null; the zero-length check comes first and still gives
  // 0.
  EXPECT_EQ(hash_.DeriveKey("password", 8, 1, salt.data(), 4, out.data(), 0), 0);  // nothing asked
  EXPECT_EQ(hash_.DeriveKey("password", 8, 1, salt.data(), 4, nullptr, 20), -1);

  struct Fault {
    const char* function;
    uint64_t nth;
  };
  // The provider fails at each kind of step: context, base hash, a duplicate in the
  // middle of the iterations, a data step, a value read.
  for (const Fault& f : {Fault{"CryptAcquireContextA", 1}, Fault{"CryptCreateHash", 1},
                         Fault{"CryptDuplicateHash", 9}, Fault{"CryptHashData", 7},
                         Fault{"CryptGetHashParam", 5}}) {
    SCOPED_TRACE(f.function);
    // Drops the previous pass's fault, so just one is active at a time.
    machine_->faults().clear();
    machine_->faults().fail_nth(f.function, f.nth, 0x80090020 /* NTE_FAIL */);
    EXPECT_EQ(derive("password", salt, 10, 20, &rc), Bytes(20, 0xEE));
    EXPECT_EQ(rc, -1);
  }
  machine_->faults().clear();
  // Five derivations reached the acquire call and the first was made to fail there, leaving four
  // contexts to release.
  EXPECT_EQ(machine_->journal().count("CryptReleaseContext"), machine_->journal().count("CryptAcquireContextA") - 1);
}

TEST_F(OpalPwdHashTest, HashOnVectorsDerivesTheVectorsLength) {
  // The size, 20, sets how much is derived; the capacity raised to 32 does not.
  std::vector<uint8_t> out(20);
  EXPECT_EQ(hash_.Hash(str("password"), 4096, str("salt"), out), 0);
  EXPECT_GE(out.capacity(), 32u);
  EXPECT_EQ(out, openssl_pbkdf2("password", str("salt"), 4096, 20));
}

}  // namespace
}  // namespace kavri
