#pragma once

// The TCG token stream as a small tree: atoms, lists and named values. Each node encodes
// itself into a byte buffer, decodes itself from one, reports its encoded size and clears
// itself. Commands (opal_command.h) build their arguments with these and read replies
// with them. Also the UIDs of the TCG objects and methods, by small integer keys.
//
// Decoding is strict about what a drive may send: every decoder checks the bytes it is
// given before it reads them, never reads past them, and reports anything it does not
// accept (a reserved or unsupported atom, a stray control token, a list or named value
// that is not closed before the bytes end, nesting deeper than kOpalMaxNesting) by
// consuming nothing: Decode returns 0 and leaves the node empty. Every node that decodes
// consumes at least one byte, so a caller that loops over nodes always moves on.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavri {

// Control tokens.
inline constexpr uint8_t kOpalStartList = 0xF0;
inline constexpr uint8_t kOpalEndList = 0xF1;
inline constexpr uint8_t kOpalStartName = 0xF2;
inline constexpr uint8_t kOpalEndName = 0xF3;
inline constexpr uint8_t kOpalCall = 0xF8;
inline constexpr uint8_t kOpalEndOfData = 0xF9;
inline constexpr uint8_t kOpalEndOfSession = 0xFA;

// Lists and named values nested deeper than this are refused: no reply the client reads
// comes near it, and it bounds the decoder's recursion on whatever a drive sends.
inline constexpr int kOpalMaxNesting = 16;

// Abstract node. Owned by its parent (a list owns its children, a named value its value);
// the root by whoever built it.
class COpalData {
 public:
  virtual ~COpalData() = default;

  // Writes the node's tokens into `buffer`; the number of bytes written. Writes nothing
  // and returns 0 when `room` is below GetSize(), and for an empty atom.
  virtual uint32_t Encode(uint8_t* buffer, uint32_t room) const = 0;
  // Clears the node and reads one node of its kind from at most `available` bytes; the
  // number of bytes consumed, 0 when they do not hold one (see the top of this file).
  uint32_t Decode(const uint8_t* buffer, uint32_t available) {
    return DecodeNested(buffer, available, 0);
  }
  virtual uint32_t GetSize() const = 0;
  virtual void Clear() = 0;
  // A deep copy by kind: atom, list (every child cloned) or named value; null for other
  // kinds of node.
  virtual std::unique_ptr<COpalData> Clone() const { return nullptr; }

  // Decode at a nesting depth (0 for a root): what lists and named values call on their
  // children.
  virtual uint32_t DecodeNested(const uint8_t* buffer, uint32_t available, int depth) = 0;
};

// One atom: empty, an unsigned integer or a byte string of at most 32 bytes.
//
// header: 0 empty; 0x81 to 0x8F an unsigned integer of (header - 0x80) bytes, held in
// host (little-endian) order in the first bytes of the value; 0xA1 to 0xAF a byte string
// of (header - 0xA0) bytes and 0xD000 + n a byte string of n bytes (1 to 32), held in
// wire order.
class COpalDataAtom : public COpalData {
 public:
  static constexpr uint32_t kMaxValue = 32;

  COpalDataAtom() = default;
  // An 8-byte UID (header 0xA8).
  explicit COpalDataAtom(const uint8_t* uid) { SetUid(uid); }
  // A byte string of 1 to 32 bytes: a short atom below 16 bytes, a medium atom from 16
  // on. Any other length leaves the atom empty.
  COpalDataAtom(const uint8_t* bytes, uint32_t length);
  // A 1-byte unsigned integer (header 0x81) of the low byte of `value`.
  explicit COpalDataAtom(int value);
  COpalDataAtom(const COpalDataAtom& other) = default;
  COpalDataAtom& operator=(const COpalDataAtom& other) = default;

  // An unsigned integer of 1, 2, 4 or 8 bytes (header 0x81, 0x82, 0x84, 0x88); empty for
  // another width.
  static COpalDataAtom Integer(uint64_t value, uint32_t width);

  // Clears the atom and makes it the 8-byte UID at `uid`.
  void SetUid(const uint8_t* uid);

  uint32_t Encode(uint8_t* buffer, uint32_t room) const override;
  uint32_t GetSize() const override;
  void Clear() override;
  std::unique_ptr<COpalData> Clone() const override;
  // Atom decoding by the first byte b:
  //   0x00-0x7F  tiny atom: a 1-byte integer of value b (signed tiny atoms read unsigned)
  //   0x80, 0xA0 empty atoms (an integer or byte string of no bytes)
  //   0x81-0x8F  an integer of b - 0x80 bytes
  //   0xA1-0xAF  a byte string of b - 0xA0 bytes
  //   0xD0 n     a byte string of n bytes, 1 <= n <= 32
  // Anything else is refused: signed, longer or continued atoms, reserved bytes and
  // control tokens.
  uint32_t DecodeNested(const uint8_t* buffer, uint32_t available, int depth) override;

  uint16_t Header() const { return header_; }
  bool IsEmpty() const { return header_ == 0; }
  bool IsInteger() const { return header_ >= 0x81 && header_ <= 0x8F; }
  bool IsBytes() const { return !IsEmpty() && !IsInteger(); }
  // Bytes of value: the integer's width or the string's length.
  uint32_t ValueLength() const;
  const uint8_t* Value() const { return value_.data(); }
  // The integer's value; false for a non-integer and for one wider than 8 bytes.
  bool GetUint(uint64_t* value) const;
  // A byte string equal to `length` bytes at `bytes`.
  bool Equals(const uint8_t* bytes, uint32_t length) const;

