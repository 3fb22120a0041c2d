// The DP services: what the builders send against telegrams written out by
// hand, the parsers on the slave's and the master's side, configuration
// octets to byte counts, extended diagnosis blocks, and the timing table.
#include <gtest/gtest.h>

#include "dp/services.h"
#include "dp/timing.h"
#include "telegrams.h"

using namespace dp;
using namespace dp::fdl;
using namespace dp_test;

namespace {

// An encode that returns 0 fails the test and yields an empty vector, so the comparison that
// follows fails too.
Bytes bytes_of(const Telegram& t) {
  std::uint8_t out[MAX_TELEGRAM];
  const std::size_t n = encode(t, out, sizeof out);
  EXPECT_NE(n, 0u);
  return Bytes(out, out + n);
}

// A decode error fails the test, but whatever the telegram holds is still returned.
Telegram decoded(const Bytes& b) {
  Telegram t;
  EXPECT_EQ(decode(b.data(), b.size(), t).error, Error::none);
  return t;
}

// The octets the hand telegrams SET_PRM_REQ and CHK_CFG_REQ carry; 0x13 and 0x23 are 4 octets in
// and 4 out, as ConfigurationToByteCounts shows.
const std::uint8_t USER_PRM[] = {0x00, 0xE5, 0x16};
const std::uint8_t CFG[] = {0x13, 0x23};

}  // namespace

