/*
 * Builds, sizes, encodes and decodes the token tree that Opal payloads are made of, and looks up
 * the UIDs they name. Atoms are the leaves; lists and name pairs own their children and recurse
 * into them, with opal_decode_node choosing the node type from the first byte. A decoder returns
 * the bytes it consumed, and 0 means refused, with the node left empty. Encoders rely on GetSize
 * agreeing with what Encode writes, since containers check the room once, up front.
 */
#include "kavriserver/platform/opal/opal_data.h"

#include <cstring>

namespace kavri {

namespace {

// A medium atom's header_ is this base plus its length, so 32 bytes give 0xD020, written as D0 20.
// The length has to stay above 0: tests for a medium atom use header_ > kMediumBase.
constexpr uint16_t kMediumBase = 0xD000;
constexpr uint8_t kTinyMax = 63;  // largest value a tiny atom holds

}  // namespace

// ---------------------------------------------------------------------------------------
// COpalDataAtom
// ---------------------------------------------------------------------------------------

COpalDataAtom::COpalDataAtom(const uint8_t* bytes, uint32_t length) {
  // Unusable input leaves an empty atom, which encodes to nothing; the constructor has no other
  // way to report it.
  if (bytes == nullptr || length == 0 || length > kMaxValue) return;
  // Up to 15 bytes take the one-byte short header (8 bytes: 0xA8); from 16 on the two-byte medium
  // header is used.
  header_ = length < 16 ? static_cast<uint16_t>(0xA0 + length)
                        : static_cast<uint16_t>(kMediumBase + length);
  std::memcpy(value_.data(), bytes, length);
}

COpalDataAtom::COpalDataAtom(int value) : header_(0x81) {
  // Keeps the low byte only, so 256 becomes 0.
  value_[0] = static_cast<uint8_t>(value);
}

// Integers are stored least significant byte first and reversed on the wire: Integer(0x101, 4)
// holds 01 01 00 00 and encodes as 84 00 00 01 01. Bits beyond `width` are dropped, and a width
// other than 1, 2, 4 or 8 gives an empty atom.
COpalDataAtom COpalDataAtom::Integer(uint64_t value, uint32_t width) {
  COpalDataAtom atom;
  if (width != 1 && width != 2 && width != 4 && width != 8) return atom;
  atom.header_ = static_cast<uint16_t>(0x80 + width);
  for (uint32_t i = 0; i < width; ++i) atom.value_[i] = static_cast<uint8_t>(value >> (8 * i));
  return atom;
}

void COpalDataAtom::SetUid(const uint8_t* uid) {
  // Clearing before the null check means a failed UID lookup leaves the atom empty instead of
  // keeping an earlier UID. A non-null `uid` must point at 8 bytes.
  Clear();
  if (uid == nullptr) return;
  header_ = 0xA8;
  std::memcpy(value_.data(), uid, 8);
}

uint32_t COpalDataAtom::ValueLength() const {
  if (header_ == 0) return 0;
  // Medium headers are tested first because they are the largest values. What reaches the last
  // return is 0x81 to 0x8F, as no code here stores another header.
  if (header_ > kMediumBase) return header_ - kMediumBase;
  if (header_ >= 0xA1 && header_ <= 0xAF) return header_ - 0xA0u;
  return header_ - 0x80u;  // integers
}

uint32_t COpalDataAtom::GetSize() const {
  if (header_ == 0) return 0;
  // Must mirror Encode: 63 takes one byte, 64 takes two (81 40). A tiny atom of 0x40 to 0x7F that
  // was decoded from one byte therefore grows to two when encoded again.
  if (header_ == 0x81) return value_[0] <= kTinyMax ? 1 : 2;
  if (header_ > kMediumBase) return ValueLength() + 2;
  return ValueLength() + 1;
}

uint32_t COpalDataAtom::Encode(uint8_t* buffer, uint32_t room) const {
  const uint32_t size = GetSize();
  // 0 stands for both an empty atom and a lack of room. Containers check the total size first, so
  // a 0 from a child there means that it is empty.
  if (size == 0 || room < size) return 0;
  uint8_t* p = buffer;
  if (header_ == 0x81) {
    // A value that does not fit a tiny atom takes the 1-byte short form, so that it can
    // never be read as a control token or another atom's header.
    if (value_[0] > kTinyMax) *p++ = 0x81;
    *p++ = value_[0];
  } else if (IsInteger()) {
    const uint32_t width = ValueLength();
    *p++ = static_cast<uint8_t>(header_);
    // Most significant byte first. The decrement sits in the condition because an unsigned index
    // could not count below 0.
    for (uint32_t i = width; i-- > 0;) *p++ = value_[i];
  } else {
    const uint32_t length = ValueLength();
    if (header_ > kMediumBase) {
      *p++ = static_cast<uint8_t>(header_ >> 8);
      *p++ = static_cast<uint8_t>(header_);
    } else {
      *p++ = static_cast<uint8_t>(header_);
    }
    std::memcpy(p, value_.data(), length);
    p += length;
  }
  return static_cast<uint32_t>(p - buffer);
}

void COpalDataAtom::Clear() {
  header_ = 0;
  value_.fill(0);
}

std::unique_ptr<COpalData> COpalDataAtom::Clone() const {
  return std::make_unique<COpalDataAtom>(*this);
}

uint32_t COpalDataAtom::DecodeNested(const uint8_t* buffer, uint32_t available, int depth) {
  // Cleared before anything is checked, so a refused decode cannot leave the previous value
  // behind. `depth` is not needed here, as an atom has no children.
  Clear();
  if (buffer == nullptr || available == 0) return 0;
  const uint8_t b = buffer[0];
  // The whole byte is kept, including bit 6, which marks a signed tiny atom. 0x40 therefore reads
  // as 64, outside the 0 to 63 accepted for a method status.
  if (b < 0x80) {
    header_ = 0x81;
    value_[0] = b;
    return 1;
  }
  // Returning 1 lets the enclosing list carry on past the token; the atom then takes no space if
  // the list is encoded again.
  if (b == 0x80 || b == 0xA0) return 1;  // empty atom: header stays 0
  if (b <= 0x8F) {
    const uint32_t width = b - 0x80u;
    // Subtracting from `available`, known to be at least 1, cannot wrap. The limit covers the
    // width the header byte claims before a value byte is read.
    if (available - 1 < width) return 0;
    header_ = b;
    // Reverses the wire order: 84 00 00 10 07 is stored as 07 10 00 00. Widths of 9 to 15 are kept
    // too, though GetUint refuses them.
    for (uint32_t i = 0; i < width; ++i) value_[i] = buffer[width - i];
    return 1 + width;
  }
  if (b >= 0xA1 && b <= 0xAF) {
    const uint32_t length = b - 0xA0u;
    if (available - 1 < length) return 0;
    header_ = b;
    std::memcpy(value_.data(), buffer + 1, length);
    return 1 + length;
  }
  if (b == 0xD0) {
    if (available < 2) return 0;
    const uint32_t length = buffer[1];
    // Length 0 would store exactly kMediumBase, which ValueLength does not count as medium: it
    // would fall through to the integer case and report 0xCF80 bytes. Lengths below 16 are
    // accepted and keep their medium header when encoded again.
    if (length == 0 || length > kMaxValue || available - 2 < length) return 0;
    header_ = static_cast<uint16_t>(kMediumBase + length);
    std::memcpy(value_.data(), buffer + 2, length);
    return 2 + length;
  }
  // Control tokens, long atoms and medium atoms with another first byte end here. A stray EndName
  // inside a list is refused this way.
  return 0;
}

bool COpalDataAtom::GetUint(uint64_t* value) const {
  // More than 8 bytes would push the top ones out of the 64-bit result. `*value` is left alone on
  // failure.
  if (!IsInteger() || ValueLength() > 8) return false;
  uint64_t v = 0;
  for (uint32_t i = ValueLength(); i-- > 0;) v = (v << 8) | value_[i];
  *value = v;
  return true;
}

bool COpalDataAtom::Equals(const uint8_t* bytes, uint32_t length) const {
  // The length is compared before memcmp, so `bytes` need hold no more than `length` bytes. An
  // integer atom does not match even when its stored bytes are the same.
  return IsBytes() && ValueLength() == length && std::memcmp(value_.data(), bytes, length) == 0;
}

// ---------------------------------------------------------------------------------------
// COpalList
// ---------------------------------------------------------------------------------------

COpalList::COpalList(const COpalList& other) {
  children_.reserve(other.children_.size());
  for (const auto& child : other.children_) {
    // Children are cloned, not shared, so the copy can be changed or destroyed independently of
    // `other`.
    if (auto copy = child->Clone()) children_.push_back(std::move(copy));
  }
}

void COpalList::Append(std::unique_ptr<COpalData> node) {
  // Null is dropped because GetSize, Encode and the copy constructor dereference children without
  // a check.
  if (node) children_.push_back(std::move(node));
}

uint32_t COpalList::GetSize() const {
  uint32_t size = 2;
  for (const auto& child : children_) size += child->GetSize();
  return size;
}

uint32_t COpalList::Encode(uint8_t* buffer, uint32_t room) const {
  // Checking the full size first means a list is written whole or not at all, and `room - at`
  // below cannot wrap.
  if (room < GetSize()) return 0;
  uint32_t at = 0;
  buffer[at++] = kOpalStartList;
  for (const auto& child : children_) at += child->Encode(buffer + at, room - at);
  buffer[at++] = kOpalEndList;
  return at;
}

void COpalList::Clear() { children_.clear(); }

// Makes a plain COpalList even when called on a derived class that does not override it, so a
// COpalMethodStatus cloned here loses its status.
std::unique_ptr<COpalData> COpalList::Clone() const { return std::make_unique<COpalList>(*this); }

uint32_t COpalList::DecodeNested(const uint8_t* buffer, uint32_t available, int depth) {
  // Qualified to bypass the virtual call. COpalMethodStatus overrides Clear to refill the list
  // with three zero atoms, and the decoded elements would then be appended behind those.
  COpalList::Clear();
  if (buffer == nullptr || available == 0 || buffer[0] != kOpalStartList) return 0;
  // The input decides how deep lists and pairs nest, so without this limit a long run of StartList
  // bytes could exhaust the stack.
  if (depth >= kOpalMaxNesting) return 0;
  uint32_t at = 1;
  while (at < available && buffer[at] != kOpalEndList) {
    uint32_t used = 0;
    // A returned child has consumed at least one byte, so `at` advances on each pass and the loop
    // ends. One bad element discards the whole list.
    std::unique_ptr<COpalData> child = opal_decode_node(buffer + at, available - at, depth + 1, &used);
    if (!child) {
      COpalList::Clear();
      return 0;
    }
    children_.push_back(std::move(child));
    at += used;
  }
  if (at >= available) {  // the bytes ended before EndList
    COpalList::Clear();
    return 0;
  }
  // Adds the EndList token to the count: F0 01 A1 02 F1 returns 5.
  return at + 1;
}

// ---------------------------------------------------------------------------------------
// COpalNamePair
// ---------------------------------------------------------------------------------------

COpalNamePair::COpalNamePair(const COpalDataAtom& name, const COpalData& value)
    : name_(name), value_(value.Clone()) {}

// Deep copy; a pair without a value, as Clear leaves it, stays without one.
COpalNamePair::COpalNamePair(const COpalNamePair& other)
    : name_(other.name_), value_(other.value_ ? other.value_->Clone() : nullptr) {}

uint32_t COpalNamePair::GetSize() const {
  // Two bytes for StartName and EndName. A one-byte name with a UID value takes 2 + 1 + 9 = 12.
  return 2 + name_.GetSize() + (value_ ? value_->GetSize() : 0);
}

uint32_t COpalNamePair::Encode(uint8_t* buffer, uint32_t room) const {
  if (room < GetSize()) return 0;
  uint32_t at = 0;
  buffer[at++] = kOpalStartName;
  at += name_.Encode(buffer + at, room - at);
  if (value_) at += value_->Encode(buffer + at, room - at);
  buffer[at++] = kOpalEndName;
  return at;
}

void COpalNamePair::Clear() {
  name_.Clear();
  value_.reset();
}

std::unique_ptr<COpalData> COpalNamePair::Clone() const {
  return std::make_unique<COpalNamePair>(*this);
}

uint32_t COpalNamePair::DecodeNested(const uint8_t* buffer, uint32_t available, int depth) {
  COpalNamePair::Clear();
  if (buffer == nullptr || available == 0 || buffer[0] != kOpalStartName) return 0;
  if (depth >= kOpalMaxNesting) return 0;
  uint32_t at = 1;
  // Decoded straight into name_, so a list or another pair in the name position is refused. The
  // value may be any kind of node.
  const uint32_t name_used = name_.DecodeNested(buffer + at, available - at, depth + 1);
  if (name_used == 0) {
    COpalNamePair::Clear();
    return 0;
  }
  at += name_used;
  uint32_t value_used = 0;
  value_ = opal_decode_node(buffer + at, available - at, depth + 1, &value_used);
  if (!value_) {
    COpalNamePair::Clear();
    return 0;
  }
  at += value_used;
  // A pair holds exactly one value: a second one, or the end of the bytes, stands where EndName is
  // required and discards the pair.
  if (at >= available || buffer[at] != kOpalEndName) {
    COpalNamePair::Clear();
    return 0;
  }
  return at + 1;
}

// Containers pass `depth` already increased by one, and the node checks it against the limit
// itself. `*consumed` is 0 whenever null is returned. A successful decode takes at least one byte,
// which is why `used == 0` can stand for failure.
std::unique_ptr<COpalData> opal_decode_node(const uint8_t* buffer, uint32_t available, int depth,
                                            uint32_t* consumed) {
  *consumed = 0;
  if (buffer == nullptr || available == 0) return nullptr;
  std::unique_ptr<COpalData> node;
  if (buffer[0] == kOpalStartList) {
    node = std::make_unique<COpalList>();
  } else if (buffer[0] == kOpalStartName) {
    node = std::make_unique<COpalNamePair>();
  } else {
    node = std::make_unique<COpalDataAtom>();
  }
  const uint32_t used = node->DecodeNested(buffer, available, depth);
  if (used == 0) return nullptr;
  *consumed = used;
  return node;
}

// ---------------------------------------------------------------------------------------
// UID tables
// ---------------------------------------------------------------------------------------

const std::array<OpalUid, 35> OpalObjectUidTable = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF},  // SMUID
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},  // ThisSP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x01},  // AdminSP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02},  // LockingSP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x01, 0x00, 0x01},  // LockingSP (Enterprise)
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01},  // Anybody
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x06},  // SID
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01},  // Admin1
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x01},  // User1
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x02},  // User2
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0xFF, 0x01},  // PSID
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x80, 0x01},  // BandMaster0
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x84, 0x01},  // EraseMaster
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01},  // Locking_GlobalRange
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x01},  // Locking_Range1
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x02},  // Locking_Range2
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x03},  // Locking_Range3
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x04},  // Locking_Range4
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE0, 0x01},  // ACE_Locking_Range1_Set_RdLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE8, 0x01},  // ACE_Locking_Range1_Set_WrLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE0, 0x00},  // ACE_Locking_GlobalRange_Set_RdLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE8, 0x00},  // ACE_Locking_GlobalRange_Set_WrLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xF8, 0x01},  // ACE_MBRControl_Set_DoneToDOR
    {0x00, 0x00, 0x08, 0x03, 0x00, 0x00, 0x00, 0x01},  // MBRControl
    {0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00},  // MBR
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00},  // Authority
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00},  // C_PIN
    {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x01},  // LockingInfo row
    {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00},  // LockingInfo table
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x84, 0x02},  // C_PIN_MSID
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01},  // C_PIN_SID
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x01},  // C_PIN_Admin1
    {0x00, 0x00, 0x0C, 0x05, 0xFF, 0xFF, 0xFF, 0xFF},  // half-UID Authority_object_ref
    {0x00, 0x00, 0x04, 0x0E, 0xFF, 0xFF, 0xFF, 0xFF},  // half-UID boolean_ACE
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // all ones
}};

