// The operator and role table: record and block layouts, the defaults of a
// new database, login results, changes and their refusals, the group-48
// commands on whole frames, saving and loading the 16 KB block (also through
// the main volume), and the initial administrator password.
#include "server/service/srv_opt.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base_util.h"
#include "common/digest.h"
#include "server/log/srv_log.h"
#include "server/service/srv_main.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// MD5("qzvrm"), written out from an independent MD5 tool.
constexpr uint8_t kQzvrmDigest[16] = {0x7f, 0x6f, 0xbb, 0xaf, 0xa0, 0xc7, 0xf3, 0xea,
                                      0x4d, 0xe1, 0xa7, 0xac, 0xb9, 0x7a, 0x61, 0x80};

// Wraps the array so that a digest can be returned and copied by value.
struct Digest {
  uint8_t b[16];
};
Digest Md5Of(const char* text) {
  Digest d{};
  Md5String(text, d.b);
  return d;
}

// Captures the lines the table logs.
class CaptureLog : public CSrv_log {
 public:
  CaptureLog() { AllocBuffer(); }
  void OnLine(const char* line) override { lines.emplace_back(line); }
  // Counts lines, not occurrences: a line holding the needle twice counts once.
  int Count(const char* needle) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
  std::vector<std::string> lines;
};

// Least significant byte first, whatever the host's order: 0x20091104 is stored as 04 11 09 20.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
  b[at + 2] = static_cast<uint8_t>(v >> 16);
  b[at + 3] = static_cast<uint8_t>(v >> 24);
}
// Writes no terminator; the NUL comes from the zeroed buffer around it. Text of n characters or
// more fills the field to its end and leaves it unterminated.
void PutText(std::vector<uint8_t>& b, size_t at, const char* text, size_t n) {
  memcpy(b.data() + at, text, std::min(n, strlen(text)));
}

// Role and operator images written from the record tables.
std::vector<uint8_t> RoleBytes(const char* name, const char* desc, uint32_t rights) {
  // Name at 0, description at 16, rights at 96. The bytes from 100 to 127 stay zero, and the
  // comparisons expect them so.
  std::vector<uint8_t> b(128, 0);
  PutText(b, 0, name, 16);
  PutText(b, 16, desc, 80);
  Put32(b, 96, rights);
  return b;
}
std::vector<uint8_t> OperatorBytes(const char* name, const uint8_t* digest, const char* role, const char* desc,
                                   int32_t enabled) {
  // Name at 0, digest at 16, role name at 32, description at 48, flag at 128, zeros from 132 on.
  // The operator refers to its role by name, not by position.
  std::vector<uint8_t> b(160, 0);
  PutText(b, 0, name, 16);
  memcpy(b.data() + 16, digest, 16);
  PutText(b, 32, role, 16);
  PutText(b, 48, desc, 80);
  Put32(b, 128, static_cast<uint32_t>(enabled));
  return b;
}
// A 16 KB block with the given counts in its count words.
std::vector<uint8_t> Block(const std::vector<std::vector<uint8_t>>& roles,
                           const std::vector<std::vector<uint8_t>>& ops, uint32_t magic = 0x20091104u) {
  // Roles start at 12 and the operator count follows the last role directly, so its place moves:
  // 140 with one role, 12 with none. Full tables of 20 roles and 80 operators take 12 + 2560 + 4 +
  // 12800 = 15376 bytes and still fit.
  std::vector<uint8_t> b(16384, 0);
  Put32(b, 0, magic);
  Put32(b, 4, 256);
  Put32(b, 8, static_cast<uint32_t>(roles.size()));
  size_t at = 12;
  for (const auto& r : roles) {
    std::copy(r.begin(), r.end(), b.begin() + static_cast<long>(at));
    at += 128;
  }
  Put32(b, at, static_cast<uint32_t>(ops.size()));
  at += 4;
  for (const auto& o : ops) {
    std::copy(o.begin(), o.end(), b.begin() + static_cast<long>(at));
    at += 160;
  }
  return b;
}

// Request frames built by hand: header then payload.
std::vector<uint8_t> Frame(uint8_t sub, const std::vector<uint8_t>& payload) {
  // The length in the header covers the whole frame, so a 128-byte payload gives 144.
  std::vector<uint8_t> f(16 + payload.size(), 0);
  MakeFrameHeader(f.data(), static_cast<uint32_t>(f.size()), 48, sub, 0, 0, 5);
  std::copy(payload.begin(), payload.end(), f.begin() + 16);
  return f;
}
// Whether the name is terminated depends on n: ("ops", 4) ends in a NUL, ("ops", 3) does not, and
// ("ops", 16) fills a whole field with padding.
std::vector<uint8_t> Bytes(const char* text, size_t n) {
  std::vector<uint8_t> b(n, 0);
  memcpy(b.data(), text, std::min(n, strlen(text)));
  return b;
}

using Records = std::set<std::vector<uint8_t>>;
// Cuts a listing into fixed-size records and returns them as a set, so comparisons do not depend
// on the order in which the table lists them.
Records Listed(const ReplyBuilder& buf, size_t size) {
  Records out;
  for (size_t at = 0; at + size <= buf.Size(); at += size) out.emplace(buf.Data() + at, buf.Data() + at + size);
  return out;
}
Records Roles(CSrv_Opt& t) {
  ReplyBuilder b;
  t.GetActors(b);
  return Listed(b, 128);
}
Records Operators(CSrv_Opt& t) {
  ReplyBuilder b;
  t.GetOperators(b);
  return Listed(b, 160);
}

// ---- layouts ------------------------------------------------------------------------

