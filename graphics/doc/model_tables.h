// The tables the picture model shares with its hosts: object type codes and
// their names, property ids and labels with the property row the objects
// fill, the action row, and the display names of the action kinds.
//
// Every text here is GBK, the code page the picture files and the hosts'
// windows use; the rows' records are handed to the host as they are.
#pragma once

#include <cstddef>
#include <cstdint>

// Object type codes; also the editing control's tool codes.
enum ObjType : int32_t {
  kObjPicture = -1,
  kObjBase = 0,
  kObjPolyline = 1,
  kObjLine = 2,
  kObjText = 3,
  kObjPolygon = 4,
  kObjRect = 5,
  kObjCurve = 6,
  kObjClosedCurve = 7,
  kObjEllipse = 8,
  kObjArrow = 9,
  kObjPipe = 10,
  kObjTagVal = 11,
  kObjImage = 12,
  kObjMtext = 13,
  kObjGroup = 50,
  kObjCell = 51,
  kObjCtrl = 100,
  kObjPushButton = 101,
  kObjCheckBox = 102,
  kObjRadioButton = 103,
  kObjEdit = 104,
  kObjOcx = 150,
  kObjPlugin = 151,
};

// Type name of a code, or null for a code without one (0 and 100 among
// them). The first matching row of the table answers.
const char* ObjTypeName(int code);

// Property ids; also the ids of the host's set-property command.
enum PropId : int32_t {
  kPropType = 0,
  kPropName = 1,
  kPropComment = 2,
  kPropText = 3,
  kPropLineStyle = 4,
  kPropLineWidth = 5,
  kPropColor = 6,
  kPropFillColor = 7,
  kPropFillMode = 8,
  kPropTopX = 9,
  kPropTopY = 10,
  kPropWidth = 11,
  kPropHeight = 12,
  kPropFont = 13,
  kPropArrowSize = 14,
  kPropArrowAngle = 15,
  kPropPipeWidth = 16,
  kPropAlign = 17,
  kPropReadOnly = 18,
  kPropMultiLine = 19,
  kPropPassword = 20,
  kPropSubPicId = 21,
  kPropObjCount = 22,
  kPropFillColor2 = 23,
  kPropTextColor = 24,
  kPropPicName = 30,
  kPropBackColor = 31,
  kPropCycle = 32,
  kPropStructName = 33,
  kPropPage = 50,
};

// Label of a property id, "" for an id without one.
const char* PropLabel(int id);

// Value kinds (low byte of PropItem::kind) and flag bits.
enum PropKind : uint32_t {
  kKindInt = 0,
  kKindBool = 1,
  kKindColor = 2,
  kKindText = 4,
  kKindFont = 5,
  kKindSubPic = 6,
  kKindLineStyle = 7,
  kKindFillMode = 8,
  kKindAlign = 9,
  kKindPageButton = 10,
  kKindReadOnly = 0x80,
  kKindHasMin = 0x100,
  kKindHasMax = 0x200,
};

// One property row. For text, font and sub-picture rows `value` is the
// address of the object's own data, valid until the object changes; the
// record never leaves the process, so the address is pointer-sized.
struct PropItem {
  int32_t id;
  uint32_t kind;
  intptr_t value;
  int32_t min;
  int32_t max;
  char label[20];  // NUL-padded GBK, at most 19 bytes
};
static_assert(sizeof(PropItem) == 48);
static_assert(offsetof(PropItem, id) == 0);
static_assert(offsetof(PropItem, kind) == 4);
static_assert(offsetof(PropItem, value) == 8);
static_assert(offsetof(PropItem, min) == 16);
static_assert(offsetof(PropItem, max) == 20);
static_assert(offsetof(PropItem, label) == 24);

// Rows the longest property list of any class needs; hosts size their
// arrays with it.
inline constexpr int kMaxPropItems = 32;

struct PropList {
  int32_t count;
  PropItem* items;  // caller's array of at least kMaxPropItems rows
};

// id and kind from the arguments, value/min/max 0, label from the table.
void MakePropItem(int id, uint32_t kind, PropItem* item);

// One action row: the kind, its link (low byte 0 none, 1 expression,
// 2 script; 0x100 may link an expression, 0x200 may link a script) and
// the kind's display name.
struct ActItem {
  int32_t kind;
  uint32_t flags;
  char name[24];  // NUL-terminated GBK
};
static_assert(sizeof(ActItem) == 32);

inline constexpr uint32_t kActCanExpression = 0x100;
inline constexpr uint32_t kActCanScript = 0x200;

// Rows the longest action list of any class needs.
inline constexpr int kMaxActItems = 16;

struct ActList {
  int32_t count;
  ActItem* items;  // caller's array of at least kMaxActItems rows
};

// Display name of an action kind or event code (each begins with a blank),
// null for any other code.
const char* GetActionName(int code);
