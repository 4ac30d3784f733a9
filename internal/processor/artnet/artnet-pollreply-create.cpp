// artnet.pollreply.create: the ArtPollReply a node answers an ArtPoll with,
// so that controllers which send DMX only to nodes they know (OLA among
// them) send this one its universes. Address and names are templates; each
// entry of "universes" is a template giving one 15-bit port-address that
// this node takes DMX on (an output port, in Art-Net's words).
#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "internal/processor/artnet/artnet-records.hpp"
#include "internal/processor/processor.hpp"
#include "internal/processor/templated-fields.hpp"
#include "lib/strconv/strconv.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "artnet.pollreply.create";
// Fifteen bits: 7 for the net, 4 for the sub-net and 4 for the universe, which makes 32767 the
// highest address.
constexpr int64_t kMaxPortAddress = 0x7FFF;
// OEM code for "unknown"; ESTA code 0 stands for none.
constexpr int64_t kDefaultOem = 0x00FF;
// Status2 bit 3: the node takes 15-bit port-addresses (Art-Net 3 and later).
constexpr int64_t kDefaultStatus2 = 0x08;
// In a PortTypes entry the top bit marks an output; the protocol bits left at 0 mean DMX512.
constexpr uint8_t kPortOutputsDmx = 0x80;

// Templates are parsed once with the configuration and rendered anew for each payload, while the
// numbers and the MAC stay fixed. The zeros are just starting values; the defaults are declared in
// kParams, such as 0x00FF for oem.
struct Params {
  tmpl::Template IP;
  int64_t Port = 0;
  tmpl::Template ShortName, LongName, NodeReport;
  std::vector<tmpl::Template> Universes;
  std::array<uint8_t, 6> MAC{};
  int64_t Oem = 0, EstaMan = 0, Version = 0, Style = 0, Status1 = 0, Status2 = 0;
};

// Keeps the order of the list and stops at the first text that does not parse. An empty list gives
// an empty vector, and the reply then announces no ports.
Result<std::vector<tmpl::Template>> parseUniverses(const std::vector<std::string>& texts) {
  std::vector<tmpl::Template> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The index goes into the template's name, as in universes[2], to tell one entry from its
    // neighbours.
    auto t = tmpl::Template::Parse("universes[" + std::to_string(i) + "]", texts[i]);
    if (!t) return t.error();
    out.push_back(std::move(t).value());
  }
  return out;
}

Result<std::array<uint8_t, 6>> parseMAC(const std::string& text) {
  // %x writes an unsigned int, so the bytes cannot be scanned straight into out.
  std::array<unsigned, 6> parts{};
  char tail = 0;
  std::array<uint8_t, 6> out{};
  // Success is exactly six conversions; a character after the sixth byte would fill tail and make
  // the count 7. The length check refuses short forms: 1:2:3:4:5:6 also converts six times but has
  // 11 characters, while six pairs and five colons make 17.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4],
                  &parts[5], &tail) != 6 ||
      text.size() != 17) {
    return Error::New("artnet.pollreply.create mac must be six hexadecimal bytes separated by colons, not \"" + text +
                      "\"");
  }
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(parts[i]);
  return out;
}

// Declares a whole-number row from 0 to max. The limit has to match the room in the reply, because
// Process narrows with plain casts: 255 for a single byte such as style, 65535 for a high and low
// pair such as oem.
template <typename M>
auto byteRow(std::string key, M Params::*member, std::string title, int64_t def, int64_t max = 255) {
  return config::Int(std::move(key), member).Title(std::move(title)).Minimum(0).Maximum(static_cast<double>(max)).Default(def);
}

// Has to stay above registered: constants of one source file are initialised in the order of their
// definition, and the registration takes this table.
const config::ParamTable<Params> kParams(
    kType,
    config::String("ip", &Params::IP, ParseTemplate("ip"))
        .Title("IP")
        .Description("The node's IPv4 address, as controllers should address it")
        .Required(),
    config::Int("port", &Params::Port).Title("Port").Minimum(0).Maximum(65535).Default(artnet::kDefaultPort),
    config::String("shortName", &Params::ShortName, ParseTemplate("shortName"))
        .Title("Short Name")
        .Description("At most 17 bytes are sent")
        .Default("velmora"),
    config::String("longName", &Params::LongName, ParseTemplate("longName"))
        .Title("Long Name")
        .Description("At most 63 bytes are sent")
        .Default("velmora"),
    config::String("nodeReport", &Params::NodeReport, ParseTemplate("nodeReport"))
        .Title("Node Report")
        .Description("At most 63 bytes are sent, by convention \"#xxxx [yyyy] text\"")
        .Default("#0001 [0000] ready"),
    config::Row<Params, std::vector<tmpl::Template>, std::vector<std::string>>(
        config::Param("universes").Array(Value::OfMap(Map{{"type", Value::OfString("string")}})),
        &Params::Universes, parseUniverses)
        .Title("Universes")
        .Description("Port-addresses (net, sub-net and universe as one number, 0 to 32767) this node takes DMX on, "
                     "at most 4, all in one net and sub-net")
        .Extra("maxItems", Value::OfFloat64(artnet::ArtPollReply::kPorts))
        .Default({})
        .Check([](const std::vector<std::string>& v) {
          // Process uses the position in this list as the index into PortTypes and SwOut, so an
          // entry beyond kPorts would have no slot.
          if (v.size() > artnet::ArtPollReply::kPorts) {
            return Error::New("artnet.pollreply.create universes must list at most 4 port-addresses");
          }
          return Error();
        }),
    config::String("mac", &Params::MAC, parseMAC).Title("MAC Address").Default("00:00:00:00:00:00"),
    byteRow("oem", &Params::Oem, "OEM Code", kDefaultOem, 65535),
    byteRow("estaMan", &Params::EstaMan, "ESTA Manufacturer Code", 0, 65535),
    byteRow("version", &Params::Version, "Firmware Version", 0, 65535),
    byteRow("style", &Params::Style, "Style", 0),
    byteRow("status1", &Params::Status1, "Status 1", 0),
    byteRow("status2", &Params::Status2, "Status 2", kDefaultStatus2));

