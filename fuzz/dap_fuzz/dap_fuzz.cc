// The acquisition project archive (.dap, DecodeProject): any bytes. A
// project that decodes encodes to bytes that decode to the same project.
// Seeds: projects as the configurator writes them (EncodeProject).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "acq/core/acq_project.h"
#include "fuzz/fuzz_util.h"

namespace {

// Devices and their tags are compared in order, so a project that comes back with the same devices
// rearranged counts as different. The size test comes first because the loop indexes b.devices by
// a's count.
bool SameProject(const acq::ProjectData& a, const acq::ProjectData& b) {
  if (a.next_key != b.next_key || a.reserved != b.reserved || a.devices.size() != b.devices.size()) return false;
  for (size_t i = 0; i < a.devices.size(); ++i) {
    const acq::DeviceData& x = a.devices[i];
    const acq::DeviceData& y = b.devices[i];
    if (x.key != y.key || x.name != y.name || x.driver != y.driver || x.blob != y.blob || !(x.tags == y.tags))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  acq::ProjectData project;
  std::string error;
  // Rejecting the input is a normal outcome, but the decoder must then have left an error text.
  if (!acq::DecodeProject(bytes, &project, &error)) {
    qelfuzz::Check(!error.empty());
    return 0;
  }
  acq::ProjectData again;
  // Two decoded projects are compared, not the bytes, so an input that the encoder would lay out
  // differently still passes if its content survives.
  qelfuzz::Check(acq::DecodeProject(acq::EncodeProject(project), &again, &error));
  qelfuzz::Check(SameProject(project, again));
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  out.emplace_back("empty.dap", acq::EncodeProject(acq::ProjectData{}));
  acq::ProjectData p;
  // One above the keys 1 and 2 given to the devices below.
  p.next_key = 3;
  acq::DeviceData mock;
  mock.key = 1;
  mock.name = "boiler";
  mock.driver = "mockdev.so";
  mock.blob = {1, 0, 0, 0, 'x'};
  // The three tags differ where it matters to the coding: value types 3, 4 and 5, comp_kind 0, 1
  // and 2, and a formula only on the middle one, so empty and filled strings both occur.
  for (int i = 0; i < 3; ++i) {
    acq::CTagItem t;
    t.value_type = 3 + i;
    t.name = "T0" + std::to_string(i);
    t.description = "temperature";
    t.unit = "C";
    t.db_name = "B1.T0" + std::to_string(i);
    t.drv_name = "sine" + std::to_string(i);
    t.formula = i == 1 ? "x*2+1" : "";
    t.comp_kind = i % 3;
    t.precision = "0.5";
    t.device_key = 1;
    mock.tags.push_back(t);
  }
  p.devices.push_back(mock);
  // Has neither blob nor tags, so an empty device follows a full one.
  acq::DeviceData modbus;
  modbus.key = 2;
  modbus.name = "plc";
  modbus.driver = "modbus.so";
  p.devices.push_back(modbus);
  out.emplace_back("two-devices.dap", acq::EncodeProject(p));
}
