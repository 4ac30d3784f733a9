// An ArtPollReply whose every field holds a value of its own, so a field
// read or written at the wrong offset shows.
#pragma once

#include "codecs/artnet/artnet.hpp"

namespace codectest {

// Builds the reply record that the codec tests encode and compare, mostly from single-byte values
// that climb in field order up to 0x31, with recognisable patterns for addresses, texts and
// identifiers. DistinctReplyBytes in artnet_test.cpp spells out the same values by offset, so a
// change here needs the same change there.
inline artnet::ArtPollReply DistinctReply() {
  artnet::ArtPollReply r;
  r.ID = artnet::kArtNetID;
  r.OpCode = artnet::kOpPollReply;
  r.IPAddress = {10, 77, 0, 1};
  // 6454 in decimal; its two bytes differ, so a wrong byte order shows.
  r.Port = 0x1936;
  r.VersInfoH = 0x01;
  r.VersInfoL = 0x02;
  r.NetSwitch = 0x03;
  r.SubSwitch = 0x04;
  r.OemHi = 0x05;
  r.OemLo = 0x06;
  r.UbeaVersion = 0x07;
  r.Status1 = 0x08;
  r.EstaManLo = 0x09;
  r.EstaManHi = 0x0a;
  r.ShortName = "short";
  r.LongName = "a long name";
  r.NodeReport = "#0001 [0007] ok";
  r.NumPortsHi = 0x0b;
  // Four, to match the four entries in each port array below.
  r.NumPortsLo = 0x04;
  r.PortTypes = {0x80, 0x81, 0x82, 0x83};
  r.GoodInput = {0x10, 0x11, 0x12, 0x13};
  r.GoodOutputA = {0x14, 0x15, 0x16, 0x17};
  r.SwIn = {0x18, 0x19, 0x1a, 0x1b};
  r.SwOut = {0x1c, 0x1d, 0x1e, 0x1f};
  r.AcnPriority = 0x20;
  r.SwMacro = 0x21;
  r.SwRemote = 0x22;
  r.Spare1 = 0x23;
  r.Spare2 = 0x24;
  r.Spare3 = 0x25;
  r.Style = 0x26;
  r.MAC = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
  r.BindIp = {10, 77, 0, 9};
  r.BindIndex = 0x27;
  r.Status2 = 0x28;
  r.GoodOutputB = {0x29, 0x2a, 0x2b, 0x2c};
  r.Status3 = 0x2d;
  r.DefaultRespUID = {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5};
  r.UserHi = 0x2e;
  r.UserLo = 0x2f;
  r.RefreshRateHi = 0x30;
  r.RefreshRateLo = 0x31;
  r.Filler = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca};
  return r;
}

}  // namespace codectest