TEST(OptRecords, GoldenLayouts) {
  // Cleared first, because memcmp below compares every byte of the struct, including those no
  // field assignment touches.
  ActRecord act{};
  memcpy(act.name, "ops", 3);
  memcpy(act.description, "night shift", 11);
  // A value needing two bytes shows the byte order: 0B lands at 96 and 01 at 97.
  act.rights = 0x0000010B;
  std::vector<uint8_t> want_act(128, 0);
  memcpy(want_act.data(), "ops", 3);
  memcpy(want_act.data() + 16, "night shift", 11);
  want_act[96] = 0x0B;
  want_act[97] = 0x01;
  EXPECT_EQ(memcmp(&act, want_act.data(), 128), 0);

  OptRecord op{};
  memcpy(op.name, "li", 2);
  for (int i = 0; i < 16; ++i) op.digest[i] = static_cast<uint8_t>(0xA0 + i);
  memcpy(op.role, "ops", 3);
  memcpy(op.description, "x", 1);
  // A negative flag shows that the field is a signed 32-bit number stored as it is, FE FF FF FF,
  // and not squeezed to 0 or 1.
  op.enabled = -2;
  std::vector<uint8_t> want_op(160, 0);
  memcpy(want_op.data(), "li", 2);
  for (int i = 0; i < 16; ++i) want_op[16 + i] = static_cast<uint8_t>(0xA0 + i);
  memcpy(want_op.data() + 32, "ops", 3);
  want_op[48] = 'x';
  want_op[128] = 0xFE;
  want_op[129] = 0xFF;
  want_op[130] = 0xFF;
  want_op[131] = 0xFF;
  EXPECT_EQ(memcmp(&op, want_op.data(), 160), 0);
}

