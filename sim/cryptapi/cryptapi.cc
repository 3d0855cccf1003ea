// SHA-1's own context (SHA_CTX), deprecated beside EVP since OpenSSL 3.0, is a plain value:
// a duplicate is a copy. An EVP context allocates its provider's state on every copy, and
// a PBKDF2 of 75,000 iterations duplicates a hash 300,000 times.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/cryptapi/cryptapi_state.h"
#include "sim/cryptapi/wincrypt.h"
#include "sim/machine/machine.h"

namespace sim {
namespace {

// winerror.h values, kept here so that they cannot clash with the Win32 stand-in's own.
constexpr DWORD kErrorMoreData = 234;
constexpr DWORD kNteBadUid = 0x80090001;
constexpr DWORD kNteBadHash = 0x80090002;
constexpr DWORD kNteBadKey = 0x80090003;
constexpr DWORD kNteBadAlgId = 0x80090008;
constexpr DWORD kNteBadFlags = 0x80090009;
constexpr DWORD kNteBadType = 0x8009000A;
constexpr DWORD kNteBadHashState = 0x8009000C;
constexpr DWORD kNteBadKeyset = 0x80090016;
constexpr DWORD kNteProvTypeNotDef = 0x80090017;
constexpr DWORD kNteKeysetNotDef = 0x80090019;

constexpr DWORD kSha1Size = 20;

// Holds nothing: a context matters just by being registered, and hashes keep no link to it.
struct Context {};

// While finished is false, ctx takes data and value is unset; once true, value is the digest and
// ctx is spent. Both are plain values, so copying the struct gives an independent hash.
struct Hash {
  SHA_CTX ctx{};
  bool finished = false;
  std::array<uint8_t, kSha1Size> value{};
};

// Handle values are distinct, never 0 and never reused, so a stale handle stays invalid.
class Registry {
 public:
  ULONG_PTR add_context() {
    std::lock_guard<std::mutex> lock(mutex_);
    const ULONG_PTR h = next();
    contexts_.emplace(h, std::make_shared<Context>());
    return h;
  }
  // False for an unknown handle or one already released, which callers turn into an error.
  bool remove_context(ULONG_PTR h) {
    std::lock_guard<std::mutex> lock(mutex_);
    return contexts_.erase(h) == 1;
  }
  bool has_context(ULONG_PTR h) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contexts_.find(h) != contexts_.end();
  }
  ULONG_PTR add_hash(std::shared_ptr<Hash> hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    const ULONG_PTR h = next();
    hashes_.emplace(h, std::move(hash));
    return h;
  }
  // The lock covers the lookup, not the digest work. The returned pointer shares ownership, so a
  // hash destroyed meanwhile stays alive until the call using it ends.
  std::shared_ptr<Hash> hash(ULONG_PTR h) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hashes_.find(h);
    return it == hashes_.end() ? nullptr : it->second;
  }
  // The object is moved out before the erase, so it is freed by the caller after the lock is gone.
  std::shared_ptr<Hash> remove_hash(ULONG_PTR h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = hashes_.find(h);
    if (it == hashes_.end()) return nullptr;
    std::shared_ptr<Hash> out = std::move(it->second);
    hashes_.erase(it);
    return out;
  }
  CryptObjects live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CryptObjects{contexts_.size(), hashes_.size()};
  }

 private:
  // Needs mutex_ held. The first handle is 0xC0008, then 0xC0010; contexts and hashes draw on the
  // same counter, so a handle of one kind is not found among the other.
  ULONG_PTR next() {
    next_ += 8;
    return next_;
  }
  mutable std::mutex mutex_;
  ULONG_PTR next_ = 0xC0000;                                  // guarded by mutex_
  std::map<ULONG_PTR, std::shared_ptr<Context>> contexts_;    // guarded by mutex_
  std::map<ULONG_PTR, std::shared_ptr<Hash>> hashes_;         // guarded by mutex_
};

Registry& registry() {
  static Registry* const r = new Registry();  // outlives static destructors that hash
  return *r;
}

std::string hex(ULONG_PTR v) {
  char buf[24];
  // At most 18 characters, "0x" and 16 digits, plus the terminator, which fits the 24 bytes.
  std::snprintf(buf, sizeof(buf), "%#llx", static_cast<unsigned long long>(v));
  return buf;
}

