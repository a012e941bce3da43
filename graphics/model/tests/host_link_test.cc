// The model's sender against a real receiver window: what it puts into the
// record and its argument block, how it reads the answer, and what it does
// without a window or an answer.
#include "graphics/model/host_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/wnd/wnd_msg.h"

namespace {

// A host window: answers the codes it is told to, keeps a copy of every
// record and of the first slots behind it.
class Receiver : public plat::WndObject {
 public:
  // Returning false leaves a message to the window's own handling. A record that HmiRequestFrom
  // refuses is still reported as handled, with result 0, so its sender learns of the refusal only
  // from a dwAck that stays unset.
  bool OnMessage(HWND, UINT msg, WPARAM w, LPARAM l, LRESULT* result) override {
    if (msg != WM_HMIREQUEST) return false;
    *result = 0;
    HmiRequest* rec = HmiRequestFrom(w, l);
    if (rec == nullptr) {
      ++ignored;
      return true;
    }
    // Copied before any answer is written, so seen holds the record as the sender built it. pArg
    // is only an address, which is why the slot bytes are saved separately in args.
    seen.push_back(*rec);
    std::memset(args, 0, sizeof args);
    // copySlots stays 0 unless a test knows that pArg leads to at least that many slots of 8
    // bytes. NotifyHost may pass a plain string there, which is shorter than a block.
    if (rec->pArg != 0 && copySlots > 0) std::memcpy(args, reinterpret_cast<void*>(rec->pArg), copySlots * 8);
    if (!ack) {
      rec->dwAck = 0;
      return true;
    }
    // Without this write nResult keeps what the sender put there, which is how a test gets to see
    // the preset.
    if (writeResult) rec->nResult = answer;
    // Slot 1 carries the address of the caller's CBaseVal, so the status lands directly in the
    // caller's variable. An unacknowledged request has returned by now and leaves it alone.
    if (rec->nCode == PIC_GETTAGVAL) {
      auto* block = reinterpret_cast<HmiArgBlock*>(rec->pArg);
      HmiSlotAsPtr<CBaseVal>(block->slot[1])->status = status;
    }
    rec->dwAck = HMIREQ_ACK;
    return true;
  }
  std::vector<HmiRequest> seen;
  uint8_t args[8 * kHmiMaxSlots] = {};
  int copySlots = 0;
  int ignored = 0;
  bool ack = true;
  bool writeResult = true;
  int32_t answer = 0;
  uint8_t status = 0;
};

class HostLink : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = plat::CreatePlainWindow(0, RECT{0, 0, 10, 10});
    // The window holds the address of a fixture member. TearDown takes it back before destroying
    // the window, so nothing sent during destruction can reach rx_.
    plat::SetWindowObject(host_, &rx_);
  }
  void TearDown() override {
    plat::SetWindowObject(host_, nullptr);
    plat::DestroyWindow(host_);
  }
  HWND host_ = 0;
  Receiver rx_;
};

TEST_F(HostLink, ANullWindowAnswersOneAndTouchesNothing) {
  CHostLink link;
  t_qeltag tag{};
  char text[4] = "abc";
  int32_t word = 9;
  CBaseVal v{};
  CVarVal vv{};
  t_localtag lt{};
  EXPECT_EQ(link.TagGetAttr(&tag), 1);
  // With a window TagGetAttr sets this byte to 1 before it sends. The 0 here shows that the window
  // check comes before the marking.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&tag)[212], 0);
  EXPECT_EQ(link.TagQuery("*", "", -1, -1, nullptr, nullptr), 1);
  // With a window Ctrl clears its outputs first, so the unchanged "abc" and 9 below prove that the
  // call returned before doing so.
  EXPECT_EQ(link.Ctrl("1.2.3.4", 502, "d", "t", 1, 0, nullptr, nullptr, text, &word, nullptr), 1);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(word, 9);
  EXPECT_EQ(link.LocalTagDef(0, &lt), 1);
  EXPECT_EQ(link.WriteLocalVal("a", &v), 1);
  EXPECT_EQ(link.WriteLocalVar("a", &vv), 1);
  EXPECT_EQ(link.ReadLocalVal("a", &v), 1);
  EXPECT_EQ(link.ReadLocalVar("a", &vv), 1);
  EXPECT_EQ(link.GetTagVal("a", &v), 1);
  EXPECT_EQ(link.GetTagVarVal("a", &vv), 1);
  CNameBaseVal batch[2]{};
  CNameVarVal texts[1]{};
  EXPECT_EQ(link.ReadReal(batch, 2), 1);
  // ReadReal marks each status with 1 once there is a window to ask; without one the batch must
  // stay as the caller left it.
  EXPECT_EQ(batch[0].val.status, 0);
  EXPECT_EQ(link.ReadRealVars(texts, 1), 1);
  EXPECT_EQ(link.ReadRealVar("a", &vv), 1);
  HmiRequest rec{};
  EXPECT_FALSE(CHostLink::SendRecord(&rec, 0));
  EXPECT_FALSE(NotifyHost(0, PICN_GOTOPIC, 0, 0, 0, 0));
}

