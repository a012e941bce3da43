// The protocol's result codes of the history store's outcomes: the one
// place where a read, query, write or backup outcome becomes the status
// byte of a reply.
#pragma once

#include "common/result_codes.h"
#include "server/storage/history/his_store.h"

inline ResultCode HisReadCode(HisRead r) {
  switch (r) {
    case HisRead::kOk: return RC_OK;
    case HisRead::kBadTime: return RC_BAD_TIME;
    case HisRead::kNoData: return RC_NO_DATA;
    default: return RC_FAIL;
  }
}

inline ResultCode HisQueryCode(HisQuery q) {
  switch (q) {
    case HisQuery::kOk: return RC_OK;
    case HisQuery::kBadTime: return RC_BAD_TIME;
    case HisQuery::kNoData: return RC_NO_DATA;
    case HisQuery::kBadExpr: return RC_EXPR;
    case HisQuery::kUnknownTag: return RC_EXPR_VAR;
    case HisQuery::kTooManyTags: return RC_EXPR_TAGS;
    default: return RC_FAIL;
  }
}

inline ResultCode HisWriteCode(HisWrite w) {
  switch (w) {
    case HisWrite::kStored: return RC_OK;
    case HisWrite::kNotVol: return RC_NOT_VOL;
    default: return RC_FAIL;
  }
}

inline ResultCode HisVarBackupCode(HisVarBackup b) {
  switch (b) {
    case HisVarBackup::kDone: return RC_OK;
    case HisVarBackup::kNotVol: return RC_NOT_VOL;
    case HisVarBackup::kNoTag: return RC_NO_TAG;
    default: return RC_FAIL;
  }
}