// Each builder fills t, and its encoding must match the hand telegram octet for octet; the last
// numeric argument carries the frame count bits (FCB_FIRST, FCV, FCV|FCB), which the hand
// telegrams were written with.
TEST(DpServices, RequestsAreTheHandTelegrams) {
  Telegram t;
  ASSERT_TRUE(slave_diag_request(t, 5, 2, FCB_FIRST));
  EXPECT_EQ(bytes_of(t), DIAG_REQ);

  SetPrm prm;
  prm.station_status = station_status::LOCK_REQ | station_status::WD_ON;
  prm.wd_fact_1 = prm.wd_fact_2 = 10;
  prm.min_tsdr = 11;
  prm.ident = 0x1234;
  prm.user_prm = USER_PRM;
  prm.user_prm_length = sizeof USER_PRM;
  ASSERT_TRUE(set_prm_request(t, 5, 2, fc::FCV, prm));
  EXPECT_EQ(bytes_of(t), SET_PRM_REQ);

  ASSERT_TRUE(chk_cfg_request(t, 5, 2, fc::FCV | fc::FCB, CFG, sizeof CFG));
  EXPECT_EQ(bytes_of(t), CHK_CFG_REQ);
  ASSERT_TRUE(get_cfg_request(t, 5, 2, fc::FCV | fc::FCB));
  EXPECT_EQ(bytes_of(t), GET_CFG_REQ);

  const std::uint8_t out8[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out2[2] = {0xAA, 0x55};
  // The frame follows the output length: no outputs gives SD1, exactly 8 octets SD3, the
  // fixed-length frame, and 2 octets SD2.
  ASSERT_TRUE(data_exchange_request(t, 5, 2, fc::FCV, nullptr, 0));
  EXPECT_EQ(bytes_of(t), DX_REQ_SD1);
  ASSERT_TRUE(data_exchange_request(t, 5, 2, fc::FCV, out8, 8));
  EXPECT_EQ(bytes_of(t), DX_REQ_SD3);
  ASSERT_TRUE(data_exchange_request(t, 5, 2, fc::FCV | fc::FCB, out2, 2));
  EXPECT_EQ(bytes_of(t), DX_REQ_SD2);

  // Global control takes only the master's address and no slave's.
  ASSERT_TRUE(global_control_request(t, 2, {control::CLEAR_DATA, control::ALL_GROUPS}));
  EXPECT_EQ(bytes_of(t), GLOBAL_CONTROL_CLEAR);
  ASSERT_TRUE(fdl_status_request(t, 5, 2));
  EXPECT_EQ(bytes_of(t), FDL_STATUS_REQ);
}

TEST(DpServices, AnswersAreTheHandTelegrams) {
  Telegram t;
  SlaveDiag d;
  d.status1 = diag::STATION_NOT_READY;
  d.status2 = diag::STATUS2_ONE | diag::PRM_REQ;
  d.ident = 0x1234;
  // Answers are built against the decoded request they reply to, so one hand request serves for
  // several answers.
  ASSERT_TRUE(slave_diag_response(t, decoded(DIAG_REQ), d));
  EXPECT_EQ(bytes_of(t), DIAG_RES_SD3);

  const std::uint8_t ext[] = {0x03, 0xE5, 0xDC};
  d.status1 = diag::EXT_DIAG;
  d.status2 = diag::STATUS2_ONE | diag::WD_ON;
  d.master_address = 2;
  d.ext = ext;
  d.ext_length = sizeof ext;
  ASSERT_TRUE(slave_diag_response(t, decoded(DIAG_REQ), d));
  EXPECT_EQ(bytes_of(t), DIAG_RES_EXT);

  const std::uint8_t in3[] = {0x10, 0x20, 0x30};
  ASSERT_TRUE(data_exchange_response(t, decoded(DX_REQ_SD2), in3, 3, false));
  EXPECT_EQ(bytes_of(t), DX_RES);
  // No inputs: SC; a diagnosis pending is DH, with or without inputs.
  ASSERT_TRUE(data_exchange_response(t, decoded(DX_REQ_SD2), nullptr, 0, false));
  EXPECT_EQ(bytes_of(t), SHORT_ACK);
  ASSERT_TRUE(data_exchange_response(t, decoded(DX_REQ_SD2), nullptr, 0, true));
  // SD1 with FC 0x0A; its check octet is the sum 0x02 + 0x05 + 0x0A = 0x11.
  EXPECT_EQ(bytes_of(t), (Bytes{0x10, 0x02, 0x05, 0x0A, 0x11, 0x16}));
  ASSERT_TRUE(data_exchange_response(t, decoded(DX_REQ_SD2), in3, 3, true));
  // SD2 with length 6 (three address and control octets plus three inputs); check octet 0x02 +
  // 0x05 + 0x0A + 0x10 + 0x20 + 0x30 = 0x71.
  EXPECT_EQ(bytes_of(t), (Bytes{0x68, 0x06, 0x06, 0x68, 0x02, 0x05, 0x0A, 0x10, 0x20, 0x30, 0x71, 0x16}));

  ASSERT_TRUE(fdl_status_response(t, decoded(FDL_STATUS_REQ)));
  EXPECT_EQ(bytes_of(t), FDL_STATUS_RES);
  short_ack(t);
  EXPECT_EQ(bytes_of(t), SHORT_ACK);
}

// Each limit is tried one over (refused) and, where given, exactly at the limit (accepted); the
// largest configuration and the largest user parameters each fill exactly MAX_TELEGRAM.
TEST(DpServices, BuildersRefuseWhatDoesNotFit) {
  Telegram t;
  std::uint8_t big[MAX_UNIT + 1] = {};
  EXPECT_FALSE(slave_diag_request(t, 127, 2, 0)) << "127 is the broadcast address";
  EXPECT_FALSE(slave_diag_request(t, 5, 128, 0));
  EXPECT_FALSE(data_exchange_request(t, 5, 2, 0, big, MAX_IO + 1));
  EXPECT_TRUE(data_exchange_request(t, 5, 2, 0, big, MAX_IO));
  EXPECT_FALSE(chk_cfg_request(t, 5, 2, 0, big, 0)) << "Chk_Cfg without configuration";
  EXPECT_FALSE(chk_cfg_request(t, 5, 2, 0, big, MAX_CFG + 1));
  EXPECT_TRUE(chk_cfg_request(t, 5, 2, 0, big, MAX_CFG));
  EXPECT_EQ(bytes_of(t).size(), MAX_TELEGRAM);
  SetPrm prm;
  prm.user_prm = big;
  prm.user_prm_length = MAX_USER_PRM;
  EXPECT_TRUE(set_prm_request(t, 5, 2, 0, prm));
  EXPECT_EQ(bytes_of(t).size(), MAX_TELEGRAM);
  prm.user_prm_length = MAX_USER_PRM + 1;
  EXPECT_FALSE(set_prm_request(t, 5, 2, 0, prm));
  SlaveDiag d;
  d.ext = big;
  // The diagnosis is DIAG_STANDARD octets plus the extension, so this is one octet over MAX_IO in
  // all.
  d.ext_length = MAX_IO - DIAG_STANDARD + 1;
  EXPECT_FALSE(slave_diag_response(t, decoded(DIAG_REQ), d));
}

TEST(DpServices, SlaveSideParsesTheRequests) {
  struct Row {
    const Bytes* request;
    Service service;
  };
  const Row rows[] = {{&DIAG_REQ, Service::slave_diag},
                      {&SET_PRM_REQ, Service::set_prm},
                      {&CHK_CFG_REQ, Service::chk_cfg},
                      {&GET_CFG_REQ, Service::get_cfg},
                      {&DX_REQ_SD1, Service::data_exchange},
                      {&DX_REQ_SD3, Service::data_exchange},
                      {&DX_REQ_SD2, Service::data_exchange},
                      {&GLOBAL_CONTROL_CLEAR, Service::global_control},
                      {&FDL_STATUS_REQ, Service::fdl_status},
                      {&DIAG_RES_SD3, Service::unknown},
                      {&DX_RES, Service::unknown},
                      {&SHORT_ACK, Service::unknown},
                      {&TOKEN, Service::unknown}};
  // Service names are compared so that a failure prints them readably; answers and the token must
  // come out as unknown on the slave's side.
  for (const Row& r : rows)
    EXPECT_STREQ(service_name(service_of(decoded(*r.request))), service_name(r.service))
        << testing::PrintToString(*r.request);

  const Telegram sp = decoded(SET_PRM_REQ);
  SetPrm prm;
  ASSERT_TRUE(parse_set_prm(sp.data, sp.length, prm));
  EXPECT_EQ(prm.station_status, station_status::LOCK_REQ | station_status::WD_ON);
  EXPECT_EQ(prm.wd_fact_1, 10);
  EXPECT_EQ(prm.wd_fact_2, 10);
  // 10 × 10 = 100 watchdog units give 1000 ms, so one unit is 10 ms.
  EXPECT_EQ(watchdog_ms(prm), 1000u);
  EXPECT_EQ(prm.min_tsdr, 11);
  EXPECT_EQ(prm.ident, 0x1234);
  EXPECT_EQ(prm.group_ident, 0);
  EXPECT_EQ(Bytes(prm.user_prm, prm.user_prm + prm.user_prm_length), Bytes(USER_PRM, USER_PRM + 3));
  // PRM_STANDARD octets is the shortest Set_Prm accepted, and at exactly that length there are no
  // user parameters.
  EXPECT_FALSE(parse_set_prm(sp.data, PRM_STANDARD - 1, prm));
  EXPECT_TRUE(parse_set_prm(sp.data, PRM_STANDARD, prm));
  EXPECT_EQ(prm.user_prm_length, 0u);

  const Telegram gc = decoded(GLOBAL_CONTROL_CLEAR);
  GlobalControl g;
  ASSERT_TRUE(parse_global_control(gc.data, gc.length, g));
  EXPECT_EQ(g.command, control::CLEAR_DATA);
  EXPECT_EQ(g.group_select, control::ALL_GROUPS);
  // One octet is too short for a global control.
  EXPECT_FALSE(parse_global_control(gc.data, 1, g));
}

TEST(DpServices, MasterSideParsesTheDiagnosis) {
  const Telegram t = decoded(DIAG_RES_EXT);
  SlaveDiag d;
  ASSERT_TRUE(parse_slave_diag(t.data, t.length, d));
  EXPECT_EQ(d.status1, diag::EXT_DIAG);
  EXPECT_EQ(d.status2, diag::STATUS2_ONE | diag::WD_ON);
  EXPECT_EQ(d.status3, 0);
  EXPECT_EQ(d.master_address, 2);
  EXPECT_EQ(d.ident, 0x1234);
  ASSERT_EQ(d.ext_length, 3u);
  // ext points into the telegram's own data just past the six standard octets, so the telegram
  // must outlive d.
  EXPECT_EQ(d.ext, t.data + 6);
  // Five octets are fewer than the standard diagnosis.
  EXPECT_FALSE(parse_slave_diag(t.data, 5, d));

  std::size_t at = 0;
  ExtBlock b;
  ExtDiagError e;
  ASSERT_TRUE(next_ext_block(d.ext, d.ext_length, at, b, e));
  EXPECT_EQ(b.kind, ExtBlockKind::device);
  EXPECT_EQ(b.length, 3u);
  // Past the last block the call returns false with error none, which is the clean end rather than
  // a fault.
  EXPECT_FALSE(next_ext_block(d.ext, d.ext_length, at, b, e));
  EXPECT_EQ(e, ExtDiagError::none);
}

TEST(DpServices, ExtendedDiagnosisBlocks) {
  struct Row {
    Bytes ext;
    std::vector<ExtBlockKind> kinds;
    std::vector<std::size_t> lengths;
    ExtDiagError end;
  };
  // A header's top two bits give the kind and its low six bits the length with the header: 0x42 is
  // an identifier block of 2, 0x04 a device block of 4, 0x80 a channel of 3 octets; 0xC2 is the
  // reserved kind, 0x00 a length of 0, and 0x44 or a lone 0x80 with 0x01 ask for more octets than
  // there are.
  const Row rows[] = {
      // identifier block of 2 (header + one octet: identifier 0 and 3), a
      // channel (identifier 0, channel 1 input, type bit, short circuit),
      // a device block of 4.
      {{0x42, 0x09, 0x80, 0x41, 0x21, 0x04, 0xAA, 0xBB, 0xCC},
       {ExtBlockKind::identifier, ExtBlockKind::channel, ExtBlockKind::device},
       {2, 3, 4},
       ExtDiagError::none},
      {{0xC2, 0x00}, {}, {}, ExtDiagError::reserved_header},
      {{0x42, 0x01, 0x00}, {ExtBlockKind::identifier}, {2}, ExtDiagError::zero_length},
      {{0x44, 0x01, 0x02}, {}, {}, ExtDiagError::truncated},
      {{0x80, 0x01}, {}, {}, ExtDiagError::truncated},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.ext));
    std::size_t at = 0;
    ExtBlock b;
    ExtDiagError e = ExtDiagError::none;
    std::vector<ExtBlockKind> kinds;
    std::vector<std::size_t> lengths;
    // The loop stops at the first false, and e then tells a clean end from the fault that stopped
    // it.
    while (next_ext_block(r.ext.data(), r.ext.size(), at, b, e)) {
      kinds.push_back(b.kind);
      lengths.push_back(b.length);
    }
    EXPECT_EQ(kinds, r.kinds);
    EXPECT_EQ(lengths, r.lengths);
    EXPECT_EQ(e, r.end) << ext_diag_error_name(e);
  }
}

