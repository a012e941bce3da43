// Every forwarder of the basic wrapper in one table: the export it reaches,
// the program kinds that have it, and a call with arguments the real
// library accepts (tags "aw.num" and "aw.str" of the end-to-end tests).
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "apiwrap/qel_api.h"
#include "common/digest.h"

namespace apiwrap_test {

using apiwrap::CQelApi;
using apiwrap::QelApiVariant;
using apiwrap::Qx;

// kG, the extended wrapper's core, is checked through that wrapper's own
// tests.
enum : unsigned { kT = 1, kA = 2, kX = 4, kG = 8, kAll = kT | kA | kX };

// Gives the single bit to test against a row's kinds. For kX64 it is 4, which is set in kAll (1 |
// 2 | 4 = 7) but not in a row marked kA.
inline unsigned Bit(QelApiVariant v) {
  switch (v) {
    case QelApiVariant::kAcquisition: return kA;
    case QelApiVariant::kX64: return kX;
    case QelApiVariant::kGraphics: return kG;
    // Leaves the switch for the final return, which also serves a value outside the enumeration.
    case QelApiVariant::kTool: break;
  }
  return kT;
}

// Counted in tenths of a second: 1709251200 Unix seconds times 10.
inline constexpr QelTime kT0 = 17092512000LL;  // 2024-03-01 00:00:00 UTC
// One hour later, as 36000 tenths are 3600 seconds.
inline constexpr QelTime kT1 = kT0 + 36000;

// Buffers the calls write into.
struct Scratch {
  // The array sizes here are repeated as literal capacities in the table's calls (8 for actors,
  // operators and volumes, 16 for samples, 4 for vars), so shrinking an array means changing its
  // rows too.
  ActRecord actors[8];
  OptRecord operators[8];
  t_qeltag tag;
  uint8_t outcome;
  CBaseVal samples[16];
  CBaseVal min, max;
  double average, sum;
  int count, count2, done, flag;
  int64_t duration, result64;
  VolumeEntry volumes[8];
  CNameBaseVal items[2];
  CVarVal vars[4];
  SoeRecord soe;
  int pages;
  // Static, because the query takes a plain function pointer; the Scratch comes back through the
  // user argument, which the TagQuery row sets to &s. It counts calls and does not look at the
  // tags.
  static void QX_STDCALL Page(const t_qeltag*, int, void* user) { ++static_cast<Scratch*>(user)->pages; }
  Scratch() { Reset(); }
  void Reset() {
    // Clears the whole object byte by byte, so the members must stay plain data: a std::string or
    // a vector here would be destroyed by it. It has to come first, as the lines below fill in
    // what the calls read.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    strcpy(tag.name, "aw.new");
    tag.type = VT_INT32;
    tag.archive = 1;
    for (CNameBaseVal& i : items) strcpy(i.name, "aw.num");
    items[0].val.time = kT0 + 10;
    items[0].val.type = VT_INT32;
    items[0].val.value.i32 = 5;
    // Copies the whole record, name included, so both items hold the value 5 at kT0 + 10, one
    // second into the hour.
    items[1] = items[0];
    // Sixteen samples ten seconds apart with values 0 to 15; the last, at kT0 + 1500, is still
    // well inside the range that ends at kT1.
    for (int i = 0; i < 16; ++i) {
      samples[i].time = kT0 + 100 * i;
      samples[i].type = VT_INT32;
      samples[i].value.i32 = i;
    }
    vars[0].time = kT0 + 20;
    vars[0].type = VT_STRING;
    // The length carries the size of the text; no NUL is counted in it.
    vars[0].length = 2;
    memcpy(vars[0].data, "hi", 2);
    // The same record is input to the two SOE writes and output of SoeGetNextForBak, so Reset is
    // what brings these values back after such a read.
    soe.time = kT0 + 30;
    soe.type = 1;
    soe.key = 7;
  }
};

// Zeroed before filling, so the fields not named here, and the bytes after the name, are 0.
inline ActRecord TestRole() {
  ActRecord a;
  memset(&a, 0, sizeof(a));
  strcpy(a.name, "awrole");
  a.rights = 1;
  return a;
}

// Belongs to the role that TestRole describes; the table adds that role in its first row and this
// operator in its second.
inline OptRecord TestOperator() {
  OptRecord o;
  memset(&o, 0, sizeof(o));
  strcpy(o.name, "awuser");
  strcpy(o.role, "awrole");
  // The record carries the MD5 digest of the password, not its text.
  Md5String("awpass", o.digest);
  o.enabled = 1;
  return o;
}

// One row: call runs the forwarder on the given wrapper and returns its result, while export_
// names the library function the call should reach, which FakeLib can count.
struct Forwarder {
  const char* name;
  Qx export_;
  // An OR of the bits above, to be tested with Bit().
  unsigned kinds;
  std::function<int(CQelApi&, Scratch&)> call;
};

// Builds the table once, on first use, and returns a reference that stays valid until the program
// ends. Rows run in order share the library's state, so a new row should leave behind what later
// rows read.
inline const std::vector<Forwarder>& Forwarders() {
  // Static so that the lambdas can use role and op without capturing them, and so that the
  // addresses they pass stay valid as long as the table.
  static const ActRecord role = TestRole();
  static const OptRecord op = TestOperator();
  static const std::vector<Forwarder> table = {
      {"OptAddAct", Qx::QX_OptAddAct, kAll, [](CQelApi& a, Scratch&) { return a.OptAddAct(&role); }},
      {"OptAddOpt", Qx::QX_OptAddOpt, kAll, [](CQelApi& a, Scratch&) { return a.OptAddOpt(&op); }},
      {"OptDelAct", Qx::QX_OptDelAct, kAll, [](CQelApi& a, Scratch&) { return a.OptDelAct("aw.norole"); }},
      {"OptDelOpt", Qx::QX_OptDelOpt, kAll, [](CQelApi& a, Scratch&) { return a.OptDelOpt("aw.nouser"); }},
      {"OptModPass", Qx::QX_OptModPass, kAll,
       [](CQelApi& a, Scratch&) { return a.OptModPass("aw.nouser", "old", "new"); }},
      {"OptGetActors", Qx::QX_OptGetActors, kAll,
       [](CQelApi& a, Scratch& s) { return a.OptGetActors(s.actors, 8, &s.count); }},
      {"OptGetOperators", Qx::QX_OptGetOperators, kAll,
       [](CQelApi& a, Scratch& s) { return a.OptGetOperators(s.operators, 8, &s.count); }},
      {"TagInport", Qx::QX_TagInport, kAll,
       [](CQelApi& a, Scratch& s) { return a.TagInport(0xFFFF, &s.tag, &s.outcome); }},
      {"TagDel", Qx::QX_TagDel, kAll, [](CQelApi& a, Scratch&) { return a.TagDel("aw.notag"); }},
      {"TagQuery", Qx::QX_TagQuery, kAll,
       [](CQelApi& a, Scratch& s) { return a.TagQuery("aw.*", "", -1, -1, &Scratch::Page, &s); }},
      {"ReadHis", Qx::QX_ReadHis, kAll,
       [](CQelApi& a, Scratch& s) { return a.ReadHis("aw.num", kT0, kT1, 0, 0, s.samples, 16, &s.count, &s.done); }},
      {"ReadHis_EX", Qx::QX_ReadHis_EX, kAll,
       [](CQelApi& a, Scratch& s) { return a.ReadHis_EX(s.items, kT0 + 600, 1); }},
      {"GetHisSumExp", Qx::QX_GetHisSumExp, kAll,
       [](CQelApi& a, Scratch& s) {
         return a.GetHisSumExp("aw.num", "val >= 0", kT0, kT1, &s.min, &s.max, &s.average, &s.sum, &s.count);
       }},
      {"QueryHisExp", Qx::QX_QueryHisExp, kAll,
       [](CQelApi& a, Scratch& s) {
         return a.QueryHisExp("aw.num", "val >= 0", kT0, kT1, 0, 0, s.samples, 16, &s.count, &s.done);
       }},
      {"CountHisExp", Qx::QX_CountHisExp, kAll,
       [](CQelApi& a, Scratch& s) { return a.CountHisExp("aw.num", "val >= 0", kT0, kT1, &s.duration, &s.count); }},
      {"CountKstAct", Qx::QX_CountKstAct, kAll,
       [](CQelApi& a, Scratch& s) { return a.CountKstAct("aw.num", kT0, kT1, 1, 0, &s.count, &s.count2); }},
      {"VolLoad", Qx::QX_VolLoad, kAll, [](CQelApi& a, Scratch&) { return a.VolLoad(202403); }},
      {"VolDown", Qx::QX_VolDown, kAll,
       [](CQelApi& a, Scratch&) {
         // Back online at once: the rows after it read and write March 2024.
         const int rc = a.VolDown(202403);
         // This second call reaches QX_VolLoad, so running the VolDown row raises that export's
         // count as well. Its result is dropped; the row reports what VolDown returned.
         a.VolLoad(202403);
         return rc;
       }},
      {"VolGetTab", Qx::QX_VolGetTab, kAll, [](CQelApi& a, Scratch& s) { return a.VolGetTab(s.volumes, 8, &s.count); }},
      {"ReadOrigHis", Qx::QX_ReadOrigHis, kAll,
       [](CQelApi& a, Scratch& s) { return a.ReadOrigHis(s.items, kT0 + 600, 1, 0); }},
      {"IsConnect(int*)", Qx::QX_IsConnnect, kA, [](CQelApi& a, Scratch& s) { return a.IsConnect(&s.flag); }},
      {"WriteReal", Qx::QX_WriteReal, kA, [](CQelApi& a, Scratch& s) { return a.WriteReal(s.items, 1); }},
      {"WriteRealVar", Qx::QX_WriteRealVar, kA,
       [](CQelApi& a, Scratch&) { return a.WriteRealVar("aw.str", VT_STRING, 0, kT0 + 20, 0, "hi", 2); }},
      {"SoeWrite", Qx::SOE_Write, kA, [](CQelApi& a, Scratch& s) { return a.SoeWrite(&s.soe); }},
      {"HeartTestConnect", Qx::Heart_TestConnect, kX, [](CQelApi& a, Scratch&) { return a.HeartTestConnect(); }},
      {"WriteHisBaseYbVals", Qx::QXK_WriteHisBaseYbVals, kX,
       [](CQelApi& a, Scratch& s) { return a.WriteHisBaseYbVals("aw.num", s.samples, 4, &s.result64); }},
      {"GetHisBaseYbVal", Qx::QXK_GetHisBaseYbVal, kX,
       [](CQelApi& a, Scratch& s) { return a.GetHisBaseYbVal("aw.num", kT0, s.samples, 16, &s.count); }},
      {"VarBakRead", Qx::QXK_VarBakRead, kX,
       [](CQelApi& a, Scratch& s) { return a.VarBakRead("aw.str", kT0, s.vars, 4, &s.count); }},
      {"VarBakWrite", Qx::QXK_VarBakWrite, kX,
       [](CQelApi& a, Scratch& s) { return a.VarBakWrite("aw.str", s.vars, 1, &s.count); }},
      {"SoeBakWrite", Qx::QXK_SoeBakWrite, kX, [](CQelApi& a, Scratch& s) { return a.SoeBakWrite(&s.soe); }},
      {"SoeGetNextForBak", Qx::QXK_SoeGetNextForBak, kX,
       [](CQelApi& a, Scratch& s) { return a.SoeGetNextForBak(kT0, 0, &s.soe); }},
  };
  return table;
}

// kGraphics is left out because no row carries kG: kAll stops at the first three kinds.
inline const QelApiVariant kVariants[] = {QelApiVariant::kTool, QelApiVariant::kAcquisition, QelApiVariant::kX64};

}  // namespace apiwrap_test
