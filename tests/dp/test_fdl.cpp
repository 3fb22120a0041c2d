// The telegram layer against telegrams written out by hand: what each one
// decodes to, that it encodes back to exactly its octets, which form the
// encoder picks, and the frame count bit.
#include <gtest/gtest.h>

#include <cstring>

#include "dp/fdl.h"
#include "telegrams.h"

using namespace dp::fdl;
using namespace dp_test;

namespace {

Telegram decode_whole(const Bytes& b) {
  Telegram t;
  const Decoded d = decode(b.data(), b.size(), t);
  EXPECT_EQ(d.error, Error::none) << error_name(d.error);
  EXPECT_FALSE(d.incomplete);
  EXPECT_EQ(d.size, b.size());
  return t;
}

Bytes encode_all(const Telegram& t) {
  std::uint8_t out[MAX_TELEGRAM + 8];
  const std::size_t n = encode(t, out, sizeof out);
  return Bytes(out, out + n);
}

Bytes data_of(const Telegram& t) { return Bytes(t.data, t.data + t.length); }

}  // namespace

TEST(DpFdl, EveryHandTelegramDecodesAndEncodesBackToItsOctets) {
  for (const HandTelegram& h : all_hand_telegrams()) {
    SCOPED_TRACE(h.what);
    const Telegram t = decode_whole(h.bytes);
    EXPECT_EQ(encode_all(t), h.bytes);
    // A prefix is incomplete, never an error or a telegram.
    for (std::size_t n = 0; n < h.bytes.size(); ++n) {
      Telegram u;
      const Decoded d = decode(h.bytes.data(), n, u);
      EXPECT_TRUE(d.incomplete) << n;
      EXPECT_EQ(d.error, Error::none) << n;
    }
  }
}

TEST(DpFdl, DecodedFieldsOfTheHandTelegrams) {
  struct Row {
    const Bytes* bytes;
    Kind kind;
    std::uint8_t da, sa, fc;
    int dsap, ssap;  // -1: none
    Bytes data;
  };
  const Bytes max = maximal_sd2();
  const Row rows[] = {
      {&FDL_STATUS_REQ, Kind::data, 5, 2, 0x49, -1, -1, {}},
      {&DIAG_REQ, Kind::data, 5, 2, 0x6D, 60, 62, {}},
      {&DIAG_RES_SD3, Kind::data, 2, 5, 0x08, 62, 60, {0x02, 0x05, 0x00, 0xFF, 0x12, 0x34}},
      {&DIAG_RES_EXT, Kind::data, 2, 5, 0x08, 62, 60, {0x08, 0x0C, 0x00, 0x02, 0x12, 0x34, 0x03, 0xE5, 0xDC}},
      {&SET_PRM_REQ, Kind::data, 5, 2, 0x5D, 61, 62, {0x88, 0x0A, 0x0A, 0x0B, 0x12, 0x34, 0x00, 0x00, 0xE5, 0x16}},
      {&DX_REQ_SD3, Kind::data, 5, 2, 0x5D, -1, -1, {1, 2, 3, 4, 5, 6, 7, 8}},
      {&GLOBAL_CONTROL_CLEAR, Kind::data, 127, 2, 0x46, 58, 62, {0x02, 0x00}},
      {&TOKEN, Kind::token, 3, 2, 0, -1, -1, {}},
      {&SHORT_ACK, Kind::short_ack, 0, 0, 0, -1, -1, {}},
      {&max, Kind::data, 5, 2, 0x7D, -1, -1, Bytes(246, 0x01)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(*r.bytes));
    const Telegram t = decode_whole(*r.bytes);
    EXPECT_EQ(t.kind, r.kind);
    EXPECT_EQ(t.da, r.da);
    EXPECT_EQ(t.sa, r.sa);
    EXPECT_EQ(t.fc, r.fc);
    EXPECT_EQ(t.has_dsap, r.dsap >= 0);
    EXPECT_EQ(t.has_ssap, r.ssap >= 0);
    if (r.dsap >= 0) {
      EXPECT_EQ(t.dsap, r.dsap);
    }
    if (r.ssap >= 0) {
      EXPECT_EQ(t.ssap, r.ssap);
    }
    EXPECT_EQ(data_of(t), r.data);
  }
}

