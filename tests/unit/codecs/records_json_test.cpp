// The codecs keep no JSON of their own: their packets reach JSON through the
// record descriptions and lib/json. These texts are the ones the system has
// always written for them.
#include <gtest/gtest.h>

#include <limits>

#include "codecs/artnet/artnet.hpp"
#include "codecs/freed/freed.hpp"
#include "codecs/psn/tracker.hpp"
#include "internal/module/psn/psn-record.hpp"
#include "internal/processor/artnet/artnet-records.hpp"
#include "internal/processor/freed/freed-records.hpp"
#include "lib/json/json.hpp"
#include "tests/unit/codecs/artnet_reply.hpp"
#include "tests/unit/codecs/bytes.hpp"

namespace {

using codectest::Bytes;
using codectest::Concat;
using codectest::Hex;

// A failed encoding comes back as text starting with "error: ", so a test can compare a refusal
// with EXPECT_EQ in the same way as good output, and the empty result is not dereferenced.
std::string JSON(const velmora::Value& v) {
  auto text = velmora::json::Encode(v);
  return text ? *text : "error: " + text.error().Message();
}

// Takes the base packet type, so packets from Decode and ones built by hand as a derived type both
// go through the same record conversion.
std::string PacketJSON(std::shared_ptr<const artnet::ArtNetPacket> p) {
  return JSON(velmora::processor::ArtNetPacketValue(std::move(p)));
}

TEST(ArtNetJSON, FieldNamesInOrder) {
  // After the eight ID bytes the opcode is low byte first: 00 50 is 0x5000, or 20480. Then come
  // version 0 and 14, sequence 7, physical 2, SubUni 0x31 = 49, net 4, and the length 00 04, high
  // byte first. The length has no field of its own in the JSON; it shows only as the four bytes of
  // Data.
  Bytes dmx = Concat({Hex("41 72 74 2d 4e 65 74 00"), Hex("00 50 00 0e 07 02 31 04 00 04 00 07 0e 15")});
  auto decoded = artnet::Decode(dmx);
  ASSERT_TRUE(decoded.ok());
  // Data 00 07 0e 15 in base64.
  EXPECT_EQ(PacketJSON(decoded.value()),
            R"({"ID":[65,114,116,45,78,101,116,0],"OpCode":20480,"ProtVerHi":0,"ProtVerLo":14,)"
            R"("Sequence":7,"Physical":2,"SubUni":49,"Net":4,"Data":"AAcOFQ=="})");
  // Built by hand, not decoded, so ID and OpCode stay zero in the text: the conversion writes what
  // the packet holds and fills in no header. Setting one field near the start and the last one
  // shows that zero fields are still written.
  auto poll = std::make_shared<artnet::ArtPoll>();
  poll->Flags = 2;
  poll->OemLo = 9;
  EXPECT_EQ(PacketJSON(poll),
            R"({"ID":[0,0,0,0,0,0,0,0],"OpCode":0,"ProtVerHi":0,"ProtVerLo":0,"Flags":2,"DiagPriority":0,)"
            R"("AddressTopHi":0,"AddressTopLo":0,"AddressBottomHi":0,"AddressBottomLo":0,"EstaManHi":0,)"
            R"("EstaManLo":0,"OemHi":0,"OemLo":9})");
  auto tc = artnet::Decode(codectest::Fixture("artnet-timecode.hex"));
  ASSERT_TRUE(tc.ok());
  EXPECT_EQ(PacketJSON(tc.value()),
            R"({"ID":[65,114,116,45,78,101,116,0],"OpCode":38656,"ProtVerHi":0,"ProtVerLo":14,"Filler1":0,)"
            R"("StreamId":0,"Frames":12,"Seconds":34,"Minutes":56,"Hours":1,"Type":3})");
}

TEST(ArtNetJSON, PollReplyFieldsInOrder) {
  auto r = std::make_shared<artnet::ArtPollReply>(codectest::DistinctReply());
  r->ShortName = "a\"<b>\xff\xc3\xa9";
  EXPECT_EQ(PacketJSON(r),
            R"({"ID":[65,114,116,45,78,101,116,0],"OpCode":8448,"IPAddress":[10,77,0,1],"Port":6454,)"
            R"("VersInfoH":1,"VersInfoL":2,"NetSwitch":3,"SubSwitch":4,"OemHi":5,"OemLo":6,"UbeaVersion":7,)"
            R"("Status1":8,"EstaManLo":9,"EstaManHi":10,"ShortName":"a\"\u003cb\u003e\ufffdé",)"
            R"("LongName":"a long name","NodeReport":"#0001 [0007] ok","NumPortsHi":11,"NumPortsLo":4,)"
            R"("PortTypes":[128,129,130,131],"GoodInput":[16,17,18,19],"GoodOutputA":[20,21,22,23],)"
            R"("SwIn":[24,25,26,27],"SwOut":[28,29,30,31],"AcnPriority":32,"SwMacro":33,"SwRemote":34,)"
            R"("Spare1":35,"Spare2":36,"Spare3":37,"Style":38,"MAC":[160,161,162,163,164,165],)"
            R"("BindIp":[10,77,0,9],"BindIndex":39,"Status2":40,"GoodOutputB":[41,42,43,44],"Status3":45,)"
            R"("DefaultRespUID":[176,177,178,179,180,181],"UserHi":46,"UserLo":47,"RefreshRateHi":48,)"
            R"("RefreshRateLo":49,"Filler":[192,193,194,195,196,197,198,199,200,201,202]})");
}

TEST(FreeDJSON, FieldNamesInOrder) {
  // The values follow the field order of the expected text. Floats are written with the fewest
  // digits that read back as the same float, so 0.1f gives 0.1 and not the longer digits of its
  // double value.
  freeD::FreeDPosition p{3, 90, -12.5f, 0.1f, 1e-7f, 0, 2e21f, -1, 2048};
  EXPECT_EQ(JSON(velmora::processor::FreeDPositionValue(p)),
            R"({"ID":3,"Pan":90,"Tilt":-12.5,"Roll":0.1,"PosX":1e-7,"PosY":0,"PosZ":2e+21,"Zoom":-1,"Focus":2048})");
  // JSON cannot hold NaN: the encoder refuses it, as for any other value.
  p.PosZ = std::numeric_limits<float>::quiet_NaN();
  // One bad field fails the whole record: the result is the error alone, without the fields that
  // come before PosZ.
  EXPECT_EQ(JSON(velmora::processor::FreeDPositionValue(p)), "error: json: unsupported value: NaN");
}

TEST(PsnTrackerJSON, AbsentPartsAreNull) {
  psn::Tracker t;
  // Only Pos is given among the vector parts. Speed, Ori, Accel and TrgtPos must then appear as
  // null, not be left out, so the set of keys stays the same.
  t.Pos = psn::XYZData{1.5f, -2, 0.1f};
  t.Validity = 1;
  t.Timestamp = 42;
  t.Name = "a\"<b>\x01\xff\xe2\x80\xa8";
  t.Id = 7;
  EXPECT_EQ(JSON(velmora::module::TrackerValue(t)),
            R"({"Pos":{"X":1.5,"Y":-2,"Z":0.1},"Speed":null,"Ori":null,"Validity":1,"Accel":null,)"
            R"("TrgtPos":null,"Timestamp":42,"Name":"a\"\u003cb\u003e\u0001\ufffd\u2028","Id":7})");
}

}  // namespace