TEST(OptRecords, SavedBlockLayout) {
  CSrv_Opt t;
  ASSERT_EQ(t.AddAct("ops", "night", 3), RC_OK);
  const Digest d = Md5Of("pw1");
  ASSERT_EQ(t.AddOpt("li", "shift lead", "ops", 1, d.b), RC_OK);
  // Filled with a value other than zero, so a byte SaveTable fails to write stays 0xCC and breaks
  // the comparison. Unused space has to be saved as zeros.
  std::vector<uint8_t> got(16384, 0xCC);
  ASSERT_TRUE(t.SaveTable(got.data()));
  std::vector<uint8_t> want(16384, 0);
  // Three little-endian words: the magic, 256 and a role count of 1.
  const uint8_t head[] = {0x04, 0x11, 0x09, 0x20, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  memcpy(want.data(), head, sizeof(head));
  memcpy(want.data() + 12, "ops", 3);
  memcpy(want.data() + 28, "night", 5);
  want[108] = 3;  // rights at 12 + 96
  want[140] = 1;  // operator count at 12 + 128
  // With one role the operator count sits at 140, so the first operator starts at 144. Its fields
  // follow at +16, +32, +48 and +128.
  memcpy(want.data() + 144, "li", 2);
  memcpy(want.data() + 160, d.b, 16);
  memcpy(want.data() + 176, "ops", 3);
  memcpy(want.data() + 192, "shift lead", 10);
  want[272] = 1;  // enabled at 144 + 128
  EXPECT_EQ(got, want);
}

// ---- defaults and login -------------------------------------------------------------------

TEST(SrvOpt, NewDatabaseDefaults) {
  CSrv_Opt t;
  t.AddDefaults();
  // Defaults count as a change, so the next save stores them.
  EXPECT_TRUE(t.Changed());
  EXPECT_EQ(Roles(t), Records{RoleBytes("administrators", "default administrator actor", 15)});
  // The description's trailing space is part of the stored bytes. The single role has rights 15,
  // the four lowest bits.
  EXPECT_EQ(Operators(t), Records{OperatorBytes("admin", kQzvrmDigest, "administrators",
                                                "default administrator user ", 1)});
  // Starts with other text, to show that a good login overwrites the caller's buffer.
  char role[16] = "junk";
  EXPECT_EQ(t.Login("admin", kQzvrmDigest, role), RC_OK);
  EXPECT_STREQ(role, "administrators");
  EXPECT_EQ(t.GetRights("administrators"), 15u);
}

TEST(SrvOpt, LoginResultsInOrder) {
  // "ghost" keeps a role that the stored block no longer has.
  const Digest p1 = Md5Of("pw1"), p2 = Md5Of("pw2");
  CSrv_Opt t;
  // Loading is the way to get an operator without a role: AddOpt refuses an unknown role and
  // DelAct refuses one still in use.
  ASSERT_TRUE(t.LoadTable(Block({RoleBytes("ops", "", 1)},
                                {OperatorBytes("li", p1.b, "ops", "", 1), OperatorBytes("off", p1.b, "ops", "", 0),
                                 OperatorBytes("ghost", p1.b, "gone", "", 1)})
                              .data()));
  // The checks run in the order user, password, frozen flag, role. So "off" with a wrong password
  // gives RC_BAD_PASSWORD, and only the right password brings out RC_USER_FROZEN; "ghost" behaves
  // the same way for its missing role.
  const struct {
    const char* user;
    const uint8_t* digest;
    uint8_t want;
    const char* role;
  } cases[] = {
      {"li", p1.b, RC_OK, "ops"},         {"li", p2.b, RC_BAD_PASSWORD, ""},
      {"nobody", p1.b, RC_NO_USER, ""},   {"off", p1.b, RC_USER_FROZEN, ""},
      {"off", p2.b, RC_BAD_PASSWORD, ""}, {"ghost", p1.b, RC_NO_ROLE, ""},
      {"ghost", p2.b, RC_BAD_PASSWORD, ""}, {"", p1.b, RC_NO_USER, ""},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a role name left after a refusal would have come from that call.
    char role[16] = "";
    EXPECT_EQ(t.Login(c.user, c.digest, role), c.want) << c.user;
    EXPECT_STREQ(role, c.role) << c.user;
  }
}

TEST(SrvOpt, CheckLoginReadsTheFrameFields) {
  CSrv_Opt t;
  t.AddDefaults();
  // After the 16-byte header the user name lies at 16 and the digest at 32, ending at 48.
  std::vector<uint8_t> frame(56, 0);
  memcpy(frame.data() + 16, "admin", 5);
  memcpy(frame.data() + 32, kQzvrmDigest, 16);
  char user[16], role[16];
  EXPECT_EQ(CheckLogin(t, frame.data(), 56, user, role), RC_OK);
  EXPECT_STREQ(user, "admin");
  EXPECT_STREQ(role, "administrators");
  // A user field without NUL is read as its first 15 characters.
  memset(frame.data() + 16, 'a', 16);
  // Only the name field was overwritten, so the digest is still right and the refusal is due to
  // the name. The role buffer, which held "administrators" from the call before, has to come back
  // empty.
  EXPECT_EQ(CheckLogin(t, frame.data(), 56, user, role), RC_NO_USER);
  EXPECT_EQ(std::string(user), std::string(15, 'a'));
  EXPECT_STREQ(role, "");
  // One byte short of the digest's end at 48, so the frame is refused before the digest is used.
  EXPECT_EQ(CheckLogin(t, frame.data(), 47, user, role), RC_BAD_FRAME);
}

TEST(SrvOpt, RightsFollowTheRoleAtOnce) {
  CSrv_Opt t;
  // Adding a name that exists replaces its description and rights, and the count stays at 1.
  // GetRights gives 0 for a role that is unknown or deleted, so such a role permits nothing.
  ASSERT_EQ(t.AddAct("viewer", "", RIGHT_READ), RC_OK);
  EXPECT_EQ(t.GetRights("viewer"), uint32_t{RIGHT_READ});
  ASSERT_EQ(t.AddAct("viewer", "more", RIGHT_READ | RIGHT_WRITE), RC_OK);
  EXPECT_EQ(t.GetRights("viewer"), uint32_t{RIGHT_READ | RIGHT_WRITE});
  EXPECT_EQ(t.RoleCount(), 1u);
  EXPECT_EQ(t.GetRights("nobody"), 0u);
  ASSERT_EQ(t.DelAct("viewer"), RC_OK);
  EXPECT_EQ(t.GetRights("viewer"), 0u);
}

// ---- changes and refusals -----------------------------------------------------------------

TEST(SrvOpt, RolesRefusals) {
  CSrv_Opt t;
  // Fills the table with r0 to r19, which makes r20 the first name without room.
  for (uint32_t i = 0; i < kMaxRoles; ++i)
    ASSERT_EQ(t.AddAct(("r" + std::to_string(i)).c_str(), "", 1), RC_OK);
  EXPECT_EQ(t.AddAct("r20", "", 1), RC_ROLES_FULL);
  EXPECT_EQ(t.RoleCount(), 20u);
  EXPECT_EQ(t.GetRights("r20"), 0u);
  EXPECT_EQ(t.AddAct("r3", "changed", 9), RC_OK);  // an existing role is updated even when full
  EXPECT_EQ(t.GetRights("r3"), 9u);

  const Digest d = Md5Of("pw1");
  // Ties r3 to an operator, which is what makes the deletion of r3 below fail.
  ASSERT_EQ(t.AddOpt("li", "", "r3", 1, d.b), RC_OK);
  const struct {
    const char* name;
    uint8_t want;
  } dels[] = {{"r3", RC_ROLE_IN_USE}, {"nope", RC_NO_ROLE}, {"r4", RC_OK}, {"r4", RC_NO_ROLE}};
  // The rows build on each other: the first "r4" removes the role and the second finds it gone.
  // One deletion out of 20 leaves 19.
  for (const auto& c : dels) EXPECT_EQ(t.DelAct(c.name), c.want) << c.name;
  EXPECT_EQ(t.RoleCount(), 19u);
}

TEST(SrvOpt, OperatorsRefusalsAndUpdate) {
  CSrv_Opt t;
  t.AddDefaults();
  const Digest p1 = Md5Of("pw1"), p2 = Md5Of("pw2");
  // The role has to exist before an operator can be given it; the refused call leaves just the
  // default admin.
  EXPECT_EQ(t.AddOpt("li", "", "nosuchrole", 1, p1.b), RC_NO_ROLE);
  EXPECT_EQ(t.OperatorCount(), 1u);
  ASSERT_EQ(t.AddAct("viewer", "", RIGHT_READ), RC_OK);
  // Starts at 1 because admin already holds one place: admin and u1 to u79 make 80.
  for (uint32_t i = 1; i < kMaxOperators; ++i)
    ASSERT_EQ(t.AddOpt(("u" + std::to_string(i)).c_str(), "", "viewer", 1, p1.b), RC_OK);
  EXPECT_EQ(t.AddOpt("u80", "", "viewer", 1, p1.b), RC_USERS_FULL);
  EXPECT_EQ(t.OperatorCount(), 80u);

  // An existing operator: new role, description and flag; the password stays.
  EXPECT_EQ(t.AddOpt("u7", "moved", "administrators", 0, p2.b), RC_OK);
  char role[16];
  // The password is checked before the frozen flag, so RC_USER_FROZEN here also proves that p1
  // still matches. The update went through although the table was full.
  EXPECT_EQ(t.Login("u7", p1.b, role), RC_USER_FROZEN);
  EXPECT_EQ(t.AddOpt("u7", "moved", "administrators", 1, p2.b), RC_OK);
  // p2 was passed to AddOpt twice and has not become the password; ModPass is the call that
  // changes the digest of an existing operator.
  EXPECT_EQ(t.Login("u7", p2.b, role), RC_BAD_PASSWORD);
  EXPECT_EQ(t.Login("u7", p1.b, role), RC_OK);
  EXPECT_STREQ(role, "administrators");

  EXPECT_EQ(t.DelOpt("u7"), RC_OK);
  EXPECT_EQ(t.DelOpt("u7"), RC_NO_USER);
  EXPECT_EQ(t.Login("u7", p1.b, role), RC_NO_USER);
  EXPECT_EQ(t.OperatorCount(), 79u);
}

TEST(SrvOpt, PasswordChange) {
  CSrv_Opt t;
  t.AddDefaults();
  const Digest p1 = Md5Of("pw1"), p2 = Md5Of("pw2");
  char role[16];
  EXPECT_EQ(t.ModPass("nobody", kQzvrmDigest, p1.b), RC_NO_USER);
  // The old digest has to match before the new one is stored, so the default login still works
  // after this refusal.
  EXPECT_EQ(t.ModPass("admin", p2.b, p1.b), RC_BAD_PASSWORD);
  EXPECT_EQ(t.Login("admin", kQzvrmDigest, role), RC_OK);
  EXPECT_EQ(t.ModPass("admin", kQzvrmDigest, p1.b), RC_OK);
  EXPECT_EQ(t.Login("admin", kQzvrmDigest, role), RC_BAD_PASSWORD);
  EXPECT_EQ(t.Login("admin", p1.b, role), RC_OK);
}

TEST(SrvOpt, LongNamesAreCutWhenAddedAndFindNothingWhenLookedUp) {
  CSrv_Opt t;
  // Names keep 15 characters and a NUL in a 16-byte field, so 20 letters are stored as 15.
  const std::string long_role(20, 'r'), cut_role(15, 'r');
  ASSERT_EQ(t.AddAct(long_role.c_str(), std::string(100, 'd').c_str(), 1), RC_OK);
  ASSERT_EQ(t.AddAct(long_role.c_str(), "", 3), RC_OK);  // same key: updated, not added
  EXPECT_EQ(t.RoleCount(), 1u);
  EXPECT_EQ(t.GetRights(cut_role.c_str()), 3u);
  // A lookup compares the name uncut, so the 20-letter name finds nothing. If it were cut here
  // too, DelAct below would remove a role the caller had not named exactly.
  EXPECT_EQ(t.GetRights(long_role.c_str()), 0u);
  EXPECT_EQ(t.DelAct(long_role.c_str()), RC_NO_ROLE);
  EXPECT_EQ(t.RoleCount(), 1u);
}

// ---- group 48 commands on frames ----------------------------------------------------------

TEST(SrvOptCmd, WrongLengthsGive254AndChangeNothing) {
  // The right payloads are 128 bytes for adding a role, 160 for an operator, 48 for a password
  // change and none for a listing. Those are tried just below and just above; a deletion needs at
  // least one byte, so it is tried with none.
  const struct {
    uint8_t sub;
    size_t payload;
  } cases[] = {{CMD_OPTADDACT, 127}, {CMD_OPTADDACT, 129}, {CMD_OPTDELACT, 0},   {CMD_OPTADDOPT, 159},
               {CMD_OPTADDOPT, 161}, {CMD_OPTDELOPT, 0},   {CMD_OPTMODPASS, 47}, {CMD_OPTMODPASS, 49},
               {CMD_OPTGETACTORS, 1}, {CMD_OPTGETOPERATORS, 1}};
  for (const auto& c : cases) {
    // A new table per case, so the counts of one role and one operator checked at the end belong
    // to this command alone.
    CSrv_Opt t;
    t.AddDefaults();
    std::vector<uint8_t> payload(c.payload, 0);
    // Begins with a name that exists, so a command that overlooked the length could really change
    // something.
    if (!payload.empty()) memcpy(payload.data(), "admin", std::min<size_t>(5, c.payload));
    const std::vector<uint8_t> f = Frame(c.sub, payload);
    const uint32_t len = static_cast<uint32_t>(f.size());
    ReplyBuilder out;
    uint8_t rc = 0;
    switch (c.sub) {
      case CMD_OPTADDACT: rc = OptCmdAddAct(t, f.data(), len); break;
      case CMD_OPTDELACT: rc = OptCmdDelAct(t, f.data(), len); break;
      case CMD_OPTADDOPT: rc = OptCmdAddOpt(t, f.data(), len); break;
      case CMD_OPTDELOPT: rc = OptCmdDelOpt(t, f.data(), len); break;
      case CMD_OPTMODPASS: rc = OptCmdModPass(t, f.data(), len); break;
      case CMD_OPTGETACTORS: rc = OptCmdGetActors(t, f.data(), len, out); break;
      case CMD_OPTGETOPERATORS: rc = OptCmdGetOperators(t, f.data(), len, out); break;
    }
    // Braces turn the uint8_t into an int; a stream would print it as a character.
    EXPECT_EQ(rc, RC_BAD_FRAME) << int{c.sub} << " payload " << c.payload;
    EXPECT_EQ(out.Size(), 0u);
    EXPECT_EQ(t.OperatorCount(), 1u);
    EXPECT_EQ(t.RoleCount(), 1u);
  }
}

TEST(SrvOptCmd, AddAndDeleteThroughFrames) {
  CSrv_Opt t;
  t.AddDefaults();
  const Digest p1 = Md5Of("pw1");
  // The length is 16 + 128. The temporary frame lives until the end of the full expression, so the
  // pointer stays valid during the call.
  EXPECT_EQ(OptCmdAddAct(t, Frame(CMD_OPTADDACT, RoleBytes("ops", "night", 3)).data(), 144), RC_OK);
  EXPECT_EQ(t.GetRights("ops"), 3u);
  const auto op = OperatorBytes("li", p1.b, "ops", "lead", 1);
  EXPECT_EQ(OptCmdAddOpt(t, Frame(CMD_OPTADDOPT, op).data(), 176), RC_OK);
  EXPECT_EQ(OptCmdAddOpt(t, Frame(CMD_OPTADDOPT, OperatorBytes("x", p1.b, "none", "", 1)).data(), 176),
            RC_NO_ROLE);
  // The listed record equals the bytes sent in the frame, reserved zeros included.
  EXPECT_EQ(Operators(t).count(op), 1u);

  // The order matters: "ops" cannot go while "li" holds it, goes once "li" is deleted, and is then
  // no longer found.
  const struct {
    uint8_t sub;
    std::vector<uint8_t> payload;
    uint8_t want;
  } cases[] = {
      {CMD_OPTDELACT, Bytes("ops", 16), RC_ROLE_IN_USE},
      {CMD_OPTDELOPT, Bytes("nobody", 16), RC_NO_USER},
      {CMD_OPTDELOPT, Bytes("li", 16), RC_OK},
      {CMD_OPTDELACT, Bytes("ops", 4), RC_OK},  // name and NUL only, shorter than the field
      {CMD_OPTDELACT, Bytes("ops", 16), RC_NO_ROLE},
  };
  for (const auto& c : cases) {
    const auto f = Frame(c.sub, c.payload);
    const uint32_t len = static_cast<uint32_t>(f.size());
    const uint8_t rc = c.sub == CMD_OPTDELACT ? OptCmdDelAct(t, f.data(), len) : OptCmdDelOpt(t, f.data(), len);
    EXPECT_EQ(rc, c.want) << int{c.sub};
  }
}

TEST(SrvOptCmd, DeleteNamesWithoutNulHitTheNameSent) {
  CSrv_Opt t;
  t.AddDefaults();
  const Digest p1 = Md5Of("pw1");
  const std::string fifteen(15, 'k');
  // "admi" is "admin" without its last letter. If the frame's last byte were overwritten with a
  // NUL, the request for "admin" below would delete "admi" instead.
  for (const char* n : {"admi", "admin"}) ASSERT_EQ(t.AddOpt(n, "", "administrators", 1, p1.b), RC_OK);
  ASSERT_EQ(t.AddOpt(fifteen.c_str(), "", "administrators", 1, p1.b), RC_OK);
  ASSERT_EQ(t.OperatorCount(), 3u);  // "admin" was updated, not added

  // "admin" as the frame's last five bytes: "admin" goes, "admi" stays.
  auto f = Frame(CMD_OPTDELOPT, Bytes("admin", 5));
  EXPECT_EQ(OptCmdDelOpt(t, f.data(), static_cast<uint32_t>(f.size())), RC_OK);
  char role[16];
  EXPECT_EQ(t.Login("admin", p1.b, role), RC_NO_USER);
  EXPECT_EQ(t.Login("admi", p1.b, role), RC_OK);

  // Sixteen characters, no NUL: no operator has that name.
  f = Frame(CMD_OPTDELOPT, Bytes((fifteen + "k").c_str(), 16));
  // Sixteen letters must not be cut to fifteen on deletion, or the existing operator with fifteen
  // would be removed.
  EXPECT_EQ(OptCmdDelOpt(t, f.data(), static_cast<uint32_t>(f.size())), RC_NO_USER);
  // Longer than the field: only the field is the name.
  f = Frame(CMD_OPTDELOPT, Bytes((fifteen + "kzzz").c_str(), 19));
  EXPECT_EQ(OptCmdDelOpt(t, f.data(), static_cast<uint32_t>(f.size())), RC_NO_USER);
  // "admi" and the fifteen-letter name are left, out of three.
  EXPECT_EQ(t.OperatorCount(), 2u);

  // A role name without NUL likewise.
  ASSERT_EQ(t.AddAct("op", "", 1), RC_OK);
  ASSERT_EQ(t.AddAct("ops", "", 1), RC_OK);
  // "op" and "ops" repeat the trap for roles: shortening the name by one letter would hit the
  // wrong one.
  f = Frame(CMD_OPTDELACT, Bytes("ops", 3));
  EXPECT_EQ(OptCmdDelAct(t, f.data(), static_cast<uint32_t>(f.size())), RC_OK);
  EXPECT_EQ(t.GetRights("op"), 1u);
  EXPECT_EQ(t.GetRights("ops"), 0u);
}

TEST(SrvOptCmd, AddNamesWithoutNulMakeNoDuplicates) {
  CSrv_Opt t;
  t.AddDefaults();
  const Digest p1 = Md5Of("pw1");
  // Name and role fields filled to the last byte.
  auto role = RoleBytes("", "", 5);
  // Adding cuts the sixteen letters to fifteen and a NUL. The second round has to find that stored
  // key again, or the same frame would add another role each time; the count is administrators
  // plus this one.
  memset(role.data(), 'r', 16);
  memset(role.data() + 16, 'd', 80);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(OptCmdAddAct(t, Frame(CMD_OPTADDACT, role).data(), 144), RC_OK);
  EXPECT_EQ(t.RoleCount(), 2u);
  EXPECT_EQ(t.GetRights(std::string(15, 'r').c_str()), 5u);

  auto op = OperatorBytes("", p1.b, "", "", 1);
  memset(op.data(), 'u', 16);
  // The operator's role field is filled the same way, so it has to be cut to the same fifteen
  // letters to match the stored role.
  memset(op.data() + 32, 'r', 16);
  memset(op.data() + 48, 'd', 80);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(OptCmdAddOpt(t, Frame(CMD_OPTADDOPT, op).data(), 176), RC_OK);
  EXPECT_EQ(t.OperatorCount(), 2u);
  char got_role[16];
  EXPECT_EQ(t.Login(std::string(15, 'u').c_str(), p1.b, got_role), RC_OK);
  EXPECT_EQ(std::string(got_role), std::string(15, 'r'));
  // Listed records carry the terminated fields.
  for (const auto& rec : Operators(t)) {
    // Offsets 15, 47 and 127 are the last bytes of the name, role and description fields.
    EXPECT_EQ(rec[15], 0);
    EXPECT_EQ(rec[47], 0);
    EXPECT_EQ(rec[127], 0);
  }
}

TEST(SrvOptCmd, PasswordChangeAndListings) {
  CSrv_Opt t;
  t.AddDefaults();
  const Digest p1 = Md5Of("pw1");
  auto payload = Bytes("admin", 16);
  // The payload is the name, the old digest and the new digest, 16 bytes each, which with the
  // header makes a frame of 64.
  payload.insert(payload.end(), p1.b, p1.b + 16);  // wrong old digest
  payload.insert(payload.end(), p1.b, p1.b + 16);
  EXPECT_EQ(OptCmdModPass(t, Frame(CMD_OPTMODPASS, payload).data(), 64), RC_BAD_PASSWORD);
  memcpy(payload.data() + 16, kQzvrmDigest, 16);
  memset(payload.data() + 5, 'x', 11);  // byte 15 is taken as NUL, the rest is the name
  // The old digest is already right at this point, so only the name, read as "admin" followed by
  // ten x, can be the cause. Clearing those bytes makes the same request succeed.
  EXPECT_EQ(OptCmdModPass(t, Frame(CMD_OPTMODPASS, payload).data(), 64), RC_NO_USER);
  memset(payload.data() + 5, 0, 11);
  EXPECT_EQ(OptCmdModPass(t, Frame(CMD_OPTMODPASS, payload).data(), 64), RC_OK);
  char role[16];
  EXPECT_EQ(t.Login("admin", p1.b, role), RC_OK);

  ASSERT_EQ(t.AddAct("ops", "", 1), RC_OK);
  ASSERT_EQ(t.AddOpt("li", "", "ops", 1, p1.b), RC_OK);
  ReplyBuilder out;
  ASSERT_EQ(OptCmdGetActors(t, Frame(CMD_OPTGETACTORS, {}).data(), 16, out), RC_OK);
  EXPECT_EQ(out.Size(), 2u * 128u);
  EXPECT_EQ(Listed(out, 128), Roles(t));
  // The same builder is used again without being cleared here. A size of 320 afterwards, not 256 +
  // 320, shows that the listing replaces the earlier content.
  ASSERT_EQ(OptCmdGetOperators(t, Frame(CMD_OPTGETOPERATORS, {}).data(), 16, out), RC_OK);
  EXPECT_EQ(out.Size(), 2u * 160u);
  // Holds the new digest, so the listing shows the password change made through the frame above.
  EXPECT_EQ(Listed(out, 160).count(OperatorBytes("admin", p1.b, "administrators", "default administrator user ", 1)),
            1u);
}

TEST(SrvOptCmd, RegisteredInTheCommandTable) {
  // Lengths count the 16-byte header: 144 is 16 + 128, and 17 is a header with a name of one byte.
  // The password change asks for right 1 where the others ask for 8.
  const struct {
    uint8_t sub;
    CmdHandler handler;
    uint32_t right;
    uint32_t shortest_ok;  // whole frame
    bool exact;
  } cases[] = {
      {0x51, HandleOptAddAct, 8, 144, true},      {0x52, HandleOptDelAct, 8, 17, false},
      {0x53, HandleOptAddOpt, 8, 176, true},      {0x54, HandleOptDelOpt, 8, 17, false},
      {0x55, HandleOptModPass, 1, 64, true},      {0x56, HandleOptGetActors, 8, 16, true},
      {0x57, HandleOptGetOperators, 8, 16, true},
  };
  for (const auto& c : cases) {
    const CmdEntry* e = FindCmd(48, c.sub);
    ASSERT_NE(e, nullptr) << int{c.sub};
    EXPECT_EQ(e->handler, c.handler) << int{c.sub};
    EXPECT_EQ(e->right, c.right) << int{c.sub};
    EXPECT_TRUE(CmdLengthOk(e->length, c.shortest_ok)) << int{c.sub};
    // One byte less has to fail: 143 for a command of 144, and 15 for a listing, which is a bare
    // header.
    EXPECT_FALSE(CmdLengthOk(e->length, c.shortest_ok - 1 < 16 ? 15 : c.shortest_ok - 1)) << int{c.sub};
    // An extra byte is refused where the length is exact and accepted for the deletions, whose
    // names may vary in length.
    EXPECT_EQ(CmdLengthOk(e->length, c.shortest_ok + 1), !c.exact) << int{c.sub};
  }
}

TEST(SrvOptCmd, HandlersReplyWithTheChangesStatus) {
  CSrv_Main srv;  // volumes not open: the save fails, the reply does not change
  srv.Opt().AddDefaults();
  // Filled by hand, since the handlers are called directly and not through the command table. The
  // reply takes its sub-command and request id from here.
  CmdContext ctx;
  ctx.srv = &srv;
  ctx.group = GRP_OPT;
  ctx.sub = CMD_OPTADDACT;
  ctx.reqId = 9;
  ReplyBuilder reply;
  const auto f = Frame(CMD_OPTADDACT, RoleBytes("ops", "", 1));
  HandleOptAddAct(ctx, f.data(), 144, reply);
  ASSERT_EQ(reply.Size(), 16u);
  FrameHeader h{};
  DecodeFrameHeader(reply.Data(), h);
  // The reply has its own group number, 160, where the request frame has 48.
  EXPECT_EQ(h.group, 160);
  EXPECT_EQ(h.sub, CMD_OPTADDACT);
  EXPECT_EQ(h.status, RC_OK);
  EXPECT_EQ(FrameRequestId(h.flags), 9);
  EXPECT_TRUE(srv.Opt().Changed());  // not written, so still marked

  ctx.sub = CMD_OPTGETACTORS;
  HandleOptGetActors(ctx, Frame(CMD_OPTGETACTORS, {}).data(), 16, reply);
  // The header and the two roles, administrators and ops, make 272 bytes. The reply was reused, so
  // nothing of the earlier answer may remain.
  ASSERT_EQ(reply.Size(), 16u + 2u * 128u);
  DecodeFrameHeader(reply.Data(), h);
  EXPECT_EQ(h.length, 16u + 256u);
  EXPECT_EQ(h.status, RC_OK);
}

// ---- saving and loading -------------------------------------------------------------------

TEST(SrvOptStore, RoundTripThroughTheBlock) {
  CSrv_Opt a;
  a.AddDefaults();
  // Nineteen roles and the default one reach the limit of 20, as 79 users and admin reach 80
  // below. The rights run through single bits from 1 to 16.
  for (int i = 0; i < 19; ++i) ASSERT_EQ(a.AddAct(("role" + std::to_string(i)).c_str(), "d", 1u << (i % 5)), RC_OK);
  for (int i = 0; i < 79; ++i) {
    const Digest d = Md5Of(std::to_string(i).c_str());
    // Roles are shared out by remainder, so user20 gets role1. Odd users are enabled and even ones
    // disabled, so both flag values make the trip.
    ASSERT_EQ(a.AddOpt(("user" + std::to_string(i)).c_str(), "x", ("role" + std::to_string(i % 19)).c_str(), i % 2,
                       d.b),
              RC_OK);
  }
  std::vector<uint8_t> block(16384);
  ASSERT_TRUE(a.SaveTable(block.data()));
  CSrv_Opt b;
  ASSERT_TRUE(b.LoadTable(block.data()));
  // A table just loaded matches its source and has nothing to save.
  EXPECT_FALSE(b.Changed());
  EXPECT_EQ(b.RoleCount(), 20u);
  EXPECT_EQ(b.OperatorCount(), 80u);
  EXPECT_EQ(Roles(b), Roles(a));
  EXPECT_EQ(Operators(b), Operators(a));
}

TEST(SrvOptStore, LoadRefusesBadBlocksAndKeepsTheTable) {
  const auto role = RoleBytes("ops", "", 1);
  const Digest d = Md5Of("pw1");
  const auto op = OperatorBytes("li", d.b, "ops", "", 1);
  // All copies carry one name, which would fold into a single entry if loaded. The count alone has
  // to cause the refusal.
  std::vector<std::vector<uint8_t>> many_roles(21, role), many_ops(81, op);
  std::vector<uint8_t> huge_role_count = Block({role}, {op});
  // Read as a signed number this count is -1 and would slip past a plain "more than 20" test.
  Put32(huge_role_count, 8, 0xFFFFFFFFu);
  std::vector<uint8_t> huge_op_count = Block({role}, {op});
  // The operator count lies at 12 + 128 = 140. Multiplied by 160 in 32 bits, 0x80000000 gives 0,
  // so the count has to be checked before any size is worked out from it.
  Put32(huge_op_count, 140, 0x80000000u);
  const struct {
    const char* what;
    std::vector<uint8_t> block;
  } cases[] = {
      {"other magic", Block({role}, {op}, 0x20091105u)},
      {"21 roles", Block(many_roles, {})},
      {"81 operators", Block({}, many_ops)},
      {"role count past the block", huge_role_count},
      {"operator count past the block", huge_op_count},
  };
  for (const auto& c : cases) {
    CSrv_Opt t;
    // Gives the table known content, so a load that gave up halfway would show as a difference.
    t.AddDefaults();
    const Records roles = Roles(t), ops = Operators(t);
    EXPECT_FALSE(t.LoadTable(c.block.data())) << c.what;
    EXPECT_EQ(Roles(t), roles) << c.what;
    EXPECT_EQ(Operators(t), ops) << c.what;
  }
  // Full tables are accepted.
  CSrv_Opt t;
  std::vector<std::vector<uint8_t>> roles20, ops80;
  for (int i = 0; i < 20; ++i) roles20.push_back(RoleBytes(("r" + std::to_string(i)).c_str(), "", 1));
  for (int i = 0; i < 80; ++i) ops80.push_back(OperatorBytes(("u" + std::to_string(i)).c_str(), d.b, "r0", "", 1));
  EXPECT_TRUE(t.LoadTable(Block(roles20, ops80).data()));
  EXPECT_EQ(t.OperatorCount(), 80u);
}

TEST(SrvOptStore, LoadForcesNulsAndLaterRecordsWin) {
  const Digest p1 = Md5Of("pw1"), p2 = Md5Of("pw2");
  // Carries sixteen letters in the name field. Loading has to force the last byte to NUL, after
  // which the role answers to the name with fifteen.
  auto unterminated = RoleBytes("", "", 7);
  memset(unterminated.data(), 'q', 16);
  memset(unterminated.data() + 16, 'd', 80);
  CSrv_Opt t;
  // Both tables hold one name twice. The later record replaces the earlier, so "ops" ends with
  // rights 2 and "li" with the second password, and neither is counted twice.
  ASSERT_TRUE(t.LoadTable(Block({RoleBytes("ops", "first", 1), unterminated, RoleBytes("ops", "second", 2)},
                                {OperatorBytes("li", p1.b, "ops", "", 1), OperatorBytes("li", p2.b, "ops", "", 1)})
                              .data()));
  EXPECT_EQ(t.RoleCount(), 2u);
  EXPECT_EQ(t.GetRights("ops"), 2u);
  EXPECT_EQ(t.GetRights(std::string(15, 'q').c_str()), 7u);
  EXPECT_EQ(t.OperatorCount(), 1u);
  char role[16];
  EXPECT_EQ(t.Login("li", p2.b, role), RC_OK);
  for (const auto& rec : Roles(t)) {
    EXPECT_EQ(rec[15], 0);
    EXPECT_EQ(rec[95], 0);
  }
}

TEST(SrvOptStore, NeverWrittenPagesGetTheDefaults) {
  CaptureLog log;
  CSrv_Opt t;
  // Comes before the load, so that the message about the empty table is captured.
  t.Configure(&log, nullptr);
  // A role that must be gone afterwards: blank pages replace the table with the defaults and are
  // not merged into it.
  ASSERT_EQ(t.AddAct("stale", "", 1), RC_OK);
  std::vector<uint8_t> zero(16384, 0);
  EXPECT_TRUE(t.LoadTable(zero.data()));
  EXPECT_EQ(Roles(t), Records{RoleBytes("administrators", "default administrator actor", 15)});
  EXPECT_EQ(t.OperatorCount(), 1u);
  EXPECT_TRUE(t.Changed());  // so the next save stores them
  EXPECT_EQ(log.Count("Operator table empty"), 1);

  // Magic 0 but not blank is a damaged block: refused, table kept.
  zero[100] = 1;
  // One byte away from the magic word is enough, so a block is blank only if all of it is zero.
  // The counts checked next are those of the defaults loaded before.
  EXPECT_FALSE(t.LoadTable(zero.data()));
  EXPECT_EQ(t.OperatorCount(), 1u);
}

TEST(SrvOptStore, SaveIfChangedWritesOnlyChangesAndKeepsLaterOnes) {
  CSrv_Opt t;
  int writes = 0;
  std::vector<uint8_t> last;
  // Plays the disk: counts the writes and keeps a copy of the last block for loading back.
  auto writer = [&](const uint8_t* b) {
    ++writes;
    last.assign(b, b + 16384);
    return true;
  };
  // With nothing changed the save reports success and does not call the writer.
  EXPECT_TRUE(t.SaveIfChanged(writer));
  EXPECT_EQ(writes, 0);

  t.AddDefaults();
  // A failed write passes its failure on and leaves the table marked, so the next save tries
  // again.
  EXPECT_FALSE(t.SaveIfChanged([](const uint8_t*) { return false; }));
  EXPECT_TRUE(t.Changed());
  EXPECT_TRUE(t.SaveIfChanged(writer));
  EXPECT_EQ(writes, 1);
  EXPECT_FALSE(t.Changed());
  CSrv_Opt back;
  ASSERT_TRUE(back.LoadTable(last.data()));
  EXPECT_EQ(Operators(back), Operators(t));

  // Refused changes do not mark the table.
  EXPECT_EQ(t.DelOpt("nobody"), RC_NO_USER);
  EXPECT_FALSE(t.Changed());

  // A change that lands while the block is being written stays marked.
  ASSERT_EQ(t.AddAct("ops", "", 1), RC_OK);
  // AddAct is called from inside the writer on the same thread, so SaveIfChanged must not hold a
  // lock AddAct needs while it writes. Clearing the mark after the write would lose "late".
  EXPECT_TRUE(t.SaveIfChanged([&](const uint8_t* b) {
    EXPECT_EQ(t.AddAct("late", "", 1), RC_OK);
    return writer(b);
  }));
  EXPECT_TRUE(t.Changed());
  EXPECT_TRUE(t.SaveIfChanged(writer));
  ASSERT_TRUE(back.LoadTable(last.data()));
  EXPECT_EQ(back.GetRights("late"), 1u);
}

TEST(SrvOptStore, ConcurrentSavesNeverOverlapAndTheLastIsTheNewest) {
  CSrv_Opt t;
  t.AddDefaults();
  // Counts the threads inside the writer. fetch_add returns the value before the addition, so
  // anything but 0 means another save is still writing.
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<uint8_t> disk(16384);
  auto writer = [&](const uint8_t* b) {
    if (inside.fetch_add(1) != 0) overlap = true;
    // Gives other threads a chance to run in the middle of a write, which makes an overlap more
    // likely to be seen.
    std::this_thread::yield();
    // disk has no lock of its own; it relies on the table letting one writer in at a time.
    memcpy(disk.data(), b, disk.size());
    inside.fetch_sub(1);
    return true;
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    // k is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, k] {
      for (int i = 0; i < 50; ++i) {
        // Each thread changes only its own role, and each change is followed by that thread's
        // save. So once all have finished no change may be left unsaved.
        t.AddAct(("r" + std::to_string(k)).c_str(), "", static_cast<uint32_t>(i));
        t.SaveIfChanged(writer);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_FALSE(t.Changed());
  CSrv_Opt back;
  ASSERT_TRUE(back.LoadTable(disk.data()));
  // An older block written after a newer one would show here as outdated rights; each role has to
  // end at 49.
  EXPECT_EQ(Roles(back), Roles(t));
}

// ---- the initial administrator password ---------------------------------------------------

TEST(SrvOptAdminPassword, ConfiguredPasswordAndDefaultWarning) {
  // A null login_ok stands for the digest of "Secret1", worked out below. The third row configures
  // the default password itself and still brings the warning, so the warning goes by the password
  // in use and not by whether one was configured.
  const struct {
    const char* configured;  // null: not configured
    const uint8_t* login_ok;
    int warnings;
  } cases[] = {
      {nullptr, kQzvrmDigest, 1},
      {"", kQzvrmDigest, 1},
      {"qzvrm", kQzvrmDigest, 1},
      {"Secret1", nullptr, 0},
  };
  const Digest secret = Md5Of("Secret1");
  for (const auto& c : cases) {
    CaptureLog log;
    CSrv_Opt t;
    // Has to come before AddDefaults, which gives admin the configured password.
    t.Configure(&log, c.configured);
    t.AddDefaults();
    char role[16];
    const uint8_t* ok = c.login_ok != nullptr ? c.login_ok : secret.b;
    EXPECT_EQ(t.Login("admin", ok, role), RC_OK) << (c.configured ? c.configured : "(none)");
    EXPECT_EQ(log.Count("still has the initial default password"), c.warnings);
  }

  // A stored database still on the default is named at every load, and no
  // longer once the password changed; a disabled operator cannot log in.
  CaptureLog log;
  CSrv_Opt t;
  // A password is configured, but the loaded table brings its own: admin keeps the stored digest,
  // and so the warning still appears.
  t.Configure(&log, "Secret1");
  const Digest p1 = Md5Of("pw1");
  ASSERT_TRUE(t.LoadTable(Block({RoleBytes("administrators", "", 15)},
                                {OperatorBytes("admin", kQzvrmDigest, "administrators", "", 1),
                                 OperatorBytes("old", kQzvrmDigest, "administrators", "", 0),
                                 OperatorBytes("li", p1.b, "administrators", "", 1)})
                              .data()));
  EXPECT_EQ(log.Count("user \"admin\" still has the initial default password"), 1);
  // One line in all: "old" has the default password but is disabled, and "li" has another
  // password.
  EXPECT_EQ(log.Count("still has the initial default password"), 1);
  ASSERT_EQ(t.ModPass("admin", kQzvrmDigest, p1.b), RC_OK);
  // The return value is the number of operators warned about, none once admin has changed.
  EXPECT_EQ(t.WarnDefaultPasswords(), 0);
}

// ---- through the main volume ----------------------------------------------------------------

int64_t PlentyFree(const char*) { return 100000; }

// Puts the table through a real CVolSet on disk, in a folder that lasts for the whole test, so one
// test can open the same volume several times.
class SrvOptVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // Creating a volume asks for free space; the fixed answer keeps the test independent of the
    // machine's disk.
    qel::seam::SetDiskFree(&PlentyFree);
    ASSERT_TRUE(tmp_.Ok());
  }
  void TearDown() override {
    qel::seam::SetDiskFree(nullptr);
    ASSERT_TRUE(tmp_.Remove());
  }
  qel_test::TempDir tmp_{"qel_srvopt"};
  // Built from tmp_, so it has to stay declared after it.
  std::string root_ = tmp_.Path();
};

TEST_F(SrvOptVolume, RestartKeepsOperatorsAndBlankPagesGetDefaults) {
  const Digest p1 = Md5Of("pw1");
  // Kept outside the scopes, to compare what the second opening loads with what the first one
  // saved.
  Records roles, ops;
  {
    // Declared before the volume set, which is given its address. Locals are destroyed in reverse
    // order, so the set goes first.
    CSrv_Opt opt;
    CVolSet vs;
    ASSERT_TRUE(vs.OpenOrCreate(root_.c_str(), &opt, nullptr));
    ASSERT_EQ(opt.AddAct("ops", "night", 3), RC_OK);
    ASSERT_EQ(opt.AddOpt("li", "lead", "ops", 1, p1.b), RC_OK);
    // Writes the table to the main volume and clears the mark; a new CSrv_Opt can then get its
    // content only from disk.
    ASSERT_TRUE(opt.SaveTo(vs));
    EXPECT_FALSE(opt.Changed());
    roles = Roles(opt);
    ops = Operators(opt);
    vs.CloseAll();
  }
  {
    CSrv_Opt opt;
    CVolSet vs;
    ASSERT_TRUE(vs.OpenOrCreate(root_.c_str(), &opt, nullptr));
    // Nothing was added to this object, so opening the volume set is what loaded the table.
    EXPECT_EQ(Roles(opt), roles);
    EXPECT_EQ(Operators(opt), ops);
    char role[16];
    EXPECT_EQ(opt.Login("li", p1.b, role), RC_OK);
    // Pages from before the table was kept: zeros.
    std::vector<uint8_t> zero(16384, 0);
    // Overwrites the stored table behind opt's back. opt is not saved again, so the zeros are what
    // the next opening finds.
    ASSERT_EQ(vs.WriteMainPages(4, zero.data(), 4, true), 0u);
    vs.CloseAll();
  }
  CaptureLog log;
  CSrv_Opt opt;
  // Set before OpenOrCreate, because the load and its message happen during that call.
  opt.Configure(&log, nullptr);
  CVolSet vs;
  ASSERT_TRUE(vs.OpenOrCreate(root_.c_str(), &opt, nullptr));
  char role[16];
  EXPECT_EQ(opt.Login("admin", kQzvrmDigest, role), RC_OK);
  // "li" is gone with the blanked pages; the default admin is the one operator left.
  EXPECT_EQ(opt.OperatorCount(), 1u);
  EXPECT_EQ(log.Count("Operator table empty"), 1);
  vs.CloseAll();
}

}  // namespace
