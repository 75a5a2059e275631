/*
 * Pins the encoder's output byte by byte: values go through StreamEncoder into a FakeDestination,
 * and the messages collected there are compared, as spaced hex text, with literal expectations.
 * Type numbers come from a TypeRegistry in the order types are first written, so tests that
 * compare numbered types build a fresh registry and write in a fixed order; changing that order
 * changes the expected bytes. What has been described is remembered per encoder, so the first
 * message of a type is preceded by descriptors and later ones are not. Further tests cover failing
 * destinations, values that cannot be encoded, size limits, concurrent writers and paired writes.
 */
#include "chat/stream/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/stream/testing/fake_destination.h"
#include "chat/stream/testing/records.h"
#include "chat/stream/timestamp.h"
#include "chat/stream/type_registry.h"
#include "chat/stream/wire.h"

namespace stream {
namespace {

using testing::EmptyReply;
using testing::FakeDestination;
using testing::HexOf;
using testing::Message;
using testing::MessageList;
using testing::Response;

// The timestamp whose binary form is 01 00 00 00 0E 77 91 F7 00 1D CD 65 00 00 3C.
const Timestamp kHalfPastEpoch{kUnixToInternal, 500'000'000, Zone::Fixed(3600)};
// Fifteen bytes, hence the 0F in front of it in expected messages: 01, then eight bytes of
// seconds, four of nanoseconds (500,000,000 is 1D CD 65 00) and two of zone offset in minutes
// (3600 seconds is 60, or 00 3C), each number with its high byte first.
constexpr char kHalfPastEpochHex[] = "01 00 00 00 0E 77 91 F7 00 1D CD 65 00 00 3C";

// A complete message from its payload: the one-byte length in front.
std::string Framed(const std::string& payload_hex) {
  // Holds only for payloads below 128 bytes: a longer one needs a marker byte and then its length,
  // as the uint8 255 is written FF FF.
  return Hex(std::string(1, static_cast<char>(Unhex(payload_hex).size()))) + " " + payload_hex;
}

// A fresh registry and one stream on it.
class EncoderTest : public ::testing::Test {
 protected:
  template <class T>
  std::vector<std::string> Write(const T& value) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(enc_.WriteValue(value).ok());
    // Take also empties the destination, so each call returns just the messages of its own value,
    // any descriptors first and the value last.
    return dest_.Take();
  }