TEST_F(HostLink, TagValueNeedsTheAnswerAndAGoodStatus) {
  CHostLink link(host_);
  CBaseVal v{};
  struct Case {
    bool ack, writeResult;
    int32_t answer;
    uint8_t status;
    int want;
  } cases[] = {
      {true, false, 0, 0, 1},   // acknowledged without an answer: the preset 1
      {true, true, 0, 1, 1},    // answered, but the value's status is bad
      {true, true, 0, 0, 0},
      {true, true, 7, 0, 1},
      {false, true, 0, 0, 1},   // not acknowledged
  };
  for (const Case& c : cases) {
    rx_.ack = c.ack;
    rx_.writeResult = c.writeResult;
    rx_.answer = c.answer;
    rx_.status = c.status;
    // GetTagVal folds every outcome into 0 or 1: the answer 7 comes back as 1, whereas
    // ReadLocalVal hands its answer through unchanged.
    EXPECT_EQ(link.GetTagVal("T1", &v), c.want) << c.ack << c.writeResult << c.answer << int(c.status);
    EXPECT_EQ(rx_.seen.back().nCode, PIC_GETTAGVAL);
  }
}

TEST_F(HostLink, ResultsAreTheReceiversAnswerWhenAcknowledged) {
  CHostLink link(host_);
  t_localtag lt{};
  rx_.answer = 0;
  EXPECT_EQ(link.LocalTagDef(3, &lt), 0);
  rx_.answer = 1;
  EXPECT_EQ(link.LocalTagDef(99, &lt), 1);
  rx_.answer = 35;
  EXPECT_EQ(link.ReadLocalVal("x", nullptr), 35);
  // This reference points into the vector and holds only until the next request, whose push_back
  // may move the records. All its checks therefore come before the next ReadLocalVal.
  const HmiRequest& r = rx_.seen.back();
  EXPECT_EQ(r.nCode, HSV_READLOCALVAL);
  EXPECT_EQ(r.nReserved1, 0);
  EXPECT_EQ(r.nSenderId, 0);
  EXPECT_EQ(r.nArg, 0);
  rx_.ack = false;
  // The receiver's answer is still set to 35, but without an acknowledgement it is not used and
  // the caller gets 1.
  EXPECT_EQ(link.ReadLocalVal("x", nullptr), 1);

  // The tag record is marked before the host sees it.
  rx_.ack = true;
  rx_.answer = 0;
  t_qeltag tag{};
  EXPECT_EQ(link.TagGetAttr(&tag), 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&tag)[212], 1);
}

TEST_F(HostLink, ValueBatchesCarryTheirRecordsAndCount) {
  CHostLink link(host_);
  rx_.copySlots = 2;
  CNameBaseVal batch[3]{};
  // A stale status shows that marking overwrites old values. The receiver does not touch the
  // batch, so the 1 found in each record must come from ReadReal itself.
  batch[2].val.status = 67;
  rx_.answer = 31;
  EXPECT_EQ(link.ReadReal(batch, 3), 31);
  for (const CNameBaseVal& r : batch) EXPECT_EQ(r.val.status, 1);  // marked before asking
  uint64_t slots[2];
  std::memcpy(slots, rx_.args, sizeof slots);
  EXPECT_EQ(rx_.seen.back().nCode, HSV_READREAL);
  // The slot holds the address of the caller's own array, not of a copy, so a host can fill the
  // records in place. The count travels in the next slot.
  EXPECT_EQ(slots[0], HmiSlotPtr(batch));
  EXPECT_EQ(slots[1], 3u);

  CNameVarVal texts[2]{};
  rx_.answer = 0;
  EXPECT_EQ(link.ReadRealVars(texts, 2), 0);
  std::memcpy(slots, rx_.args, sizeof slots);
  EXPECT_EQ(rx_.seen.back().nCode, HSV_READREALVARS);
  EXPECT_EQ(slots[0], HmiSlotPtr(texts));
  EXPECT_EQ(slots[1], 2u);

  CVarVal one{};
  rx_.answer = 4;
  EXPECT_EQ(link.ReadRealVar("s1", &one), 4);
  std::memcpy(slots, rx_.args, sizeof slots);
  EXPECT_EQ(rx_.seen.back().nCode, HSV_READREALVAR);
  EXPECT_STREQ(HmiSlotAsPtr<const char>(slots[0]), "s1");
  EXPECT_EQ(slots[1], HmiSlotPtr(&one));
  rx_.ack = false;
  EXPECT_EQ(link.ReadReal(batch, 1), 1);
}

