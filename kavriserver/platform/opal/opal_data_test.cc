/*
 * Checks the token tree against literal bytes in both directions: nodes built in memory are
 * encoded and compared, and raw bytes are decoded and judged by bytes consumed, header, value and
 * what the node holds afterwards. Three small byte helpers are shared, and the one that encodes
 * also asserts that Encode and GetSize agree. The larger tests are tables of rows run in a loop
 * under SCOPED_TRACE, so a failure names its row. No test leaves state behind for another, so
 * their order does not matter.
 */
#include "kavriserver/platform/opal/opal_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kavri {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes into a buffer 8 bytes larger than GetSize() asks for, so an encoder that writes slightly
// more than it announced stays inside the vector and shows up as a count mismatch. An empty atom
// gives an empty result.
Bytes encode(const COpalData& node) {
  Bytes out(node.GetSize() + 8, 0xEE);
  const uint32_t n = node.Encode(out.data(), static_cast<uint32_t>(out.size()));
  EXPECT_EQ(n, node.GetSize());
  out.resize(n);
  return out;
}

// Consecutive byte values, so a dropped, repeated or swapped byte changes the result: sequence(20,
// 0x40) is 0x40 to 0x53. The cast wraps past 0xFF.
Bytes sequence(uint32_t n, uint8_t first) {
  Bytes b(n);
  for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Takes `a` by value and grows that copy, so the caller's left operand is unchanged.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(OpalData, EncodingsOfTheTokenTable) {
  const Bytes s32 = sequence(32, 0x10);
  const Bytes s20 = sequence(20, 0x40);
  const Bytes s15 = sequence(15, 0x60);
  const uint8_t uid13[] = {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01};
  struct Case {
    const char* name;
    // A factory rather than a finished node: the initializer list copies its rows into the vector,
    // and a row holding a unique_ptr could not be copied. It also means each node is built inside
    // the loop, under its own trace.
    std::function<std::unique_ptr<COpalData>()> build;
    Bytes expect;
  };
  // The string rows capture s15, s20 and s32 by reference, so those vectors must stay alive until
  // the loop has run.
  const std::vector<Case> cases = {
      {"integer 1", [] { return std::make_unique<COpalDataAtom>(1); }, {0x01}},
      {"integer 63", [] { return std::make_unique<COpalDataAtom>(63); }, {0x3F}},
      {"integer 64 leaves the tiny form", [] { return std::make_unique<COpalDataAtom>(64); }, {0x81, 0x40}},
      {"only the low byte counts", [] { return std::make_unique<COpalDataAtom>(0x105); }, {0x05}},
      {"4-byte 257", [] { return std::make_unique<COpalDataAtom>(COpalDataAtom::Integer(257, 4)); },
       {0x84, 0x00, 0x00, 0x01, 0x01}},
      {"2-byte", [] { return std::make_unique<COpalDataAtom>(COpalDataAtom::Integer(0x1234, 2)); },
       {0x82, 0x12, 0x34}},
      {"8-byte", [] { return std::make_unique<COpalDataAtom>(COpalDataAtom::Integer(0x0102030405060708, 8)); },
       {0x88, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"width 3 is not built", [] { return std::make_unique<COpalDataAtom>(COpalDataAtom::Integer(5, 3)); }, {}},
      {"UID of key 13", [] { return std::make_unique<COpalDataAtom>(opal_object_uid(kOpalLockingGlobalRange)); },
       cat({0xA8}, Bytes(uid13, uid13 + 8))},
      {"15-byte string", [&] { return std::make_unique<COpalDataAtom>(s15.data(), 15); }, cat({0xAF}, s15)},
      {"20-byte string", [&] { return std::make_unique<COpalDataAtom>(s20.data(), 20); }, cat({0xD0, 0x14}, s20)},
      {"32-byte string", [&] { return std::make_unique<COpalDataAtom>(s32.data(), 32); }, cat({0xD0, 0x20}, s32)},
      {"0-byte string", [&] { return std::make_unique<COpalDataAtom>(s32.data(), 0); }, {}},
      {"33-byte string", [&] {
         // One byte over kMaxValue, so the constructor leaves the atom empty instead of truncating
         // the string.
         const Bytes s33 = sequence(33, 0);
         return std::make_unique<COpalDataAtom>(s33.data(), 33);
       }, {}},
      {"empty atom", [] { return std::make_unique<COpalDataAtom>(); }, {}},
      {"empty list", [] { return std::make_unique<COpalList>(); }, {0xF0, 0xF1}},
      {"named value 7 = 0", [] { return std::make_unique<COpalNamePair>(COpalDataAtom(7), COpalDataAtom(0)); },
       {0xF2, 0x07, 0x00, 0xF3}},
      {"nested", [] {
         auto list = std::make_unique<COpalList>();
         // A local is enough here, because the named value clones what it is given; the clone
         // outlives `inner` when the lambda returns.
         COpalList inner;
         inner.Append(std::make_unique<COpalNamePair>(COpalDataAtom(8), COpalDataAtom(1)));
         list->Append(std::make_unique<COpalNamePair>(COpalDataAtom(1), inner));
         list->Append(std::make_unique<COpalDataAtom>());  // an empty atom adds nothing
         return list;
       }, {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x08, 0x01, 0xF3, 0xF1, 0xF3, 0xF1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = c.build();
    EXPECT_EQ(encode(*node), c.expect);
    // Too little room: nothing is written.
    if (!c.expect.empty()) {
      // One byte short is the tightest refusal: the two-byte {0x81, 0x40} gets a buffer of one.
      // The 0xEE fill reveals a partial write. Rows that expect no bytes are skipped, since size()
      // - 1 would wrap around.
      Bytes small(c.expect.size() - 1, 0xEE);
      EXPECT_EQ(node->Encode(small.data(), static_cast<uint32_t>(small.size())), 0u);
      EXPECT_EQ(small, Bytes(small.size(), 0xEE));
    }
  }
}

TEST(OpalData, AtomDecoding) {
  struct Case {
    Bytes in;
    uint32_t consumed;  // 0: refused
    uint16_t header;
    uint64_t value;  // for integers
  };
  // Rows with bytes left over check that the atom stops at its own end: 0x84 00 00 10 07 FF
  // consumes 5 of 6 bytes and gives 0x1007, which is 4103. A consumed count of 1 with header 0 is
  // an accepted empty atom, unlike a refusal, which consumes 0.
  const Case cases[] = {
      {{0x05}, 1, 0x81, 5},
      {{0x3F}, 1, 0x81, 63},
      {{0x7F}, 1, 0x81, 0x7F},        // signed tiny atoms read unsigned
      {{0x80}, 1, 0, 0},              // an empty atom, not the integer 128
      {{0xA0}, 1, 0, 0},              // an empty byte string
      {{0x82, 0x12, 0x34}, 3, 0x82, 0x1234},
      {{0x84, 0x00, 0x00, 0x10, 0x07, 0xFF}, 5, 0x84, 4103},
      {{0x88, 0, 0, 0, 1, 0, 0, 0, 2}, 9, 0x88, 0x100000002},
      {{0x83, 0x01, 0x02, 0x03}, 4, 0x83, 0x010203},
      {{0x84, 0x00, 0x00, 0x10}, 0, 0, 0},        // runs past the bytes
      {{0xA3, 'a', 'b'}, 0, 0, 0},
      {{0xD0, 0x21}, 0, 0, 0},                    // medium atom above 32 bytes
      {{0xD0, 0x00}, 0, 0, 0},
      {{0xD0}, 0, 0, 0},
      {{0x90, 0x01}, 0, 0, 0},                    // signed short atom
      {{0xB1, 0x01}, 0, 0, 0},                    // continued short atom
      {{0xD1, 0x00, 0x01}, 0, 0, 0},              // medium atom with a long length
      {{0xC1, 0x01}, 0, 0, 0},                    // medium integer
      {{0xE2, 0x00, 0x00, 0x01, 0x01}, 0, 0, 0},  // long atom
      {{0xF0}, 0, 0, 0},                          // control tokens are not atoms
      {{0xF3}, 0, 0, 0},
      {{0xFF}, 0, 0, 0},
      {{}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    // Starts as the integer 9, so a row expecting header 0 also proves that Decode clears what the
    // atom held before.
    COpalDataAtom atom(9);
    // The last row passes no bytes, and data() of an empty vector may be null, so the decoder has
    // to test the length before it reads.
    EXPECT_EQ(atom.Decode(c.in.data(), static_cast<uint32_t>(c.in.size())), c.consumed);
    EXPECT_EQ(atom.Header(), c.header);
    uint64_t v = 0;
    if (atom.IsInteger()) {
      // ASSERT rather than EXPECT: without a value, the comparison below would say nothing.
      ASSERT_TRUE(atom.GetUint(&v));
      EXPECT_EQ(v, c.value);
    }
  }
  // A 20-byte medium string round-trips; a 9-byte integer decodes but has no 64-bit value.
  const Bytes s20 = cat({0xD0, 0x14}, sequence(20, 1));
  COpalDataAtom s;
  // Two header bytes plus 20 of value.
  EXPECT_EQ(s.Decode(s20.data(), static_cast<uint32_t>(s20.size())), 22u);
  EXPECT_EQ(encode(s), s20);
  // Nine value bytes whose number is only 0x1007. It would fit in 64 bits, but GetUint goes by the
  // atom's width, not by its magnitude.
  const Bytes wide = {0x89, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x07};
  COpalDataAtom w;
  EXPECT_EQ(w.Decode(wide.data(), static_cast<uint32_t>(wide.size())), 10u);
  uint64_t v = 0;
  EXPECT_FALSE(w.GetUint(&v));
}

TEST(OpalData, ListAndNameDecoding) {
  struct Case {
    const char* name;
    Bytes in;
    uint32_t consumed;
  };
  Bytes deep;
  // Balanced lists, 17 deep here and 16 deep below, so the depth is the only reason to refuse the
  // first. Counting the root as depth 0, the innermost list sits at 16 and at 15.
  for (int i = 0; i < kOpalMaxNesting + 1; ++i) deep.push_back(0xF0);
  for (int i = 0; i < kOpalMaxNesting + 1; ++i) deep.push_back(0xF1);
  Bytes deepest_ok;
  for (int i = 0; i < kOpalMaxNesting; ++i) deepest_ok.push_back(0xF0);
  for (int i = 0; i < kOpalMaxNesting; ++i) deepest_ok.push_back(0xF1);
  // A list is read up to its own EndList and no further: "followed by more" consumes 3 of 4 bytes
  // and leaves 0xF9 to the caller.
  const Case cases[] = {
      {"empty list", {0xF0, 0xF1}, 2},
      {"followed by more", {0xF0, 0x01, 0xF1, 0xF9}, 3},
      {"named values", {0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0xF0, 0xF1, 0xF3, 0xF1}, 11},
      {"not a list", {0xF2, 0x00, 0x00, 0xF3}, 0},
      {"truncated", {0xF0, 0x84, 0x00, 0x00, 0x01, 0x01}, 0},
      {"truncated inside an atom", {0xF0, 0x84, 0x00, 0x00}, 0},
      {"only StartList", {0xF0}, 0},
      {"stray EndName", {0xF0, 0xF3, 0xF1}, 0},
      {"stray Call", {0xF0, 0xF8, 0xF1}, 0},
      {"stray EndOfData", {0xF0, 0x01, 0xF9, 0xF1}, 0},
      {"unsupported atom", {0xF0, 0xE0, 0x00, 0x00, 0x00, 0xF1}, 0},
      {"name without EndName", {0xF0, 0xF2, 0x01, 0x02, 0xF1}, 0},
      {"name without value", {0xF0, 0xF2, 0x01, 0xF3, 0xF1}, 0},
      {"name that is a list", {0xF0, 0xF2, 0xF0, 0xF1, 0x00, 0xF3, 0xF1}, 0},
      {"nested too deep", deep, 0},
      {"nested as deep as allowed", deepest_ok, static_cast<uint32_t>(deepest_ok.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COpalList list;
    // Gives the list a child beforehand, so the refused rows also show that old content does not
    // survive a failed Decode.
    list.Append(std::make_unique<COpalDataAtom>(1));
    EXPECT_EQ(list.Decode(c.in.data(), static_cast<uint32_t>(c.in.size())), c.consumed);
    if (c.consumed == 0) {
      EXPECT_EQ(list.Count(), 0u);
    } else {
      // Holds because the accepted rows use the forms Encode itself picks. A row with 0x81 0x05
      // would come back as the single byte 0x05, and an empty atom would vanish.
      Bytes prefix(c.in.begin(), c.in.begin() + c.consumed);
      EXPECT_EQ(encode(list), prefix);  // what was read encodes back to the same bytes
    }
  }

  COpalNamePair pair(COpalDataAtom(3), COpalDataAtom(4));
  const Bytes named = {0xF2, 0x07, 0xA2, 'h', 'i', 0xF3};
  EXPECT_EQ(pair.Decode(named.data(), static_cast<uint32_t>(named.size())), 6u);
  EXPECT_EQ(encode(pair), named);
  // Follows a successful decode on purpose: the pair is full when the refusal has to empty it.
  EXPECT_EQ(pair.Decode(named.data(), 5), 0u);  // EndName beyond the bytes given
  EXPECT_EQ(pair.GetSize(), 2u);                // cleared: empty name, no value
}

TEST(OpalData, CloneIsDeepAndClearEmpties) {
  COpalList inner;
  inner.Append(std::make_unique<COpalDataAtom>(opal_method_uid(kOpalSet)));
  auto list = std::make_unique<COpalList>();
  list->Append(std::make_unique<COpalNamePair>(COpalDataAtom(1), inner));
  // Taken before Clear() so there is something to compare with. Were the copy to share children
  // with the original, clearing the list would take them away from it too.
  const Bytes before = encode(*list);
  std::unique_ptr<COpalData> copy = list->Clone();
  list->Clear();
  EXPECT_EQ(encode(*list), (Bytes{0xF0, 0xF1}));
  EXPECT_EQ(encode(*copy), before);

  COpalDataAtom atom(opal_object_uid(kOpalAdmin1));
  atom.Clear();
  EXPECT_TRUE(atom.IsEmpty());
  EXPECT_EQ(atom.GetSize(), 0u);
}

TEST(OpalData, UidTables) {
  const Bytes admin1 = {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01};
  // The range reads 8 bytes from the returned pointer, so a key outside the table would hand null
  // to the constructor; such keys are only compared with nullptr below.
  EXPECT_EQ(Bytes(opal_object_uid(kOpalAdmin1), opal_object_uid(kOpalAdmin1) + 8), admin1);
  const Bytes locking_sp = {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02};
  EXPECT_EQ(Bytes(opal_object_uid(kOpalLockingSp), opal_object_uid(kOpalLockingSp) + 8), locking_sp);
  const Bytes start_session = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
  EXPECT_EQ(Bytes(opal_method_uid(kOpalStartSession), opal_method_uid(kOpalStartSession) + 8), start_session);
  const Bytes set = {0, 0, 0, 0x06, 0, 0, 0, 0x17};
  EXPECT_EQ(Bytes(opal_method_uid(kOpalSet), opal_method_uid(kOpalSet) + 8), set);
  EXPECT_EQ(opal_object_uid(kOpalUidAllOnes)[0], 0xFF);
  // 35 and 16 are the table sizes, hence the first keys past the end; -1 covers the lower bound of
  // the signed key.
  EXPECT_EQ(opal_object_uid(35), nullptr);
  EXPECT_EQ(opal_object_uid(-1), nullptr);
  EXPECT_EQ(opal_method_uid(16), nullptr);
}

}  // namespace
}  // namespace kavri