  // Declared before enc_, as dest_ is, so that both exist when the encoder receives their
  // addresses and are destroyed after it.
  TypeRegistry registry_;
  FakeDestination dest_;
  StreamEncoder enc_{&dest_, &registry_};
};

// The value messages of the worked examples, in a process whose first reply was to a Join
// call (Response 64, list of Message 67) or, for the error body, an error response (65).
TEST(EncoderValueTest, WorkedExamples) {
  // Two registries stand for two processes. A record takes its number before the types of its
  // fields, a list after its element type: a Response is 64, then a MessageList gives Message 65,
  // the timestamp 66 and the list 67.
  TypeRegistry join_first;
  FakeDestination dest;
  StreamEncoder enc(&dest, &join_first);
  // Returns the last message alone, which is the value, and drops any descriptors before it. The
  // text is copied before Take empties the list it lives in.
  auto write = [&](const auto& value) {
    EXPECT_TRUE(enc.WriteValue(value).ok());
    std::string last = dest.messages.back();
    dest.Take();
    return last;
  };
  // These two writes fix the numbers used by the whole table below; their results are not needed.
  write(Response{"ChatServer.Join", 1, ""});
  write(MessageList{});

  TypeRegistry error_first;
  FakeDestination error_dest;
  StreamEncoder error_enc(&error_dest, &error_first);
  ASSERT_TRUE(error_enc.WriteValue(Response{"X", 1, "no"}).ok());
  ASSERT_TRUE(error_enc.WriteValue(EmptyReply{}).ok());
  // Type numbers are written as signed integers, which are doubled: 65 becomes 130, or FF 82. The
  // 00 after it ends a record in which no field was written.
  EXPECT_EQ(error_dest.messages.back(), "03 FF 82 00");

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const std::string ts = kHalfPastEpochHex;
  // A record's fields are each preceded by the distance from the previous field number, counted
  // from -1. In "Error after Seq", 02 leads to field 1 with value 07, 01 leads to field 2 with the
  // one-byte text 65, and 00 ends the record. Zero fields are skipped, which is why "Seq without
  // ServiceMethod" starts with 02.
  const Case cases[] = {
      {"SendMessage true", write(true), "03 02 00 01"},
      {"SendMessage false", write(false), "03 02 00 00"},
      {"Join header", write(Response{"ChatServer.Join", 1, ""}),
       "16 FF 80 01 0F 43 68 61 74 53 65 72 76 65 72 2E 4A 6F 69 6E 01 01 00"},
      {"Join header, Seq 0", write(Response{"ChatServer.Join", 0, ""}),
       "14 FF 80 01 0F 43 68 61 74 53 65 72 76 65 72 2E 4A 6F 69 6E 00"},
      {"list of one message", write(MessageList{{"ann", "hello", kHalfPastEpoch}}),
       "22 FF 86 00 01 01 03 61 6E 6E 01 05 68 65 6C 6C 6F 01 0F " + ts + " 00"},
      {"empty Content", write(MessageList{{"ann", "", kHalfPastEpoch}}),
       "1B FF 86 00 01 01 03 61 6E 6E 02 0F " + ts + " 00"},
      {"empty UserID", write(MessageList{{"", "hello", kHalfPastEpoch}}),
       "1D FF 86 00 01 02 05 68 65 6C 6C 6F 01 0F " + ts + " 00"},
      {"zero Timestamp", write(MessageList{{"ann", "hello", Timestamp()}}),
       "11 FF 86 00 01 01 03 61 6E 6E 01 05 68 65 6C 6C 6F 00"},
      {"empty message", write(MessageList{{}}), "05 FF 86 00 01 00"},
      {"empty list", write(MessageList{}), "04 FF 86 00 00"},
      {"only Error", write(Response{"", 0, "bad"}), "08 FF 80 03 03 62 61 64 00"},
      {"Seq without ServiceMethod", write(Response{"", 7, ""}), "05 FF 80 02 07 00"},
      {"Error after Seq", write(Response{"", 7, "e"}), "08 FF 80 02 07 01 01 65 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A value that is not a record has a 00 between its type number and its contents, and is written
// even when it is zero, since there is no field it could be left out of. The integer widths share
// one number, and so do both float widths and both complex widths.
TEST_F(EncoderTest, TopLevelValuesOfBasicKinds) {
  struct Case {
    const char* name;
    std::vector<std::string> got;
    std::string want;
  };
  // Unsigned values below 128 take one byte; larger ones take the negated byte count and then the
  // bytes, so 1000 is FE 03 E8. Signed values are doubled, and negative ones complemented first
  // with the low bit set: -129 gives 128 * 2 + 1 = 257, or FE 01 01. Floats are widened to double
  // and their bytes reversed, which drops trailing zeros: 17 is 40 31 followed by six zero bytes,
  // sent as FE 31 40.
  const Case cases[] = {
      {"bool false", Write(false), "03 02 00 00"},
      {"int8 -1", Write(int8_t{-1}), "03 04 00 01"},
      {"int16 0", Write(int16_t{0}), "03 04 00 00"},
      {"int32 64", Write(int32_t{64}), "04 04 00 FF 80"},
      {"int64 -129", Write(int64_t{-129}), "05 04 00 FE 01 01"},
      {"uint8 255", Write(uint8_t{255}), "04 06 00 FF FF"},
      {"uint16 1000", Write(uint16_t{1000}), "05 06 00 FE 03 E8"},
      {"uint32 0", Write(uint32_t{0}), "03 06 00 00"},
      {"uint64 max", Write(std::numeric_limits<uint64_t>::max()),
       "0B 06 00 F8 FF FF FF FF FF FF FF FF"},
      {"double -0.0", Write(-0.0), "04 08 00 FF 80"},
      {"float 17", Write(17.0f), "05 08 00 FE 31 40"},
      {"complex64", Write(std::complex<float>(1, -2.5)), "08 0E 00 FE F0 3F FE 04 C0"},
      {"complex128 zero", Write(std::complex<double>()), "04 0E 00 00 00"},
      {"empty string", Write(std::string()), "03 0C 00 00"},
      {"string", Write(std::string("hi")), "05 0C 00 02 68 69"},
      {"empty bytes", Write(std::vector<uint8_t>{}), "03 0A 00 00"},
      {"bytes", Write(std::vector<uint8_t>{1, 200}), "05 0A 00 02 01 C8"},
      {"open value", Write(OpenValue{}), "03 10 00 00"},
      {"through a reference", Write(std::make_unique<std::string>("a")), "04 0C 00 01 61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with a list of exactly one message also proves that these types need no
    // descriptor.
    EXPECT_EQ(c.got, std::vector<std::string>{c.want});
  }
}

// As a field a zero timestamp is left out, but at the top it must still give a message. Its last
// two bytes are FF FF, where a fixed zone has its offset in minutes. The second write shows that
// the descriptor is not repeated.
TEST_F(EncoderTest, TopLevelTimestampIsDescribedThenWrittenEvenWhenZero) {
  EXPECT_EQ(Write(kHalfPastEpoch),
            (std::vector<std::string>{"0F 7F 05 01 01 04 54 69 6D 65 01 FF 80 00 00 00",
                                      Framed(std::string("FF 80 00 0F ") + kHalfPastEpochHex)}));
  EXPECT_EQ(Write(Timestamp()), std::vector<std::string>{
                                    "13 FF 80 00 0F 01 00 00 00 00 00 00 00 00 00 00 00 00 FF FF"});
}

// A record of every kind, for the rules of zero values and references.
struct Inner {
  int32_t A = 0;
  // The local static is built on the first call, once even if threads race for it, and the
  // returned reference stays valid for later calls.
  static const TypeInfo& StreamType() {
    static const TypeInfo info = RecordType<Inner>("Inner", "Inner", {Field<&Inner::A>("A")});
    return info;
  }
};

// Field numbers follow the order below, from B at 0 to Arr at 16, Map at 17, OptMap at 18, Ptr at
// 19 and Rec at 20. Inserting or moving a field shifts the distances in the expected payloads.
struct Sample {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::complex<float> C64;
  std::complex<double> C128;
  std::string S;
  std::vector<uint8_t> Bytes;
  std::vector<int32_t> Ints;
  // A fixed array is written even when all its elements are zero, unlike the vectors above, which
  // are left out when empty.
  std::array<uint8_t, 2> Arr{};
  std::map<std::string, int32_t> Map;
  // A null reference is left out, while one that points to an empty map is written as a map with
  // no entries, so the two can be told apart on the wire.
  std::unique_ptr<std::map<std::string, int32_t>> OptMap;
  std::unique_ptr<Inner> Ptr;
  Inner Rec;
  // Listed in StreamType like the others, but its lower-case name keeps it off the wire.
  int32_t hidden = 0;

  static const TypeInfo& StreamType() {
    static const TypeInfo info = RecordType<Sample>(
        "Sample", "Sample", {Field<&Sample::B>("B"),           Field<&Sample::I8>("I8"),
                             Field<&Sample::I16>("I16"),       Field<&Sample::I32>("I32"),
                             Field<&Sample::I64>("I64"),       Field<&Sample::U8>("U8"),
                             Field<&Sample::U16>("U16"),       Field<&Sample::U32>("U32"),
                             Field<&Sample::U64>("U64"),       Field<&Sample::F32>("F32"),
                             Field<&Sample::F64>("F64"),       Field<&Sample::C64>("C64"),
                             Field<&Sample::C128>("C128"),     Field<&Sample::S>("S"),
                             Field<&Sample::Bytes>("Bytes"),   Field<&Sample::Ints>("Ints"),
                             Field<&Sample::Arr>("Arr"),       Field<&Sample::Map>("Map"),
                             Field<&Sample::OptMap>("OptMap"), Field<&Sample::Ptr>("Ptr"),
                             Field<&Sample::Rec>("Rec"),       Field<&Sample::hidden>("hidden")});
    return info;
  }
};

// The payload of the all-zero case recurs in the others: FF 80 is the type, 11 (17) leads from -1
// to field 16, 02 00 00 is the array's length and elements, 01 00 the empty map, 03 00 the nested
// record with nothing but its end mark, and the last 00 ends Sample. Setting an earlier field
// shortens the distance that follows it: with field 10 written, 06 leads on to 16.
TEST_F(EncoderTest, RecordFieldsAndZeroValues) {
  // Sample is 64 (FF 80). Always present: Arr (field 16), Map (17) and Rec (20).
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*set)(Sample&);
    std::string payload;
  };
  // A float field is left out when it compares equal to zero. Negative zero does, although at the
  // top level its sign bit is written; NaN equals nothing, so it is kept.
  const Case cases[] = {
      {"all zero", [](Sample&) {}, "FF 80 11 02 00 00 01 00 03 00 00"},
      {"negative zero float left out", [](Sample& s) { s.F64 = -0.0; },
       "FF 80 11 02 00 00 01 00 03 00 00"},
      {"NaN written", [](Sample& s) { s.F64 = std::numeric_limits<double>::quiet_NaN(); },
       "FF 80 0B FE F8 7F 06 02 00 00 01 00 03 00 00"},
      {"private field never written", [](Sample& s) { s.hidden = 5; },
       "FF 80 11 02 00 00 01 00 03 00 00"},
      {"bool, int8, uint64",
       [](Sample& s) {
         // Fields 0, 1 and 8 give the distances 01, 01 and 07. The largest uint64 needs all eight
         // bytes, announced by F8.
         s.B = true;
         s.I8 = -1;
         s.U64 = std::numeric_limits<uint64_t>::max();
       },
       "FF 80 01 01 01 01 07 F8 FF FF FF FF FF FF FF FF 08 02 00 00 01 00 03 00 00"},
      {"float widened", [](Sample& s) { s.F32 = 1.5f; },
       "FF 80 0A FE F8 3F 07 02 00 00 01 00 03 00 00"},
      {"complex with zero imaginary part",
       [](Sample& s) {
         // One non-zero part is enough for both to be written, so the imaginary zero appears as 00
         // after FE F0 3F.
         s.C128 = {1, 0};
       },
       "FF 80 0D FE F0 3F 00 04 02 00 00 01 00 03 00 00"},
      {"text and bytes",
       [](Sample& s) {
         s.S = "hi";
         s.Bytes = {1, 2};
       },
       "FF 80 0E 02 68 69 01 02 01 02 02 02 00 00 01 00 03 00 00"},
      {"list with zero elements written",
       [](Sample& s) {
         // Elements carry no numbers of their own, so a zero among them has to be written to keep
         // the others in place: count 03, then 02 00 01.
         s.Ints = {1, 0, -1};
       },
       "FF 80 10 03 02 00 01 01 02 00 00 01 00 03 00 00"},
      {"fixed array of bytes is not a byte string",
       [](Sample& s) {
         // Array elements are encoded one by one as unsigned integers, so 200 takes FF C8. In a
         // byte string it would be the single raw byte C8.
         s.Arr = {7, 200};
       },
       "FF 80 11 02 07 FF C8 01 00 03 00 00"},
      {"map",
       [](Sample& s) {
         // 01 is the number of entries, followed by the key as length and text (01 61) and the
         // value 1, doubled to 02.
         s.Map = {{"a", 1}};
       },
       "FF 80 11 02 00 00 01 01 01 61 02 03 00 00"},
      {"present empty map through a reference",
       [](Sample& s) { s.OptMap = std::make_unique<std::map<std::string, int32_t>>(); },
       "FF 80 11 02 00 00 01 00 01 00 02 00 00"},
      {"reference to a zero record", [](Sample& s) { s.Ptr = std::make_unique<Inner>(); },
       "FF 80 11 02 00 00 01 00 02 00 01 00 00"},
      {"reference followed", [](Sample& s) { s.Ptr = std::make_unique<Inner>(Inner{-1}); },
       "FF 80 11 02 00 00 01 00 02 01 01 00 01 00 00"},
      {"nested record", [](Sample& s) { s.Rec.A = 2; }, "FF 80 11 02 00 00 01 00 03 01 04 00 00"},
  };
  // The cases share the fixture's stream, so only the first write carries the five descriptors;
  // its value is then checked like the others.
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    c.set(s);
    std::vector<std::string> got = Write(s);
    if (first) {
      // Sample 64, then depth-first: the list 65, the array 66, the map 67, Inner 68. The
      // unnamed types, first met as field types, carry their printed form as their name.
      ASSERT_EQ(got.size(), 6u);
      // A descriptor message starts with the negated type number: -65 is encoded as 64 * 2 + 1 =
      // 129, or FF 81. The next byte depends on the kind of type: 02 here for a list, 01 for the
      // array, 04 for the map and 03 for a record. The list's name is 20 characters long (14), and
      // the 04 near the end is its element type, the signed integer 2, doubled.
      EXPECT_EQ(got[1], "22 FF 81 02 01 01 14 " + HexOf("std::vector<int32_t>") +
                            " 01 FF 82 00 01 04 00 00");
      EXPECT_EQ(got[2], "26 FF 83 01 01 01 16 " + HexOf("std::array<uint8_t, 2>") +
                            " 01 FF 84 00 01 06 01 04 00 00");
      EXPECT_EQ(got[3], "2E FF 85 04 01 01 1E " + HexOf("std::map<std::string, int32_t>") +
                            " 01 FF 86 00 01 0C 01 04 00 00");
      EXPECT_EQ(got[4],
                "19 FF 87 03 01 01 05 49 6E 6E 65 72 01 FF 88 00 01 01 01 01 41 01 04 00 00 00");
      // Keeps the value message alone, so that the comparison below suits every case.
      got.erase(got.begin(), got.end() - 1);
      first = false;
    }
    EXPECT_EQ(got, std::vector<std::string>{Framed(c.payload)});
  }
}

TEST_F(EncoderTest, NullReferenceInAListIsRefused) {
  std::vector<std::unique_ptr<Inner>> list;
  list.push_back(std::make_unique<Inner>());
  list.push_back(nullptr);
  // The null element is met while the value is being encoded, after the descriptors have gone out.
  // The first element, already encoded by then, is not sent either.
  base::Status s = enc_.WriteValue(list);
  EXPECT_EQ(s.text(), "strm: encoder: null reference in a list, array or map");
  EXPECT_EQ(dest_.Take().size(), 2u);  // the descriptors of the list and of Inner
  std::vector<std::unique_ptr<Inner>> fine;
  fine.push_back(std::make_unique<Inner>(Inner{1}));
  // The descriptors sent by the failed call still count, so one message is enough. Inner took 64
  // and the list 65 (FF 82); the contents are one element whose field A is 1, written as 02.
  EXPECT_EQ(Write(fine), std::vector<std::string>{"07 FF 82 00 01 01 02 00"});
}

// Its only field has a lower-case name, so nothing of it could be sent. EmptyReply, whose
// descriptor lists no fields at all, is accepted.
struct Hidden {
  int32_t a = 0;
  static const TypeInfo& StreamType() {
    static const TypeInfo info = RecordType<Hidden>("Hidden", "Hidden", {Field<&Hidden::a>("a")});
    return info;
  }
};

TEST_F(EncoderTest, RecordWithoutTransmittedFieldsIsRefused) {
  base::Status s = enc_.WriteValue(Hidden{});
  EXPECT_EQ(s.text(), "strm: encoder: record type Hidden has no transmitted fields");
  EXPECT_TRUE(dest_.messages.empty());
  // The refusal comes before the type enters the registry, so it uses up no number that other
  // streams of the process would then miss.
  EXPECT_EQ(registry_.Find(TypeOf<Hidden>()), nullptr);
  // Nothing was numbered: the next type takes 64.
  Write(Response{});
  EXPECT_EQ(registry_.Find(TypeOf<Response>())->id, 64);
}

// Both forms of null are refused before the type is numbered or described: a null pointer passed
// directly, and an empty reference at the top of the value.
TEST_F(EncoderTest, NilValue) {
  EXPECT_EQ(enc_.WriteValue(nullptr, TypeOf<Response>()).text(), "strm: cannot encode nil value");
  EXPECT_EQ(enc_.WriteValue(std::unique_ptr<Response>()).text(), "strm: cannot encode nil value");
  EXPECT_TRUE(dest_.messages.empty());
  EXPECT_EQ(registry_.Find(TypeOf<Response>()), nullptr);
}

// The descriptor messages of the server's types, with the ids of a process whose first reply
// was to a Join call, and of one whose first reply was an error response.
constexpr char kResponseDescriptor[] =
    "39 7F 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 80 00 01 03 01 0D 53 65 72 76 69 63 65 4D "
    "65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 01 05 45 72 72 6F 72 01 0C 00 00 00";
// No name is sent for an unnamed type met at the top of a value: 01 02 steps over it straight to
// the number FF 86. The same kind of type first met as a field carries its printed form, as in the
// Sample test.
constexpr char kListDescriptor[] = "0D FF 85 02 01 02 FF 86 00 01 FF 82 00 00";
// The last field refers to the timestamp by its number, 66 (FF 84), before that type's own
// descriptor has been sent. The referring type goes first on the stream.
constexpr char kMessageDescriptor[] =
    "3B FF 81 03 01 01 07 4D 65 73 73 61 67 65 01 FF 82 00 01 03 01 06 55 73 65 72 49 44 01 0C "
    "00 01 07 43 6F 6E 74 65 6E 74 01 0C 00 01 09 54 69 6D 65 73 74 61 6D 70 01 FF 84 00 00 00";
// One byte longer than the same descriptor with number 64: -64 becomes 127 and fits in the single
// byte 7F, while -66 becomes 131 and needs FF 83.
constexpr char kTimestampDescriptor[] = "10 FF 83 05 01 01 04 54 69 6D 65 01 FF 84 00 00 00";
// The suffix is the type number, which depends on what was written before. After a Join reply the
// same type is 68, and its descriptor has FF 87 and FF 88 instead.
constexpr char kEmptyRecordDescriptor65[] = "0A FF 81 03 01 02 FF 82 00 00 00";
constexpr char kRequestDescriptor[] =
    "2E 7F 03 01 01 07 52 65 71 75 65 73 74 01 FF 80 00 01 02 01 0D 53 65 72 76 69 63 65 4D 65 "
    "74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00";
// An empty list at the top still gives a message: type 67, the 00 of a value that is not a record,
// and a count of zero.
constexpr char kEmptyListValue[] = "04 FF 86 00 00";

TEST(EncoderDescriptorTest, DescriptorMessages) {
  TypeRegistry join_first;
  FakeDestination join_dest;
  StreamEncoder join_enc(&join_dest, &join_first);
  ASSERT_TRUE(join_enc.WriteValue(Response{"ChatServer.Join", 1, ""}).ok());
  ASSERT_TRUE(join_enc.WriteValue(MessageList{}).ok());
  const std::vector<std::string> join = join_dest.Take();
  // Response's descriptor and value, then three descriptors and the list. Even an empty list sends
  // the descriptors of its element types, because they follow from the type and not from the
  // contents.
  ASSERT_EQ(join.size(), 6u);

  TypeRegistry error_first;
  FakeDestination error_dest;
  StreamEncoder error_enc(&error_dest, &error_first);
  ASSERT_TRUE(error_enc.WriteValue(Response{"X", 1, "no"}).ok());
  ASSERT_TRUE(error_enc.WriteValue(EmptyReply{}).ok());
  const std::vector<std::string> error = error_dest.Take();
  // The size is asserted because the table below indexes into these lists. Here Response's
  // descriptor and value come first, so the empty record's descriptor is at index 2.
  ASSERT_EQ(error.size(), 4u);

  TypeRegistry client;
  FakeDestination client_dest;
  StreamEncoder client_enc(&client_dest, &client);
  // A Request also gets 64, since this registry has seen no other type. Numbers have meaning only
  // together with the descriptors of their own stream.
  ASSERT_TRUE(client_enc.WriteValue(testing::Request{"ChatServer.Join", 1}).ok());

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"Response (64)", join[0], kResponseDescriptor},
      {"list of Message (67), outermost first", join[2], kListDescriptor},
      {"Message (65)", join[3], kMessageDescriptor},
      {"timestamp (66)", join[4], kTimestampDescriptor},
      {"empty list value", join[5], kEmptyListValue},
      {"empty record (65)", error[2], kEmptyRecordDescriptor65},
      {"Request (64)", client_dest.messages[0], kRequestDescriptor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A fresh process and stream answering Join, then SendMessage, then an unknown method.
TEST(EncoderDescriptorTest, FreshStreamSession) {
  TypeRegistry registry;
  FakeDestination dest;
  StreamEncoder enc(&dest, &registry);
  const MessageList history = {{"SYSTEM", "User [ann] joined", kHalfPastEpoch}};
  ASSERT_TRUE(enc.WriteValue(Response{"ChatServer.Join", 1, ""}).ok());
  ASSERT_TRUE(enc.WriteValue(history).ok());
  ASSERT_TRUE(enc.WriteValue(Response{"ChatServer.SendMessage", 2, ""}).ok());
  ASSERT_TRUE(enc.WriteValue(true).ok());
  ASSERT_TRUE(enc.WriteValue(Response{"ChatServer.Nope", 3, "boom"}).ok());
  ASSERT_TRUE(enc.WriteValue(EmptyReply{}).ok());

  // The second and third headers follow without a descriptor, and the bool never needs one. The
  // empty reply is the fifth type to be numbered, after 64 to 67, so it becomes 68.
  const std::vector<std::string> want = {
      kResponseDescriptor,
      "16 FF 80 01 0F " + HexOf("ChatServer.Join") + " 01 01 00",
      kListDescriptor,
      kMessageDescriptor,
      kTimestampDescriptor,
      "31 FF 86 00 01 01 06 " + HexOf("SYSTEM") + " 01 11 " + HexOf("User [ann] joined") +
          " 01 0F " + kHalfPastEpochHex + " 00",
      "1D FF 80 01 16 " + HexOf("ChatServer.SendMessage") + " 01 02 00",
      "03 02 00 01",
      "1C FF 80 01 0F " + HexOf("ChatServer.Nope") + " 01 03 01 04 " + HexOf("boom") + " 00",
      "0A FF 87 03 01 02 FF 88 00 00 00",
      "03 FF 88 00",
  };
  EXPECT_EQ(dest.Take(), want);

  // Later replies of each kind carry no descriptor.
  ASSERT_TRUE(enc.WriteValue(MessageList{}).ok());
  ASSERT_TRUE(enc.WriteValue(EmptyReply{}).ok());
  EXPECT_EQ(dest.Take(), (std::vector<std::string>{kEmptyListValue, "03 FF 88 00"}));

  // A second stream of the same process receives the same descriptors with the same ids.
  FakeDestination second_dest;
  // Numbers belong to the registry, the record of what has been sent to the encoder. Sharing the
  // first and starting the second afresh repeats the descriptors with unchanged numbers.
  StreamEncoder second(&second_dest, &registry);
  ASSERT_TRUE(second.WriteValue(Response{"ChatServer.Join", 1, ""}).ok());
  ASSERT_TRUE(second.WriteValue(history).ok());
  const std::vector<std::string> first_six(want.begin(), want.begin() + 6);
  EXPECT_EQ(second_dest.Take(), first_six);
}

TEST(EncoderBufferTest, FreeingTheMessageBufferChangesNoByte) {
  // Small values and ones larger than a fresh buffer, with and without freeing it in between:
  // every stream carries the same messages.
  const std::string big(5000, 'x');
  // The order makes the size grow, shrink and stay large, so bytes left over from a longer message
  // would show up in a shorter one.
  const std::vector<std::string> values = {"a", big, "b", big, big, "c"};
  std::vector<std::string> want;
  {
    TypeRegistry registry;
    FakeDestination dest;
    StreamEncoder enc(&dest, &registry);
    for (const std::string& v : values) ASSERT_TRUE(enc.WriteValue(v).ok());
    want = dest.Take();
  }
  ASSERT_EQ(want.size(), values.size());
  // Ties the reference run to known bytes; otherwise the runs could agree with each other and all
  // be wrong.
  EXPECT_EQ(want[0], Framed("0C 00 01 61"));
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "freed after each value" : "kept");
    TypeRegistry registry;
    FakeDestination dest;
    StreamEncoder enc(&dest, &registry);
    enc.ReleaseBuffer();  // before any write: nothing to free
    for (const std::string& v : values) {
      ASSERT_TRUE(enc.WriteValue(v).ok());
      if (release) enc.ReleaseBuffer();
    }
    EXPECT_EQ(dest.Take(), want);
  }
}

TEST(EncoderThreadTest, WritersOnSeveralThreadsTakeTurns) {
  // Each call holds the encoder throughout: the destination, which has no lock of its own,
  // gets whole messages, and the header's descriptor exactly once, as from one thread.
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  // Thread and call make each header unique, so a lost or doubled one shows in the comparison. Seq
  // starts at 1, because a zero would be left out of the message, and the body's length runs from
  // 0 to 6.
  const auto values = [](int thread, int call) {
    return std::make_pair(
        Response{"T" + std::to_string(thread) + ".Call", static_cast<uint64_t>(call + 1), ""},
        std::string(static_cast<size_t>(call % 7), 'x'));
  };
  std::vector<std::string> want;
  {
    TypeRegistry registry;
    FakeDestination dest;
    StreamEncoder enc(&dest, &registry);
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kCalls; ++i) {
        const auto [header, body] = values(t, i);
        ASSERT_TRUE(enc.WriteValue(header).ok());
        ASSERT_TRUE(enc.WriteValue(body).ok());
      }
    }
    want = dest.Take();
  }
  // A new registry and encoder, so that the descriptor is due again and Response gets the same
  // number as in the single-threaded run.
  TypeRegistry registry;
  FakeDestination dest;
  StreamEncoder enc(&dest, &registry);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. What is captured
    // by reference outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const auto [header, body] = values(t, i);
        EXPECT_TRUE(enc.WriteValue(header).ok());
        EXPECT_TRUE(enc.WriteValue(body).ok());
        // Runs on calls 0, 50, 100 and 150 of each thread, while other threads may be in the
        // middle of a write.
        if (i % 50 == 0) enc.ReleaseBuffer();
      }
    });
  }
  // Has to come before Take, as the destination has no lock to protect it from a writer.
  for (std::thread& t : threads) t.join();
  std::vector<std::string> got = dest.Take();
  // One descriptor plus 4 * 200 * 2 values: 1601 messages.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got.front(), want.front());  // the descriptor, before any value
  // Threads interleave differently on each run, so only the sorted lists can be compared. The
  // position of the descriptor is checked first because sorting loses it.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(EncoderFailureTest, DestinationFails) {
  // A first list reply writes four messages: the list's, Message's and the timestamp's
  // descriptors, then the value. The write that fails ends the value; a type whose descriptor
  // went out stays described.
  const std::string value = "22 FF 86 00 01 01 03 61 6E 6E 01 05 68 65 6C 6C 6F 01 0F " +
                            std::string(kHalfPastEpochHex) + " 00";
  const std::vector<std::string> all = {kListDescriptor, kMessageDescriptor, kTimestampDescriptor,
                                        value};
  struct Case {
    // How many writes succeed before the one that fails, not counting the set-up; the failed call
    // therefore leaves the first fail_at messages of `all`.
    int fail_at;
    std::vector<std::string> next;  // what the following WriteValue of the list sends
  };
  const Case cases[] = {
      {0, all},
      {1, {value}},
      {2, {value}},
      {3, {value}},
  };
  const MessageList list = {{"ann", "hello", kHalfPastEpoch}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    TypeRegistry registry;
    FakeDestination dest;
    StreamEncoder enc(&dest, &registry);
    ASSERT_TRUE(enc.WriteValue(Response{}).ok());  // Response 64, as in a running server
    dest.Take();
    // The error strikes once: the second write of the list below succeeds without any reset.
    dest.ForceError(base::Status::Error("write tcp: broken pipe"), c.fail_at);
    EXPECT_EQ(enc.WriteValue(list).text(), "write tcp: broken pipe");
    EXPECT_EQ(dest.Take(), std::vector<std::string>(all.begin(), all.begin() + c.fail_at));
    EXPECT_TRUE(enc.WriteValue(list).ok());
    EXPECT_EQ(dest.Take(), c.next);
  }
}