TEST_F(HostLink, TagQueryBlockSignExtendsFiltersAndKeepsTheCallbackWhole) {
  CHostLink link(host_);
  rx_.copySlots = 6;
  auto callback = +[](const t_qeltag*, int, void*) {};
  int user = 0;
  ASSERT_EQ(link.TagQuery("A*", "", -1, 5, callback, &user), 0);
  // The int -1 must fill all eight bytes of its slot. Zero extension would give 4294967295
  // instead, which no longer reads as -1.
  const uint8_t minus_one[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t five[8] = {0x05, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(rx_.args + 16, minus_one, 8), 0);
  EXPECT_EQ(std::memcmp(rx_.args + 24, five, 8), 0);
  uint64_t cb = 0;
  std::memcpy(&cb, rx_.args + 32, 8);
  // Compared over all 64 bits, because a pointer squeezed through a 32-bit field could lose its
  // upper half.
  EXPECT_EQ(cb, reinterpret_cast<uintptr_t>(callback));
  uint64_t u = 0;
  std::memcpy(&u, rx_.args + 40, 8);
  EXPECT_EQ(u, reinterpret_cast<uintptr_t>(&user));
}

TEST_F(HostLink, CtrlClearsItsOutputsAndZeroExtendsThePort) {
  CHostLink link(host_);
  rx_.copySlots = 11;
  rx_.ack = false;  // no answer at all: the outputs are cleared anyway
  char text[8] = "old";
  int32_t word = 77;
  // 0xFFFE is 65534 as a port, so its upper six bytes are zero; -2 has the same two low bytes but
  // fills the rest with 0xFF. The slots can be checked although the call fails, because the
  // receiver copies them before it looks at ack.
  EXPECT_EQ(link.Ctrl("10.0.0.1", 0xFFFE, "dev", "tag", -2, 4, "abcd", nullptr, text, &word, nullptr), 1);
  EXPECT_EQ(text[0], '\0');
  EXPECT_EQ(word, 0);
  const uint8_t port[8] = {0xFE, 0xFF, 0, 0, 0, 0, 0, 0};
  const uint8_t kind[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t len[8] = {0x04, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(rx_.args + 8, port, 8), 0);
  EXPECT_EQ(std::memcmp(rx_.args + 32, kind, 8), 0);
  EXPECT_EQ(std::memcmp(rx_.args + 40, len, 8), 0);
  uint64_t slot_text = 0;
  std::memcpy(&slot_text, rx_.args + 64, 8);
  EXPECT_EQ(slot_text, reinterpret_cast<uintptr_t>(text));
  EXPECT_EQ(rx_.seen.back().nCode, HSV_CTRL);
}

TEST_F(HostLink, AWrongGuardIsIgnored) {
  HmiRequest rec{};
  rec.nCode = HSV_TESTCONNECT;
  // The first attempt has one bit of the guard flipped, the second passes the bare record address
  // as the guard. Both must be dropped without touching the record, and SendRecord then delivers
  // the same record.
  WPARAM bad = HmiGuardOf(&rec) ^ 1;
  plat::SendMessageA(host_, WM_HMIREQUEST, bad, reinterpret_cast<LPARAM>(&rec));
  plat::SendMessageA(host_, WM_HMIREQUEST, reinterpret_cast<uintptr_t>(&rec), reinterpret_cast<LPARAM>(&rec));
  EXPECT_EQ(rx_.ignored, 2);
  EXPECT_TRUE(rx_.seen.empty());
  EXPECT_EQ(rec.dwAck, 0u);
  EXPECT_TRUE(CHostLink::SendRecord(&rec, host_));
  EXPECT_EQ(rec.dwAck, HMIREQ_ACK);
}

TEST_F(HostLink, NotifyHostPassesItsWordsAndReportsTheAcknowledgement) {
  const char* name = "pic2";
  EXPECT_TRUE(NotifyHost(host_, PICN_GOTOPIC, 4, 1000, 1000, reinterpret_cast<intptr_t>(name)));
  const HmiRequest& r = rx_.seen.back();
  EXPECT_EQ(r.nCode, PICN_GOTOPIC);
  EXPECT_EQ(r.nReserved1, 4);
  EXPECT_EQ(r.nSenderId, 1000);
  EXPECT_EQ(r.nArg, 1000);
  EXPECT_EQ(r.pArg, reinterpret_cast<intptr_t>(name));
  // This is the value as sent, since the copy was taken before the receiver wrote its answer.
  EXPECT_EQ(r.nResult, 0);
  EXPECT_EQ(r.nReserved2, 0);
  rx_.ack = false;
  EXPECT_FALSE(NotifyHost(host_, PICN_GOTOPIC, 0, 0, 0, 0));
  // A window that does not know the message at all.
  HWND plain = plat::CreatePlainWindow(0, RECT{0, 0, 1, 1});
  // No object is attached to this window, so nobody sets dwAck and the call reports false just as
  // for a refused request.
  EXPECT_FALSE(NotifyHost(plain, PICN_GOTOPIC, 0, 0, 0, 0));
  plat::DestroyWindow(plain);
}

}  // namespace
