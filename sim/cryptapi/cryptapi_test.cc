#include "sim/cryptapi/wincrypt.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <string>
#include <vector>

#include "sim/cryptapi/cryptapi_state.h"
#include "sim/machine/scoped_machine.h"

namespace {

using Bytes = std::vector<BYTE>;

class CryptApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the fixture's own context exists, so TearDown must release that context
    // before it compares.
    before_ = sim::crypt_live_objects();
    ASSERT_TRUE(CryptAcquireContextA(&prov_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  }
  void TearDown() override {
    EXPECT_TRUE(CryptReleaseContext(prov_, 0));
    const sim::CryptObjects after = sim::crypt_live_objects();
    EXPECT_EQ(after.contexts, before_.contexts);
    EXPECT_EQ(after.hashes, before_.hashes);
  }

  HCRYPTHASH new_hash() {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(CryptCreateHash(prov_, CALG_SHA1, 0, 0, &h));
    return h;
  }
  static void add(HCRYPTHASH h, const std::string& s) {
    ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(s.data()), static_cast<DWORD>(s.size()), 0));
  }
  // Finishes the hash: after this call no more data can be added to h.
  static Bytes value(HCRYPTHASH h) {
    Bytes v(20);
    DWORD n = 20;
    EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, v.data(), &n, 0));
    EXPECT_EQ(n, 20u);
    return v;
  }
  static Bytes sha1(const std::string& s) {
    Bytes v(20);
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), v.data());
    return v;
  }

  sim::ScopedMachine machine_;
  sim::CryptObjects before_;
  HCRYPTPROV prov_ = 0;
};

TEST_F(CryptApiTest, HashesAndDuplicatesLikeSha1) {
  HCRYPTHASH h = new_hash();
  DWORD size = 0;
  DWORD len = sizeof(size);
  ASSERT_TRUE(CryptGetHashParam(h, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &len, 0));
  EXPECT_EQ(size, 20u);

  // Duplicated midway, so the two hashes share "ab" and then part; equal results would mean that
  // they share digest state.
  add(h, "ab");
  HCRYPTHASH dup = 0;
  ASSERT_TRUE(CryptDuplicateHash(h, nullptr, 0, &dup));
  add(h, "c");
  add(dup, "d");
  EXPECT_EQ(value(h), sha1("abc"));
  EXPECT_EQ(value(dup), sha1("abd"));
  // The value can be read again; more data cannot follow it.
  EXPECT_EQ(value(h), sha1("abc"));
  EXPECT_FALSE(CryptHashData(h, reinterpret_cast<const BYTE*>("x"), 1, 0));
  EXPECT_EQ(GetLastError(), 0x8009000Cu);  // NTE_BAD_HASH_STATE
  // A duplicate of a finished hash carries its value.
  HCRYPTHASH dup2 = 0;
  ASSERT_TRUE(CryptDuplicateHash(h, nullptr, 0, &dup2));
  EXPECT_EQ(value(dup2), sha1("abc"));
  for (HCRYPTHASH x : {h, dup, dup2}) EXPECT_TRUE(CryptDestroyHash(x));
}

TEST_F(CryptApiTest, RefusesWhatItDoesNotOffer) {
  HCRYPTPROV p = 0;
  EXPECT_FALSE(CryptAcquireContextA(&p, "container", nullptr, PROV_RSA_AES, 0));
  EXPECT_FALSE(CryptAcquireContextA(&p, nullptr, nullptr, 999, CRYPT_VERIFYCONTEXT));
  HCRYPTHASH h = 0;
  EXPECT_FALSE(CryptCreateHash(prov_, 0x800C /* CALG_SHA_256 */, 0, 0, &h));
  EXPECT_EQ(GetLastError(), 0x80090008u);  // NTE_BAD_ALGID
  // 12345 lies below 0xC0000, where handles start, so it cannot match a live context.
  EXPECT_FALSE(CryptCreateHash(12345, CALG_SHA1, 0, 0, &h));

  h = new_hash();
  // Shorter than the 20-byte digest, to reach the error that still reports the needed size.
  BYTE small[8];
  DWORD n = sizeof(small);
  EXPECT_FALSE(CryptGetHashParam(h, HP_HASHVAL, small, &n, 0));
  EXPECT_EQ(GetLastError(), 234u);  // ERROR_MORE_DATA
  EXPECT_EQ(n, 20u);
  n = 0;
  EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, nullptr, &n, 0));
  EXPECT_EQ(n, 20u);
  EXPECT_TRUE(CryptDestroyHash(h));
  // Stale handles stay invalid.
  EXPECT_FALSE(CryptDestroyHash(h));
  // Null data of length 0 passes on a live hash, so this failure comes from the handle alone.
  EXPECT_FALSE(CryptHashData(h, nullptr, 0, 0));
  EXPECT_EQ(GetLastError(), 0x80090002u);  // NTE_BAD_HASH
}

TEST_F(CryptApiTest, FaultPlanFailsCallsAndTheJournalKeepsTheFailures) {
  machine_->faults().fail_nth("CryptDuplicateHash", 2, ERROR_NOT_ENOUGH_MEMORY);
  HCRYPTHASH h = new_hash();
  HCRYPTHASH a = 0;
  HCRYPTHASH b = 0;
  EXPECT_TRUE(CryptDuplicateHash(h, nullptr, 0, &a));
  EXPECT_FALSE(CryptDuplicateHash(h, nullptr, 0, &b));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // A failed call leaves the output handle as it was.
  EXPECT_EQ(b, 0u);
  // Two duplications ran, but just the failed one is journaled; creations are journaled on success
  // too.
  EXPECT_EQ(machine_->journal().count("CryptDuplicateHash"), 1u);
  EXPECT_EQ(machine_->journal().count("CryptCreateHash"), 1u);
  EXPECT_TRUE(CryptDestroyHash(a));
  EXPECT_TRUE(CryptDestroyHash(h));

  // SetUp has already acquired once, so 1 here means the next call after the fault is planned.
  machine_->faults().fail_nth("CryptAcquireContextA", 1, 0x80090016);
  HCRYPTPROV p = 0;
  EXPECT_FALSE(CryptAcquireContextA(&p, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(p, 0u);
}

}  // namespace