// A general octet has its direction in bits 4 and 5 (01 in, 10 out, 11 both), bit 6 for words and
// the count minus one in the low four bits: 0xDF is 16 words in, 32 octets. 0x00 is an empty slot.
// Directions 00 with a nonzero low nibble are special: bits 7 and 6 ask for an output and/or an
// input length octet, and the low nibble counts manufacturer octets, so 0xC1 0x01 0x03 0xAA is 2
// out, 4 in and one manufacturer octet.
TEST(DpServices, ConfigurationToByteCounts) {
  struct Row {
    Bytes cfg;
    std::size_t inputs, outputs;
    CfgError error;
    std::size_t at;
  };
  // Seven of these make 224 input octets; the eighth, at index 7, would make 256 and is refused.
  const Bytes words_in(16, 0x5F);  // 16 x 16 words in = 512 octets
  const Row rows[] = {
      {{0x13, 0x23}, 4, 4, CfgError::none, 2},
      {{0x31}, 2, 2, CfgError::none, 1},                    // 2 octets in and out
      {{0x50}, 2, 0, CfgError::none, 1},                    // 1 word in
      {{0xDF, 0xE0}, 32, 2, CfgError::none, 2},             // 16 words in consistent, 1 word out
      {{0xF3}, 8, 8, CfgError::none, 1},                    // 4 words in and out
      {{0x00, 0x00, 0x10}, 1, 0, CfgError::none, 3},        // empty slots
      {{0x40, 0x83}, 0, 4, CfgError::none, 2},              // special: an output length octet
      {{0x80, 0x47}, 16, 0, CfgError::none, 2},             // special: 8 words in
      {{0xC1, 0x01, 0x03, 0xAA}, 4, 2, CfgError::none, 4},  // out 2, in 4, one manufacturer octet
      {{0x02, 0xAA, 0xBB, 0x21}, 0, 2, CfgError::none, 4},  // two manufacturer octets only
      {{0xC0, 0x01}, 0, 0, CfgError::truncated, 0},
      {{0x13, 0x42}, 4, 0, CfgError::truncated, 1},
      {{0x13, 0x80}, 4, 0, CfgError::truncated, 1},
      {words_in, 224, 0, CfgError::inputs_too_long, 7},
      {Bytes(16, 0x6F), 0, 224, CfgError::outputs_too_long, 7},
      {Bytes(MAX_CFG + 1, 0x00), 0, 0, CfgError::too_long, 0},
      {Bytes(MAX_CFG, 0x00), 0, 0, CfgError::none, MAX_CFG},
      {{}, 0, 0, CfgError::none, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.cfg));
    const IoCounts c = cfg_io_counts(r.cfg.data(), r.cfg.size());
    EXPECT_EQ(c.error, r.error) << cfg_error_name(c.error);
    EXPECT_EQ(c.at, r.at);
    // The counts are checked only where they are the totals of the octets read before the stop;
    // for a length fault they are left unchecked.
    if (r.error == CfgError::none || r.error == CfgError::truncated) {
      EXPECT_EQ(c.inputs, r.inputs);
      EXPECT_EQ(c.outputs, r.outputs);
    }
  }
}

