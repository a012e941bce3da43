/*
 * Turns the numeric codes of object types, properties and actions into GBK display text and fills
 * property rows with it. The first lookup through each of the three name functions converts that
 * function's own table from UTF-8; later lookups only scan it. The converted strings live in
 * function statics, so callers may keep the returned pointers while the program runs but must not
 * free them.
 */
#include "graphics/doc/model_tables.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "common/gbk.h"

namespace {

struct CodeText {
  int code;
  std::string_view utf8;
};

// The rows are written here in UTF-8 for reading and turned into GBK once,
// on first use.
template <size_t N>
class GbkTable {
 public:
  explicit GbkTable(const std::array<CodeText, N>& rows) {
    for (size_t i = 0; i < N; ++i) {
      codes_[i] = rows[i].code;
      texts_[i] = plat::Utf8ToGbk(rows[i].utf8);
    }
  }
  // First row with the code, or null.
  const char* Find(int code) const {
    // A linear scan, so a repeated code is answered by its earliest row: -1 stands in rows 0 and 2
    // of the type names, and row 0 answers.
    for (size_t i = 0; i < N; ++i)
      if (codes_[i] == code) return texts_[i].c_str();
    return nullptr;
  }

 private:
  std::array<int, N> codes_{};
  std::array<std::string, N> texts_;
};

constexpr std::array<CodeText, 23> kTypeNames{{
    {-1, "画面"},       {1, "多线"},         {-1, "画面"},        {2, "直线"},
    {3, "单行文字"},    {5, "矩形"},         {4, "封闭多线"},     {6, "连续曲线"},
    {7, "连续封闭曲线"}, {8, "椭圆"},        {9, "箭头"},         {10, "管道"},
    {11, "标签值"},     {12, "位图"},        {13, "多行文本"},    {101, "PUSH按钮"},
    {102, "Check按钮"}, {103, "Radio按钮"},  {104, "Edit控件"},   {150, "OCX控件"},
    {151, "YM插件"},    {50, "组合"},        {51, "子图"},
}};

constexpr std::array<CodeText, 29> kPropLabels{{
    {0, "类型"},      {1, "对象名称"},  {2, "注释"},      {3, "显示文本"},
    {4, "线型"},      {5, "线宽"},      {6, "颜色"},      {7, "填充颜色1"},
    {8, "填充模式"},  {9, "TOPX"},      {10, "TOPY"},     {11, "WIDTH"},
    {12, "HEIGHT"},   {13, "字体"},     {14, "箭头大小"}, {15, "箭头角度"},
    {16, "管道宽度"}, {17, "对其方式"}, {18, "只读"},     {19, "多行"},
    {20, "密码模式"}, {21, "子图ID"},   {22, "内含对象数"}, {23, "填充颜色2"},
    {30, "画面名"},   {31, "画面背景色"}, {32, "画面周期(毫秒)"}, {33, "结构名"},
    {50, "属性页"},
}};

constexpr std::array<CodeText, 20> kActionNames{{
    {0, " 自定义脚本"},    {1, " 输出显示"},      {2, " 颜色"},          {3, " 填充色"},
    {4, " 闪烁"},          {5, " 显示/隐藏"},     {6, " 旋转"},          {7, " 移动"},
    {8, " 百分比填充"},    {9, " 仪表指针"},      {101, " 鼠标动作CLK"}, {102, " 鼠标左健按下"},
    {103, " 鼠标左健弹起"}, {104, " 鼠标右健按下"}, {105, " 鼠标右健弹起"}, {110, " 插件事件"},
    {500, " CLICKED"},     {510, " 获得焦点"},    {511, " 失去焦点"},    {520, " 内容变化"},
}};

}  // namespace

const char* ObjTypeName(int code) {
  static const GbkTable<kTypeNames.size()> table(kTypeNames);
  return table.Find(code);
}

const char* PropLabel(int id) {
  static const GbkTable<kPropLabels.size()> table(kPropLabels);
  const char* label = table.Find(id);
  // An id without a row, such as kPropTextColor (24), gives an empty string, so MakePropItem can
  // copy the result without a null test.
  return label ? label : "";
}

const char* GetActionName(int code) {
  static const GbkTable<kActionNames.size()> table(kActionNames);
  return table.Find(code);
}

void MakePropItem(int id, uint32_t kind, PropItem* item) {
  std::memset(item, 0, sizeof(*item));
  item->id = id;
  item->kind = kind;
  const char* label = PropLabel(id);
  // Copies at most 19 of the 20 bytes; the last stays 0 from the memset above, which keeps the
  // label terminated. The longest label, that of kPropCycle, takes 14 bytes in GBK.
  std::strncpy(item->label, label, sizeof(item->label) - 1);
}
