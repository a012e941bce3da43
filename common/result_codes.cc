/*
 * Maps a result code to its fixed message text through one switch. The texts are string literals,
 * so the pointer stays valid for the whole run and must not be freed or written to. The parameter
 * is an int, so values outside ResultCode can be passed too and take the default branch.
 */
#include "common/result_codes.h"

const char* ResultText(int code) {
  switch (code) {
    case RC_FAIL: return "错误!";
    case RC_EXPR: return "表达式错误!";
    case RC_EXPR_VAR: return "表达式引用变量错误";
    case RC_EXPR_TAGS: return "表达式引用变量太多,最多允许4个不同引用标签";
    case RC_NOT_CONNECTED: return "没有连接QEL4实时数据库!";
    case RC_NO_ROLE: return "无此角色!";
    case RC_NO_USER: return "无此账号!";
    case RC_BAD_PASSWORD: return "密码错误!";
    case RC_NO_RIGHT: return "无此权限!";
    case RC_DUP_USER: return "账号重复!";
    case RC_DUP_ROLE: return "角色重复!";
    case RC_ROLE_IN_USE: return "角色正在使用!";
    case RC_NOT_LOGGED_IN: return "没有登录!";
    case RC_USER_FROZEN: return "账号冻结!";
    case RC_USERS_FULL: return "账号满!";
    case RC_ROLES_FULL: return "角色满!";
    case RC_NO_TAG: return "无此标签!";
    case RC_BAD_TIME: return "时标错误!";
    case RC_BAD_TYPE: return "类型错误!";
    case RC_BAD_QUALITY: return "质量错误!";
    case RC_NO_DATA: return "无数据!";
    case RC_FAILED: return "失败!";
    case RC_VOL_FOREIGN: return "不是本库的卷,卷和库不对应!";
    case RC_NOT_VOL: return "卷错误,不是卷文件!";
    case RC_VOL_IO: return "卷文件操作失败!";
    case RC_CTRL_ARGS: return "控制接口参数错误!";
    case RC_CTRL_NO_DEVICE: return "无此控制设备!";
    case RC_CTRL_NO_TAG: return "控制设备无此标签!";
    case RC_CTRL_READONLY: return "控制标签不能写!";
    case RC_CTRL_TIMEOUT: return "控制超时!";
    case RC_CTRL_COMM: return "控制通讯错误!";
    case RC_CTRL_DRIVER: return "控制驱动错误!";
    case RC_BAD_RST: return "错误的记录集!";
    case RC_RST_FULL: return "记录集满!";
    case RC_RST_ARGS: return "记录集参数错误!";
    case RC_BAD_FRAME: return "报文错误!";
    case RC_NO_COMMAND: return "无此命令!";
    // RC_OK, RC_NOT_ARCHIVED and RC_BAD_LOGIN_FRAME have no case and end here like unknown
    // numbers, so a caller must test for null before printing.
    default: return nullptr;
  }
}