// The row position is the key that opal_method_uid takes, so inserting or reordering rows changes
// which UID the existing keys select.
const std::array<OpalUid, 16> OpalMethodUidTable = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x01},  // Properties
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x02},  // StartSession
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x02},  // Revert
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x03},  // Activate
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x06},  // Get (Enterprise)
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07},  // Set (Enterprise)
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x08},  // Next
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0C},  // Authenticate (Enterprise)
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0D},  // GetACL
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x10},  // GenKey
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x11},  // RevertSP
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x16},  // Get
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x17},  // Set
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x1C},  // Authenticate
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x06, 0x01},  // Random
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x08, 0x03},  // Erase
}};

// Returns null for a key outside 0 to 34, so callers must check before reading 8 bytes. The
// pointer refers to the static table: it stays valid and must not be freed.
const uint8_t* opal_object_uid(int key) {
  if (key < 0 || static_cast<size_t>(key) >= OpalObjectUidTable.size()) return nullptr;
  return OpalObjectUidTable[static_cast<size_t>(key)].data();
}

// Same contract as opal_object_uid, for keys 0 to 15. The two key ranges overlap, so an object key
// passed here may quietly select an unrelated method.
const uint8_t* opal_method_uid(int key) {
  if (key < 0 || static_cast<size_t>(key) >= OpalMethodUidTable.size()) return nullptr;
  return OpalMethodUidTable[static_cast<size_t>(key)].data();
}

}  // namespace kavri