// Any 8-octet unit goes out as SD3; one that came as SD2 goes back as SD2.
TEST(DpFdl, EightOctetUnitsAreSd3BothWays) {
  Telegram t;
  t.da = 2;
  t.sa = 5;
  t.fc = 0x08;
  t.has_dsap = t.has_ssap = true;
  t.dsap = 62;
  t.ssap = 60;
  const std::uint8_t diag[6] = {0x02, 0x05, 0x00, 0xFF, 0x12, 0x34};
  std::memcpy(t.data, diag, 6);
  t.length = 6;
  EXPECT_EQ(encode_all(t), DIAG_RES_SD3);

  const Telegram from_sd2 = decode_whole(DIAG_RES_SD2);
  EXPECT_TRUE(from_sd2.long_form);
  EXPECT_EQ(encode_all(from_sd2), DIAG_RES_SD2);
  Telegram as_new = from_sd2;
  as_new.long_form = false;
  EXPECT_EQ(encode_all(as_new), DIAG_RES_SD3);

  // Without SAPs: 8 data octets are SD3, 7 and 9 are SD2, none is SD1.
  Telegram dx;
  dx.da = 5;
  dx.sa = 2;
  dx.fc = 0x5D;
  for (std::uint8_t n : {0, 7, 8, 9}) {
    dx.length = n;
    const std::uint8_t want = n == 0 ? SD1 : n == 8 ? SD3 : SD2;
    EXPECT_EQ(delimiter_of(dx), want) << int(n);
    EXPECT_EQ(encode_all(dx).front(), want) << int(n);
  }
}

TEST(DpFdl, EncodeRefusesWhatItCannotFrame) {
  std::uint8_t out[MAX_TELEGRAM];
  Telegram t;
  t.da = 5;
  t.sa = 2;
  t.length = MAX_UNIT;
  EXPECT_EQ(encode(t, out, sizeof out), MAX_TELEGRAM);
  EXPECT_EQ(encode(t, out, sizeof out - 1), 0u) << "one octet short of room";
  t.has_dsap = true;  // the SAP octet pushes the unit past 246
  EXPECT_EQ(encode(t, out, sizeof out), 0u);
  Telegram a;
  a.da = 0x85;  // the extension bit is has_dsap's, not the address's
  EXPECT_EQ(encode(a, out, sizeof out), 0u);
  Telegram token;
  token.kind = Kind::token;
  token.da = 0x83;
  EXPECT_EQ(encode(token, out, sizeof out), 0u);
  Telegram sc;
  sc.kind = Kind::short_ack;
  EXPECT_EQ(encode(sc, out, 0), 0u);
  EXPECT_EQ(encode(sc, out, 1), 1u);
  EXPECT_EQ(out[0], 0xE5);
}

