// The two hooks of the mockdev driver library; the DC_ exports stand on them.
#include "drivers/common/drv_time.h"
#include "drivers/mockdev/mockdev_obj.h"

CDrvObj* CreateDriverObject() { return new mockdev::CMockdevObj(&LocalQelTimeNow); }

void FillDrvInfo(DrvInfo* info) { mockdev::FillMockdevInfo(info); }
