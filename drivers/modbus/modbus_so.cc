// The hooks behind the DC_ exports of modbus.so.
#include "drivers/common/drv_obj.h"
#include "drivers/modbus/mod_drv.h"

// Each call makes a separate driver object and hands its ownership to the caller.
CDrvObj* CreateDriverObject() { return new modbus::CModDrv; }

void FillDrvInfo(DrvInfo* info) {
  // The field size goes along with each text, so the copy is bounded by the field.
  CopyDrvText(info->name, sizeof info->name, "Modbus for qelacq");
  CopyDrvText(info->description, sizeof info->description,
              "Modbus RTU (RS-485) and Modbus TCP master, up to 128 slave devices per line");
  CopyDrvText(info->version, sizeof info->version, "4.0.0.0");
  info->interfaceVersion = kDrvInterfaceVersion;
}
