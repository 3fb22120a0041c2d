// The stream framer: hand-made telegrams fed byte by byte and in random
// chunks, garbage before and between them, each rejection by name, and the
// telegram that hides in a false start's octets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "dp/fdl.h"
#include "telegrams.h"

using namespace dp::fdl;
using namespace dp_test;

namespace {

// What the framer reported: a telegram (re-encoded) or a rejection.
struct Event {
  bool telegram;
  Error error;
  Bytes bytes;
  bool operator==(const Event& o) const { return telegram == o.telegram && error == o.error && bytes == o.bytes; }
};
void PrintTo(const Event& e, std::ostream* os) {
  if (e.telegram)
    *os << "telegram " << testing::PrintToString(e.bytes);
  else
    *os << "rejected: " << error_name(e.error);
}
Event tel(const Bytes& b) { return {true, Error::none, b}; }
Event rej(Error e) { return {false, e, {}}; }

// Feeds `stream` in pieces of the given sizes (the last piece takes the rest).
std::vector<Event> feed(const Bytes& stream, const std::vector<std::size_t>& pieces) {
  Framer f;
  Telegram t;
  std::vector<Event> events;
  std::size_t at = 0, piece = 0;
  while (at < stream.size()) {
    std::size_t n = piece < pieces.size() ? pieces[piece++] : stream.size() - at;
    if (n > stream.size() - at) n = stream.size() - at;
    const std::uint8_t* p = stream.data() + at;
    for (;;) {
      const FramerResult r = framer_feed(f, p, n, t);
      EXPECT_LE(r.consumed, n);
      p += r.consumed;
      n -= r.consumed;
      at += r.consumed;
      if (r.status == FramerStatus::need_more) {
        EXPECT_EQ(n, 0u) << "need_more with input left";
        break;
      }
      if (r.status == FramerStatus::telegram) {
        std::uint8_t out[MAX_TELEGRAM];
        const std::size_t len = encode(t, out, sizeof out);
        // The telegram is exactly the stream's octets it ended at.
        const std::size_t end = at - framer_pending(f);
        EXPECT_TRUE(len > 0 && end >= len && std::equal(out, out + len, stream.begin() + std::ptrdiff_t(end - len)));
        events.push_back(tel(Bytes(out, out + len)));
      } else {
        EXPECT_NE(r.error, Error::none);
        events.push_back(rej(r.error));
      }
    }
  }
  return events;
}

std::vector<std::size_t> bytewise(const Bytes& b) { return std::vector<std::size_t>(b.size(), 1); }

std::vector<std::size_t> random_pieces(const Bytes& b, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(0, 40);
  std::vector<std::size_t> pieces;
  for (std::size_t total = 0; total < b.size();) {
    pieces.push_back(size(rng));
    total += pieces.back();
  }
  return pieces;
}

// The same events whatever the chunking: whole, byte by byte, random chunks.
void expect_events(const Bytes& stream, const std::vector<Event>& want) {
  EXPECT_EQ(feed(stream, {}), want) << "whole";
  EXPECT_EQ(feed(stream, bytewise(stream)), want) << "byte by byte";
  for (unsigned seed = 1; seed <= 20; ++seed) EXPECT_EQ(feed(stream, random_pieces(stream, seed)), want) << seed;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace

TEST(DpFramer, BackToBackTelegramsInAnyChunking) {
  Bytes stream;
  std::vector<Event> want;
  for (const HandTelegram& h : all_hand_telegrams()) {
    stream.insert(stream.end(), h.bytes.begin(), h.bytes.end());
    want.push_back(tel(h.bytes));
  }
  expect_events(stream, want);
}

// 0xE5 (SC), 0xDC (SD4), 0x16 (ED) and 0x68 inside a telegram's data are data.
TEST(DpFramer, DelimiterOctetsInsideDataAreData) {
  expect_events(DIAG_RES_EXT, {tel(DIAG_RES_EXT)});
  expect_events(SET_PRM_REQ, {tel(SET_PRM_REQ)});
  const Bytes inside = {0x68, 0x0B, 0x0B, 0x68, 0x05, 0x02, 0x7D, 0xE5, 0xDC,
                        0x68, 0x10, 0xA2, 0x16, 0xE5, 0xE5, 0x3F, 0x16};
  // FCS by hand: 05+02+7D+E5+DC+68+10+A2+16+E5+E5 = 0x53F -> 0x3F.
  expect_events(inside, {tel(inside)});
}

TEST(DpFramer, GarbageBeforeAndBetweenIsReportedOncePerRun) {
  const Bytes stream = cat({{0x00, 0xFF, 0x11, 0x16}, DIAG_REQ, {0x3C, 0x3E, 0x7F}, SHORT_ACK, {0x01}, DX_RES, TOKEN});
  expect_events(stream, {rej(Error::start_delimiter), tel(DIAG_REQ), rej(Error::start_delimiter), tel(SHORT_ACK),
                         rej(Error::start_delimiter), tel(DX_RES), tel(TOKEN)});
}

// Each damage is named on its own, and the good telegram after it is found.
TEST(DpFramer, EachRejectionByNameThenTheNextTelegram) {
  struct Row {
    Bytes damaged;
    Error error;
  };
  const Row rows[] = {
      {{0x10, 0x05, 0x02, 0x49, 0x51, 0x16}, Error::frame_check},
      {{0xA2, 0x05, 0x02, 0x5D, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x89, 0x16}, Error::frame_check},
      {{0x10, 0x05, 0x02, 0x49, 0x50, 0x00}, Error::end_delimiter},
      {{0x68, 0x05, 0x06, 0x68, 0x85, 0x82, 0x6D, 0x3C, 0x3E, 0xEE, 0x16}, Error::length_mismatch},
      {{0x68, 0x03, 0x03, 0x68, 0x05, 0x02, 0x7D, 0x84, 0x16}, Error::length_out_of_range},
      {{0x68, 0xFA, 0xFA, 0x68}, Error::length_out_of_range},
      {{0x68, 0x00}, Error::length_out_of_range},
      {{0x68, 0x05, 0x05, 0x00, 0x85, 0x82, 0x6D, 0x3C, 0x3E, 0xEE, 0x16}, Error::second_delimiter},
      {{0x33, 0x44}, Error::start_delimiter},
      {{0x10, 0x85, 0x02, 0x49, 0xD0, 0x16}, Error::address_extension},
      {{0xDC, 0x83, 0x02}, Error::token_address},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.damaged));
    const Bytes stream = cat({r.damaged, FDL_STATUS_REQ});
    for (const auto& pieces : {std::vector<std::size_t>{}, bytewise(stream), random_pieces(stream, 7)}) {
      const std::vector<Event> ev = feed(stream, pieces);
      ASSERT_FALSE(ev.empty());
      EXPECT_EQ(ev.front(), rej(r.error));
      std::vector<Event> telegrams;
      for (const Event& e : ev)
        if (e.telegram) telegrams.push_back(e);
      EXPECT_EQ(telegrams, std::vector<Event>{tel(FDL_STATUS_REQ)});
    }
  }
}