// The frame of one call: the fault plan's say first, then the journal when it is due.
class CryptCall {
 public:
  // Asks the fault plan once per call and keeps the machine, so the journal entry goes to the
  // machine that was current at the start. The error is just noted here; the caller must ask
  // faulted() before doing any work.
  CryptCall(const char* function, bool always_journal)
      : machine_(current()), function_(function), always_(always_journal) {
    const FaultPlan::Decision d = machine_->faults().check(function_);
    if (d.error != 0) error_ = d.error;
  }
  // Runs as the API function returns, so it records the final error and detail whichever return
  // was taken. With always_ false, a success leaves no entry.
  ~CryptCall() {
    if (always_ || error_ != 0) machine_->journal().record(function_, std::move(detail_), error_);
  }
  CryptCall(const CryptCall&) = delete;
  CryptCall& operator=(const CryptCall&) = delete;

  // The fault plan's error, already set as the last error; 0 when the call may go on.
  DWORD faulted() {
    if (error_ != 0) SetLastError(error_);
    return error_;
  }
  // Keeps the error for the journal as well as for GetLastError, and returns FALSE so that a
  // caller can fail in one statement.
  BOOL fail(DWORD error) {
    error_ = error;
    SetLastError(error);
    return FALSE;
  }
  // Leaves the last error as it was.
  BOOL ok() { return TRUE; }
  void detail(std::string d) { detail_ = std::move(d); }

 private:
  std::shared_ptr<Machine> machine_;
  const char* function_;
  bool always_;
  DWORD error_ = 0;
  std::string detail_;
};

// Writes a DWORD parameter by the usual size protocol: null data asks for the size, a short buffer
// fails but still learns it. data_len must not be null; the caller checks that.
BOOL put_dword(CryptCall& call, DWORD value, BYTE* data, DWORD* data_len) {
  if (data == nullptr) {
    *data_len = sizeof(DWORD);
    return call.ok();
  }
  if (*data_len < sizeof(DWORD)) {
    *data_len = sizeof(DWORD);
    return call.fail(kErrorMoreData);
  }
  // Lowest byte first, whatever the alignment of data: 0x8004 is written as 04 80 00 00.
  for (size_t i = 0; i < sizeof(DWORD); ++i) data[i] = static_cast<BYTE>(value >> (8 * i));
  *data_len = sizeof(DWORD);
  return call.ok();
}

}  // namespace

CryptObjects crypt_live_objects() { return registry().live(); }

}  // namespace sim

using sim::CryptCall;
using sim::registry;

BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD prov_type,
                          DWORD flags) {
  CryptCall call("CryptAcquireContextA", true);
  if (call.faulted()) return FALSE;
  if (prov == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  if (prov_type != PROV_RSA_AES && prov_type != PROV_RSA_FULL) return call.fail(sim::kNteProvTypeNotDef);
  if (provider != nullptr) return call.fail(sim::kNteKeysetNotDef);
  // CRYPT_VERIFYCONTEXT is four bits (0xF0000000), so the masked value is compared with all of
  // them: 0x80000000 alone is refused.
  if (container != nullptr || (flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT) {
    return call.fail(sim::kNteBadKeyset);
  }
  // CRYPT_SILENT is accepted and has no effect.
  if ((flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) != 0) return call.fail(sim::kNteBadFlags);
  *prov = registry().add_context();
  call.detail(sim::hex(*prov));
  return call.ok();
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  CryptCall call("CryptReleaseContext", true);
  // Set before the fault check, so a failed release also shows its handle in the journal.
  call.detail(sim::hex(prov));
  if (call.faulted()) return FALSE;
  if (flags != 0) return call.fail(sim::kNteBadFlags);
  // Hashes made under this context stay registered and usable; each needs its own
  // CryptDestroyHash.
  if (!registry().remove_context(prov)) return call.fail(sim::kNteBadUid);
  return call.ok();
}

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg_id, HCRYPTKEY key, DWORD flags,
                     HCRYPTHASH* hash) {
  CryptCall call("CryptCreateHash", true);
  if (call.faulted()) return FALSE;
  if (hash == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  if (!registry().has_context(prov)) return call.fail(sim::kNteBadUid);
  if (alg_id != CALG_SHA1) return call.fail(sim::kNteBadAlgId);
  if (key != 0) return call.fail(sim::kNteBadKey);
  if (flags != 0) return call.fail(sim::kNteBadFlags);
  // Registered just after the digest is initialized, so a failure adds no object and leaves *hash
  // untouched.
  auto h = std::make_shared<sim::Hash>();
  if (SHA1_Init(&h->ctx) != 1) return call.fail(ERROR_NOT_ENOUGH_MEMORY);
  *hash = registry().add_hash(std::move(h));
  call.detail(sim::hex(*hash));
  return call.ok();
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD data_len, DWORD flags) {
  CryptCall call("CryptHashData", false);
  if (call.faulted()) return FALSE;
  std::shared_ptr<sim::Hash> h = registry().hash(hash);
  if (!h) return call.fail(sim::kNteBadHash);
  if (flags != 0) return call.fail(sim::kNteBadFlags);
  // Null data with length 0 is valid and changes nothing.
  if (data == nullptr && data_len != 0) return call.fail(ERROR_INVALID_PARAMETER);
  // Reading the value has already run SHA1_Final on the context, so more data would no longer give
  // a SHA-1 of the whole input.
  if (h->finished) return call.fail(sim::kNteBadHashState);
  if (data_len != 0 && SHA1_Update(&h->ctx, data, data_len) != 1) {
    return call.fail(ERROR_INVALID_PARAMETER);
  }
  return call.ok();
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* data_len, DWORD flags) {
  CryptCall call("CryptGetHashParam", false);
  if (call.faulted()) return FALSE;
  std::shared_ptr<sim::Hash> h = registry().hash(hash);
  if (!h) return call.fail(sim::kNteBadHash);
  if (flags != 0) return call.fail(sim::kNteBadFlags);
  // Checked before the switch because each known parameter writes through data_len.
  if (data_len == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  switch (param) {
    case HP_ALGID:
      return sim::put_dword(call, CALG_SHA1, data, data_len);
    case HP_HASHSIZE:
      return sim::put_dword(call, sim::kSha1Size, data, data_len);
    case HP_HASHVAL:
      // Neither a size query nor a short buffer finishes the hash, so the caller may still add
      // data afterwards.
      if (data == nullptr) {
        *data_len = sim::kSha1Size;
        return call.ok();
      }
      if (*data_len < sim::kSha1Size) {
        *data_len = sim::kSha1Size;
        return call.fail(sim::kErrorMoreData);
      }
      // Finalized on the first read and kept, since SHA1_Final can run just once on a context;
      // later reads return the same 20 bytes.
      if (!h->finished) {
        if (SHA1_Final(h->value.data(), &h->ctx) != 1) return call.fail(sim::kNteBadHashState);
        h->finished = true;
      }
      std::copy(h->value.begin(), h->value.end(), data);
      *data_len = sim::kSha1Size;
      return call.ok();
    default:
      return call.fail(sim::kNteBadType);
  }
}

BOOL CryptDuplicateHash(HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* copy) {
  CryptCall call("CryptDuplicateHash", false);
  if (call.faulted()) return FALSE;
  // Arguments are checked before the handle, so a null copy with a stale hash reports
  // ERROR_INVALID_PARAMETER.
  if (reserved != nullptr || copy == nullptr) return call.fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return call.fail(sim::kNteBadFlags);
  std::shared_ptr<sim::Hash> h = registry().hash(hash);
  if (!h) return call.fail(sim::kNteBadHash);
  // A finished hash keeps only its value; its digest state is spent, and copied as it is.
  *copy = registry().add_hash(std::make_shared<sim::Hash>(*h));
  return call.ok();
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
  CryptCall call("CryptDestroyHash", false);
  if (call.faulted()) return FALSE;
  // The registry's reference is dropped here; a second destroy of the same handle finds nothing
  // and fails.
  if (!registry().remove_hash(hash)) return call.fail(sim::kNteBadHash);
  return call.ok();
}