 private:
  uint16_t header_ = 0;
  std::array<uint8_t, kMaxValue> value_{};
};

// An ordered sequence of owned children, StartList ... EndList.
class COpalList : public COpalData {
 public:
  COpalList() = default;
  COpalList(const COpalList& other);
  COpalList& operator=(const COpalList&) = delete;

  // Adds `node` at the end; the list owns it.
  void Append(std::unique_ptr<COpalData> node);

  size_t Count() const { return children_.size(); }
  const COpalData* At(size_t index) const {
    return index < children_.size() ? children_[index].get() : nullptr;
  }

  uint32_t Encode(uint8_t* buffer, uint32_t room) const override;
  uint32_t GetSize() const override;
  // Deletes the children.
  void Clear() override;
  std::unique_ptr<COpalData> Clone() const override;
  uint32_t DecodeNested(const uint8_t* buffer, uint32_t available, int depth) override;

 private:
  std::vector<std::unique_ptr<COpalData>> children_;
};

// A named value, StartName name value EndName. The client's names are 1-byte integers.
class COpalNamePair : public COpalData {
 public:
  COpalNamePair() = default;
  // Copies `name` and clones `value`; the caller keeps what it passed.
  COpalNamePair(const COpalDataAtom& name, const COpalData& value);
  COpalNamePair(const COpalNamePair& other);
  COpalNamePair& operator=(const COpalNamePair&) = delete;

  const COpalDataAtom& Name() const { return name_; }
  const COpalData* Value() const { return value_.get(); }

  uint32_t Encode(uint8_t* buffer, uint32_t room) const override;
  uint32_t GetSize() const override;
  // Deletes the value and empties the name.
  void Clear() override;
  std::unique_ptr<COpalData> Clone() const override;
  uint32_t DecodeNested(const uint8_t* buffer, uint32_t available, int depth) override;

 private:
  COpalDataAtom name_;
  std::unique_ptr<COpalData> value_;
};

// Decodes the node that starts at `buffer` by its first byte: a list, a named value or an
// atom. Null (and *consumed 0) when the bytes do not hold one.
std::unique_ptr<COpalData> opal_decode_node(const uint8_t* buffer, uint32_t available, int depth,
                                            uint32_t* consumed);

// ---------------------------------------------------------------------------------------
// UIDs of the TCG Core Specification and its Opal and Enterprise SSCs, by key.
// ---------------------------------------------------------------------------------------

using OpalUid = std::array<uint8_t, 8>;

enum OpalObjectKey : int {
  kOpalSmuid = 0,
  kOpalThisSp = 1,
  kOpalAdminSp = 2,
  kOpalLockingSp = 3,
  kOpalLockingSpEnterprise = 4,
  kOpalAnybody = 5,
  kOpalSid = 6,
  kOpalAdmin1 = 7,
  kOpalUser1 = 8,
  kOpalUser2 = 9,
  kOpalPsid = 10,
  kOpalBandMaster0 = 11,
  kOpalEraseMaster = 12,
  kOpalLockingGlobalRange = 13,
  kOpalLockingRange1 = 14,
  kOpalLockingRange2 = 15,
  kOpalLockingRange3 = 16,
  kOpalLockingRange4 = 17,
  kOpalAceLockingRange1SetRdLocked = 18,
  kOpalAceLockingRange1SetWrLocked = 19,
  kOpalAceGlobalRangeSetRdLocked = 20,
  kOpalAceGlobalRangeSetWrLocked = 21,
  kOpalAceMbrControlSetDoneToDor = 22,
  kOpalMbrControl = 23,
  kOpalMbrTable = 24,
  kOpalAuthorityTable = 25,
  kOpalCPinTable = 26,
  kOpalLockingInfo = 27,
  kOpalLockingInfoTable = 28,
  kOpalCPinMsid = 29,
  kOpalCPinSid = 30,
  kOpalCPinAdmin1 = 31,
  kOpalHalfUidAuthorityObjectRef = 32,
  kOpalHalfUidBooleanAce = 33,
  kOpalUidAllOnes = 34,
};

enum OpalMethodKey : int {
  kOpalProperties = 0,
  kOpalStartSession = 1,
  kOpalRevert = 2,
  kOpalActivate = 3,
  kOpalEGet = 4,
  kOpalESet = 5,
  kOpalNext = 6,
  kOpalEAuthenticate = 7,
  kOpalGetAcl = 8,
  kOpalGenKey = 9,
  kOpalRevertSp = 10,
  kOpalGet = 11,
  kOpalSet = 12,
  kOpalAuthenticate = 13,
  kOpalRandom = 14,
  kOpalErase = 15,
};

// Filled at compile time and never changed; UIDs in wire (big-endian) order.
extern const std::array<OpalUid, 35> OpalObjectUidTable;
extern const std::array<OpalUid, 16> OpalMethodUidTable;

// The 8 UID bytes of a key; null for a key outside its table.
const uint8_t* opal_object_uid(int key);
const uint8_t* opal_method_uid(int key);

}  // namespace kavri