// A false start's octets are searched again: the real telegram that began
// inside them is found, however late the false start was found out.
TEST(DpFramer, TelegramInsideAFalseStartIsFound) {
  // 68 07 then 0x10: LEr 0x10 is not LE; the SD1 starting at 0x10 is whole.
  expect_events(cat({{0x68, 0x07}, FDL_STATUS_REQ}), {rej(Error::length_mismatch), tel(FDL_STATUS_REQ)});
  // A well-formed SD2 head (68 04 04 68) whose FCS fails only at its end,
  // with the SD1 as its DA..ED: the octets after its start hold a second
  // false start (68 10 05) and then the SD1.
  expect_events(cat({{0x68, 0x04, 0x04, 0x68}, FDL_STATUS_REQ, SHORT_ACK}),
                {rej(Error::frame_check), rej(Error::length_mismatch), tel(FDL_STATUS_REQ), tel(SHORT_ACK)});
  // A whole telegram among a false start's octets (the SC) with the start of
  // the next one after it (10 05 02 49 50 of the SD1, its ED still to come):
  // both are found. 68 04 04 68 E5 10 05 02 49 50 ends in 0x50, not ED.
  expect_events(cat({{0x68, 0x04, 0x04, 0x68, 0xE5}, FDL_STATUS_REQ}),
                {rej(Error::end_delimiter), rej(Error::length_mismatch), tel(SHORT_ACK), tel(FDL_STATUS_REQ)});
}

TEST(DpFramer, ResetDropsAPartialTelegram) {
  Framer f;
  Telegram t;
  const FramerResult part = framer_feed(f, DIAG_REQ.data(), 6, t);
  EXPECT_EQ(part.status, FramerStatus::need_more);
  EXPECT_EQ(part.consumed, 6u);
  framer_reset(f);
  const FramerResult r = framer_feed(f, FDL_STATUS_REQ.data(), FDL_STATUS_REQ.size(), t);
  EXPECT_EQ(r.status, FramerStatus::telegram);
  EXPECT_EQ(r.consumed, FDL_STATUS_REQ.size());
  EXPECT_EQ(t.fc, 0x49);
}