TEST(DpTiming, TableByBaudRateCode) {
  struct Row {
    std::uint32_t code, baud, tsl, max_tsdr, tid1;
  };
  // TID1 = 35 + 2 TSET + TQUI.
  const Row rows[] = {{0, 9600, 100, 60, 37},
                      {6, 1500000, 300, 150, 37},
                      {9, 12000000, 1000, 800, 76},
                      {11, 45450, 640, 400, 225},
                      {7, 3000000, 400, 250, 46}};
  for (const Row& r : rows) {
    const BusTiming* t = timing_for_code(r.code);
    ASSERT_NE(t, nullptr) << r.code;
    EXPECT_EQ(t->baud, r.baud);
    EXPECT_EQ(t->tsl, r.tsl);
    EXPECT_EQ(t->max_tsdr, r.max_tsdr);
    EXPECT_EQ(tid1(*t), r.tid1);
  }
  // Codes outside the table, including one beyond 16 bits, give a null pointer.
  for (std::uint32_t code : {5u, 12u, 255u, 0x10000u}) EXPECT_EQ(timing_for_code(code), nullptr) << code;
  // Every row must keep these orderings, not only the rows listed above.
  for (const BusTiming& t : TIMING_TABLE) {
    EXPECT_GE(tid1(t), tid1_least(t)) << int(t.code);
    EXPECT_GE(tid1(t), TSYN) << int(t.code);
    EXPECT_GT(t.tsl, t.max_tsdr) << "an answer at max_TSDR must start within the slot time, code " << int(t.code);
    EXPECT_GE(tid2(t), t.max_tsdr);
  }
  // tsdr never goes below 11: 0 becomes 11, while 60 stays 60.
  EXPECT_EQ(tsdr(0), 11u);
  EXPECT_EQ(tsdr(11), 11u);
  EXPECT_EQ(tsdr(60), 60u);
  // One SD3 request and SD3 answer at 12 Mbit/s: 28 characters of 11 bits.
  EXPECT_EQ(wire_bits(28), 308u);
  // 308 bits at 12 Mbit/s are 25666.7 ns, rounded up to 25667; 11 bits at 45450 bit/s are 242024.2
  // ns, rounded up to 242025.
  EXPECT_EQ(bits_to_ns(308, 12000000), 25667u);
  EXPECT_EQ(bits_to_ns(11, 45450), 242025u);
}