// One damaged octet of an otherwise good telegram, and what decode calls it.
TEST(DpFdl, DecodeRejectsByName) {
  struct Row {
    Bytes bytes;
    Error error;
  };
  const Row rows[] = {
      {{0x10, 0x05, 0x02, 0x49, 0x51, 0x16}, Error::frame_check},
      {{0x10, 0x05, 0x02, 0x49, 0x50, 0x17}, Error::end_delimiter},
      {{0x68, 0x05, 0x06, 0x68, 0x85, 0x82, 0x6D, 0x3C, 0x3E, 0xEE, 0x16}, Error::length_mismatch},
      {{0x68, 0x03, 0x03, 0x68, 0x05, 0x02, 0x7D, 0x84, 0x16}, Error::length_out_of_range},
      {{0x68, 0xFA}, Error::length_out_of_range},
      {{0x68, 0x05, 0x05, 0x69}, Error::second_delimiter},
      {{0x00, 0x10}, Error::start_delimiter},
      {{0x16}, Error::start_delimiter},
      // DA bit 7 in an SD1: a DSAP octet is announced, there is no data.
      {{0x10, 0x85, 0x02, 0x49, 0xD0, 0x16}, Error::address_extension},
      // Both bits set, one data octet.
      {{0x68, 0x04, 0x04, 0x68, 0x85, 0x82, 0x6D, 0x3C, 0xB0, 0x16}, Error::address_extension},
      {{0xDC, 0x83, 0x02}, Error::token_address},
      {{0xDC, 0x03, 0x82}, Error::token_address},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.bytes));
    Telegram t;
    const Decoded d = decode(r.bytes.data(), r.bytes.size(), t);
    EXPECT_EQ(d.error, r.error) << error_name(d.error);
    EXPECT_STRNE(error_name(d.error), error_name(Error::none));
  }
}

TEST(DpFdl, FunctionCodesAndTheirNames) {
  EXPECT_EQ(request_fc(Request::srd_high, FCB_FIRST), 0x6D);
  EXPECT_EQ(request_fc(Request::srd_low, fc::FCV), 0x5C);
  EXPECT_EQ(request_fc(Request::sdn_high, 0), 0x46);
  EXPECT_EQ(request_fc(Request::fdl_status, 0), 0x49);
  EXPECT_EQ(response_fc(Response::dl), 0x08);
  EXPECT_EQ(response_fc(Response::ok, StationType::master_in_ring), 0x30);
  struct Row {
    std::uint8_t fc;
    const char* name;
  };
  const Row rows[] = {{0x6D, "SRD_high"},    {0x5C, "SRD_low"},  {0x46, "SDN_high"},   {0x44, "SDN_low"},
                      {0x43, "SDA_low"},     {0x45, "SDA_high"}, {0x49, "FDL_status"}, {0x4E, "Ident"},
                      {0x4F, "LSAP_status"}, {0x47, "MSRD"},     {0x41, "reserved"},   {0x00, "OK"},
                      {0x01, "UE"},          {0x02, "RR"},       {0x03, "RS"},         {0x08, "DL"},
                      {0x09, "NR"},          {0x0A, "DH"},       {0x0C, "RDL"},        {0x0D, "RDH"},
                      {0x04, "reserved"},    {0x20, "OK"}};
  for (const Row& r : rows) EXPECT_STREQ(fc_name(r.fc), r.name) << std::hex << int(r.fc);
  EXPECT_TRUE(is_request(0x6D));
  EXPECT_FALSE(is_request(0x08));
  EXPECT_EQ(station_type_of(0x20), StationType::master_ready);
}

// First request FCV 0 FCB 1; FCV 1 and FCB toggling on every valid answer; a
// repeat keeps the bits; a lost station starts over.
TEST(DpFdl, FrameCountBit) {
  FrameCount f;
  const std::uint8_t FCB = fc::FCB, FCV = fc::FCV;
  EXPECT_EQ(frame_count_bits(f), FCB);
  EXPECT_EQ(frame_count_bits(f), FCB_FIRST);
  frame_count_answered(f);
  EXPECT_EQ(frame_count_bits(f), FCV);
  EXPECT_EQ(frame_count_bits(f), FCV) << "a repeat keeps its bits";
  frame_count_answered(f);
  EXPECT_EQ(frame_count_bits(f), FCV | FCB);
  frame_count_answered(f);
  EXPECT_EQ(frame_count_bits(f), FCV);
  frame_count_restart(f);
  EXPECT_EQ(frame_count_bits(f), FCB);
  frame_count_answered(f);
  EXPECT_EQ(frame_count_bits(f), FCV);
}
