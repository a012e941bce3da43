/*
 * Holds the program's message strings, converted to GBK once on the first call of Texts and shared
 * by reference afterwards.
 */
#include "apps/ymrun/ymrun_texts.h"

#include "common/gbk.h"

namespace ymrun {

const YmrunTexts& Texts() {
  static const YmrunTexts texts{
      "ymrun",
      plat::Utf8ToGbk("没有找到<ymrun.ini>配置文件!"),
      plat::Utf8ToGbk("读入工程文件<"),
      plat::Utf8ToGbk(">错误!"),
      plat::Utf8ToGbk("没有指定开始画面!"),
      plat::Utf8ToGbk("是否要退出ymrun?"),
      plat::Utf8ToGbk("ymrun提示"),
  };
  return texts;
}

}  // namespace ymrun