// Renders the template for this payload, then parses the text. inet_pton takes only the full
// dotted form, so a host name or a short form such as 10.1 is refused.
Result<std::array<uint8_t, 4>> renderIP(const tmpl::Template& t, const WrappedPayload& wp) {
  auto text = Render(t, wp);
  if (!text) return text.error();
  in_addr addr{};
  if (inet_pton(AF_INET, text->c_str(), &addr) != 1) {
    return Error::New("artnet.pollreply.create ip must be an IPv4 address, not \"" + *text + "\"");
  }
  std::array<uint8_t, 4> out{};
  std::memcpy(out.data(), &addr, out.size());  // network order is wire order
  return out;
}

Result<uint16_t> renderPortAddress(const tmpl::Template& t, const WrappedPayload& wp) {
  auto text = Render(t, wp);
  if (!text) return text.error();
  // Base 10 within 16 bits: 70000 already fails here, while 40000 parses and is refused by the
  // range check below.
  auto n = strconv::ParseUint(*text, 10, 16);
  if (!n) return Error::Wrap("artnet.pollreply.create universes error: %w", n.error());
  if (*n > kMaxPortAddress) {
    return Error::New("artnet.pollreply.create universes error: port-address " + *text + " is above 32767");
  }
  return static_cast<uint16_t>(*n);
}

class ArtPollReplyCreate : public ProcessorBase {
 public:
  ArtPollReplyCreate(config::ProcessorConfig cfg, Params p) : ProcessorBase(std::move(cfg)), P(std::move(p)) {}

  // Builds a fresh reply on each call from the constant P, so nothing carries over from one
  // payload to the next. The reply becomes the payload in the last step, after the address, the
  // texts and the universes have rendered.
  Error Process(const Context&, WrappedPayload& wp) const override {
    auto r = std::make_shared<artnet::ArtPollReply>();
    r->ID = artnet::kArtNetID;
    r->OpCode = artnet::kOpPollReply;
    auto ip = renderIP(P.IP, wp);
    if (!ip) return Fail(wp, ip.error());
    r->IPAddress = *ip;
    r->BindIp = *ip;
    r->BindIndex = 1;  // the root device: all ports are in this one reply
    r->Port = static_cast<uint16_t>(P.Port);
    // Two-byte numbers are split by hand: version 258 is 0x0102 and gives 1 and 2. The cast keeps
    // the low eight bits, so the low half needs no mask.
    r->VersInfoH = static_cast<uint8_t>(P.Version >> 8);
    r->VersInfoL = static_cast<uint8_t>(P.Version);
    r->OemHi = static_cast<uint8_t>(P.Oem >> 8);
    r->OemLo = static_cast<uint8_t>(P.Oem);
    r->EstaManHi = static_cast<uint8_t>(P.EstaMan >> 8);
    r->EstaManLo = static_cast<uint8_t>(P.EstaMan);
    r->Style = static_cast<uint8_t>(P.Style);
    r->Status1 = static_cast<uint8_t>(P.Status1);
    r->Status2 = static_cast<uint8_t>(P.Status2);
    r->MAC = P.MAC;
    const std::pair<const tmpl::Template*, std::string*> texts[] = {
        {&P.ShortName, &r->ShortName}, {&P.LongName, &r->LongName}, {&P.NodeReport, &r->NodeReport}};
    for (const auto& [t, field] : texts) {
      auto text = Render(*t, wp);
      if (!text) return Fail(wp, text.error());
      *field = std::move(text).value();
    }
    for (size_t i = 0; i < P.Universes.size(); ++i) {
      auto address = renderPortAddress(P.Universes[i], wp);
      if (!address) return Fail(wp, address.error());
      // Net and sub-net are fields of the reply, not of a port.
      const auto net = static_cast<uint8_t>(*address >> 8);
      // For example 291 is 0x123: net 1, sub-net 2, universe 3.
      const auto subNet = static_cast<uint8_t>((*address >> 4) & 0x0F);
      // The first entry sets the pair and later ones must match it: after 291, 300 (0x12C) passes,
      // but 307 (0x133) is refused for its sub-net 3. A repeated address passes and takes a port
      // of its own.
      if (i > 0 && (net != r->NetSwitch || subNet != r->SubSwitch)) {
        return Fail(wp, Error::New("artnet.pollreply.create universes must share net and sub-net, " +
                                   std::to_string(*address) + " does not"));
      }
      r->NetSwitch = net;
      r->SubSwitch = subNet;
      r->PortTypes[i] = kPortOutputsDmx;
      // Receivers read the low four bits; some compare the whole byte with
      // sub-net and universe, which this also satisfies.
      r->SwOut[i] = static_cast<uint8_t>(*address);
    }
    // Without universes this is 0, and NetSwitch and SubSwitch keep their initial values.
    r->NumPortsLo = static_cast<uint8_t>(P.Universes.size());
    wp.Payload = ArtNetPacketValue(std::move(r));
    return Error();
  }

  const Params P;
};

const bool registered = RegisterProcessor<ArtPollReplyCreate>("Create ArtPollReply", kParams);

}  // namespace
}  // namespace velmora::processor
