// The program's own messages, in GBK as the message boxes take them.
#pragma once

#include <string>

namespace ymrun {

struct YmrunTexts {
  std::string caption;         // "ymrun": title of the start-up messages
  std::string noIni;           // "没有找到<ymrun.ini>配置文件!"
  std::string badProjectHead;  // "读入工程文件<" + path + ">错误!"
  std::string badProjectTail;
  std::string noStartPicture;  // "没有指定开始画面!"
  std::string exitQuestion;    // "是否要退出ymrun?"
  std::string exitCaption;     // "ymrun提示"
};

const YmrunTexts& Texts();

}  // namespace ymrun