// The type is numbered before its descriptor is written, and that number survives the failure: the
// retry sends the descriptor with the same 64.
TEST(EncoderFailureTest, UndescribedTypeIsSentAgain) {
  TypeRegistry registry;
  FakeDestination dest;
  StreamEncoder enc(&dest, &registry);
  dest.ForceError(base::Status::Error("write tcp: connection reset"));
  EXPECT_EQ(enc.WriteValue(Response{"ChatServer.Join", 1, ""}).text(),
            "write tcp: connection reset");
  EXPECT_TRUE(dest.messages.empty());
  ASSERT_TRUE(enc.WriteValue(Response{"ChatServer.Join", 1, ""}).ok());
  EXPECT_EQ(dest.Take(),
            (std::vector<std::string>{kResponseDescriptor,
                                      "16 FF 80 01 0F " + HexOf("ChatServer.Join") + " 01 01 00"}));
}

TEST(EncoderFailureTest, SelfEncodingFails) {
  // Zones 60 to 119 seconds west have no binary form; 59 seconds west has one.
  struct Case {
    int32_t offset;
    std::string want;
  };
  // The offset is stored in whole minutes, rounded toward zero. From -60 to -119 seconds that
  // gives -1, whose bytes FF FF are the ones a zero Timestamp already carries; -59 gives 0 and
  // -120 gives -2, which are both free.
  const Case cases[] = {
      {-60, "Time.MarshalBinary: unexpected zone offset"},
      {-90, "Time.MarshalBinary: unexpected zone offset"},
      {-119, "Time.MarshalBinary: unexpected zone offset"},
      {-59, ""},
      {-120, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    TypeRegistry registry;
    FakeDestination dest;
    StreamEncoder enc(&dest, &registry);
    ASSERT_TRUE(enc.WriteValue(Response{}).ok());
    dest.Take();
    // The first message can be encoded and the second may not, so a failure comes with part of the
    // value already built. None of that part may reach the destination.
    const MessageList list = {{"ann", "hi", kHalfPastEpoch},
                              {"bob", "yo", {kUnixToInternal, 0, Zone::Fixed(c.offset)}}};
    EXPECT_EQ(enc.WriteValue(list).text(), c.want);
    std::vector<std::string> got = dest.Take();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], kListDescriptor);
    EXPECT_EQ(got[1], kMessageDescriptor);
    EXPECT_EQ(got[2], kTimestampDescriptor);
    // A value message only when the encoding succeeded.
    EXPECT_EQ(got.size(), c.want.empty() ? 4u : 3u);
    // The encoder stays usable and the descriptors stay sent.
    ASSERT_TRUE(enc.WriteValue(MessageList{}).ok());
    EXPECT_EQ(dest.Take(), std::vector<std::string>{kEmptyListValue});
  }
}

