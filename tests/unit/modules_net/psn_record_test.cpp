// Trackers as payload records: fields, methods, text and JSON forms, and
// snapshots that later changes do not reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/module/psn/psn-record.hpp"
#include "lib/fmt/fmt.hpp"
#include "lib/json/json.hpp"

namespace velmora {
namespace {

// Builds trackers, wraps them with module::TrackerValue and examines the resulting records from
// outside, through the field and method tables of their type. Sample gives a tracker with some
// parts set and others left absent. Field and Call look a member up by name, fail the test if it
// is missing and then return a default Value, so the remaining checks still run. Text, JSON and
// chunk bytes are compared with literals, and the last test alters the live tracker after wrapping
// it.
psn::Tracker Sample() {
  psn::Tracker t;
  t.Id = 3;
  t.Name = "ab";
  t.SetPos(1, 2, 3.5f);
  t.SetStatus(0.5f);
  t.SetTimestamp(77);
  return t;
}

Value Field(const Value& v, const char* name) {
  const auto* f = v.AsRecord().Type().Field(name);
  EXPECT_NE(f, nullptr) << name;
  return f ? f->get(v.AsRecord()) : Value();
}

Value Call(const Value& v, const char* name) {
  const auto* m = v.AsRecord().Type().Method(name);
  EXPECT_NE(m, nullptr) << name;
  if (!m) return Value();
  EXPECT_EQ(m->numArgs, 0u);
  auto r = m->call(v.AsRecord(), {});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Value();
}

TEST(TrackerRecord, FieldsInOrderWithAbsentPartsNil) {
  Value v = module::TrackerValue(Sample());
  EXPECT_EQ(v.TypeName(), "*psn.Tracker");
  const auto& type = v.AsRecord().Type();
  std::vector<std::string> names;
  for (const auto& f : type.fields) {
    names.push_back(f.name);
    EXPECT_TRUE(f.exported) << f.name;
  }
  // ElementsAre also checks order; the text and JSON forms below list the fields in this same
  // sequence.
  EXPECT_THAT(names, ::testing::ElementsAre("Pos", "Speed", "Ori", "Validity", "Accel", "TrgtPos", "Timestamp", "Name", "Id"));
  Value pos = Field(v, "Pos");
  EXPECT_EQ(pos.TypeName(), "*psn.XYZData");
  EXPECT_EQ(Field(pos, "Z").AsFloat32(), 3.5f);
  EXPECT_TRUE(Field(v, "Speed").IsNil());
  EXPECT_EQ(Field(v, "Validity").AsFloat32(), 0.5f);
  EXPECT_EQ(Field(v, "Timestamp").AsUint(), 77u);
  EXPECT_EQ(Field(v, "Name").AsString(), "ab");
  EXPECT_EQ(Field(v, "Id").AsUint(), 3u);
  EXPECT_EQ(fmt::FormatValue(v, true),
            "&{Pos:&{X:1 Y:2 Z:3.5} Speed:<nil> Ori:<nil> Validity:0.5 Accel:<nil> TrgtPos:<nil> Timestamp:77 Name:ab Id:3}");
  EXPECT_EQ(*json::Encode(v),
            R"({"Pos":{"X":1,"Y":2,"Z":3.5},"Speed":null,"Ori":null,"Validity":0.5,"Accel":null,"TrgtPos":null,)"
            R"("Timestamp":77,"Name":"ab","Id":3})");
}

TEST(TrackerRecord, ChunkMethodsWriteTheTrackersBytes) {
  psn::Tracker t;
  t.Id = 3;
  t.Name = "ab";
  Value v = module::TrackerValue(t);
  // Little-endian words: id 3, then 0x8006, the length 6 with the top bit marking subchunks. The 6
  // bytes are the name chunk: id 0, length 2, "ab".
  EXPECT_EQ(Call(v, "GetInfoChunk").AsBytes(), (Bytes{0x03, 0x00, 0x06, 0x80, 0x00, 0x00, 0x02, 0x00, 'a', 'b'}));
  // With no part set, only the four-byte header remains: id 3, length 0, no subchunk bit.
  EXPECT_EQ(Call(v, "GetDataChunk").AsBytes(), (Bytes{0x03, 0x00, 0x00, 0x00}));
  Value full = module::TrackerValue(Sample());
  EXPECT_EQ(Call(full, "GetDataChunk").AsBytes(), Sample().GetDataChunk());
}

TEST(TrackerRecord, IsASnapshot) {
  auto live = std::make_shared<psn::Tracker>(Sample());
  Value kept = module::TrackerValue(*live);
  live->SetPos(9, 9, 9);
  live->Name = "changed";
  // Pos is reached through a pointer, so a copy that shared it could show the 9 set above.
  EXPECT_EQ(module::AsTracker(kept)->Pos->X, 1.0f);
  EXPECT_EQ(module::AsTracker(kept)->Name, "ab");
  EXPECT_TRUE(DeepEqual(kept, module::TrackerValue(Sample())));
  EXPECT_FALSE(DeepEqual(kept, module::TrackerValue(*live)));
  EXPECT_EQ(module::AsTracker(Value::OfString("x")), nullptr);
}

}  // namespace
}  // namespace velmora