TEST(EncoderFailureTest, MessageSizeLimit) {
  // Two to the 33rd power, the default limit of an encoder.
  EXPECT_EQ(kMaxByteCount, 8'589'934'592u);
  // A text at the top: payload = id 0C, delta 00, a one-byte length, the bytes.
  struct Case {
    size_t text_size;
    uint64_t limit;
    std::string want;
  };
  // The limit is compared with the payload, without the length in front, and must not be reached:
  // 96 characters make 3 + 96 = 99 and pass, 97 make exactly 100 and fail. Likewise 6 characters
  // make 9 against a limit of 10.
  const Case cases[] = {
      {96, 100, ""},
      {97, 100, "strm: encoder: message too big"},
      {120, 100, "strm: encoder: message too big"},
      {6, 10, ""},
      {7, 10, "strm: encoder: message too big"},
  };
  for (const Case& c : cases) {
    // The leading :: is needed: inside this namespace plain testing means stream::testing, and the
    // unqualified Message is the chat record, not the test library's text builder.
    SCOPED_TRACE(::testing::Message() << c.text_size << " bytes, limit " << c.limit);
    FakeDestination dest;
    // The shared registry does no harm here, because a text has a built-in number and adds nothing
    // to it.
    StreamEncoder enc(&dest, &TypeRegistry::Global(), /*message_limit=*/c.limit);
    EXPECT_EQ(enc.WriteValue(std::string(c.text_size, 'x')).text(), c.want);
    EXPECT_EQ(dest.Take().size(), c.want.empty() ? 1u : 0u);
    // The next value is written as usual.
    ASSERT_TRUE(enc.WriteValue(std::string("ok")).ok());
    EXPECT_EQ(dest.Take(), std::vector<std::string>{"05 0C 00 02 6F 6B"});
  }
}

// A pair written at once gives the bytes of the two writes, whatever the stream has carried,
// and a failure of either value leaves what came before it written.
TEST(EncoderPairTest, APairWritesTheBytesOfTwoWrites) {
  const MessageList list = {{"ann", "hello", kHalfPastEpoch}};
  const MessageList unencodable = {{"bob", "yo", {kUnixToInternal, 0, Zone::Fixed(-60)}}};
  // Longer by itself than the limit of 100 set below, so the header that contains it cannot be
  // written.
  const std::string big(120, 'x');
  // Values are held as untyped pointers with their type descriptions, the form WriteValues takes,
  // so one table can mix types and include a null. The objects must stay alive until the loop
  // ends.
  struct Step {
    const char* name;
    const void* first;
    const TypeInfo* first_type;
    const void* second;
    const TypeInfo* second_type;
    bool second_fails;
  };
  const Response header{"ChatServer.GetMessages", 7, ""};
  const Response error_header{"ChatServer.GetMessages", 8, "client x not found"};
  const EmptyReply empty;
  const Response long_header{"ChatServer.GetMessages", 9, big};
  // All steps run in order on the same two streams. Only the first finds its types undescribed,
  // and the last shows that the failures before it left both encoders usable.
  const Step steps[] = {
      {"the first of each type, with descriptors", &header, &TypeOf<Response>(), &list,
       &TypeOf<MessageList>(), false},
      {"again, without", &header, &TypeOf<Response>(), &list, &TypeOf<MessageList>(), false},
      {"an error with the empty reply", &error_header, &TypeOf<Response>(), &empty,
       &TypeOf<EmptyReply>(), false},
      {"a reply that cannot be encoded", &header, &TypeOf<Response>(), &unencodable,
       &TypeOf<MessageList>(), true},
      {"a null reply", &header, &TypeOf<Response>(), nullptr, &TypeOf<MessageList>(), true},
      {"a header over the limit", &long_header, &TypeOf<Response>(), &list, &TypeOf<MessageList>(),
       false},
      {"and on as before", &header, &TypeOf<Response>(), &list, &TypeOf<MessageList>(), false},
  };
  // One registry for each encoder, so that each numbers the types by itself and equal bytes show
  // equal numbering.
  TypeRegistry one_registry, pair_registry;
  FakeDestination one_dest, pair_dest;
  StreamEncoder one(&one_dest, &one_registry, /*message_limit=*/100);
  StreamEncoder pair(&pair_dest, &pair_registry, /*message_limit=*/100);
  // WriteValues may hand several messages over in one write, so the two lists can be split at
  // different places. Joining them compares the bytes alone.
  auto joined = [](std::vector<std::string> writes) {
    std::string all;
    for (const std::string& w : writes) all += (all.empty() ? "" : " ") + w;
    return all;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    base::Status want = one.WriteValue(step.first, *step.first_type);
    bool want_second_failed = false;
    // Two separate calls model the expected result: after a failed first value the second is not
    // attempted, and the failure is not counted as the second's.
    if (want.ok()) {
      want = one.WriteValue(step.second, *step.second_type);
      want_second_failed = !want.ok();
    }
    // Preset to true, so that a call that succeeds, or fails on the first value, has to clear it
    // to pass.
    bool second_failed = true;
    base::Status got = pair.WriteValues(step.first, *step.first_type, step.second,
                                        *step.second_type, &second_failed);
    EXPECT_EQ(got.text(), want.text());
    EXPECT_EQ(second_failed, want_second_failed);
    EXPECT_EQ(second_failed, step.second_fails);
    EXPECT_EQ(joined(pair_dest.Take()), joined(one_dest.Take()));
  }
}

TEST(EncoderFailureTest, DescriptorOverTheLimit) {
  TypeRegistry registry;
  FakeDestination dest;
  StreamEncoder small(&dest, &registry, /*message_limit=*/57);  // the Response descriptor's is 57
  EXPECT_EQ(small.WriteValue(Response{}).text(), "strm: encoder: message too big");
  // The limit applies to descriptors too, and one that is refused stops the value before anything
  // is sent.
  EXPECT_TRUE(dest.messages.empty());
  // One more than the descriptor's 57 bytes is the smallest limit that lets it through. The type
  // keeps number 64 from the refused attempt on the same registry.
  StreamEncoder enough(&dest, &registry, /*message_limit=*/58);
  ASSERT_TRUE(enough.WriteValue(Response{}).ok());
  EXPECT_EQ(dest.Take(), (std::vector<std::string>{kResponseDescriptor, "03 FF 80 00"}));
}

}  // namespace
}  // namespace stream
