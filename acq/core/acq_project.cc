/*
 * Turns a project into a byte archive and back, and handles the file that holds it.
 * ReadProjectFile loads the whole file and passes it to DecodeProject, while saving runs
 * EncodeProject and then WriteProjectFile. Both directions must name the same fields in the same
 * order, because the archive carries no field names. Counts from the file are checked against the
 * bytes left before memory is set aside for them.
 */
#include "acq/core/acq_project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/base_util.h"
#include "platform/core/archive.h"
#include "common/file_io.h"
#include "common/mem_file.h"

namespace acq {
namespace {

// Smallest stored forms, for bounding counts by the bytes left.
constexpr uint64_t kMinTagBytes = 4 + 8;      // type and eight empty texts
// Key, two empty texts, blob size and tag count: 14 bytes.
constexpr uint64_t kMinDeviceBytes = 4 + 1 + 1 + 4 + 4;
constexpr size_t kMaxFileBytes = size_t{1} << 30;

// The archive wants a class table, but a project stores only plain values and texts, so one empty
// table serves every archive here.
const plat::ClassTable& NoClasses() {
  static const plat::ClassTable table;
  return table;
}

void StoreTag(plat::Archive& ar, const CTagItem& t) {
  ar << static_cast<int32_t>(t.value_type);
  ar.WriteString(t.name);
  ar.WriteString(t.description);
  ar.WriteString(t.unit);
  ar.WriteString(t.db_name);
  ar.WriteString(t.drv_name);
  ar.WriteString(t.formula);
  ar.WriteString(t.reserved);
  // Two fields share the last text, one per line: kind 2 with precision "0.5" is stored as
  // "2\n0.5\n".
  ar.WriteString(std::to_string(t.comp_kind) + "\n" + t.precision + "\n");
}

void LoadTag(plat::Archive& ar, CTagItem* t) {
  t->value_type = ar.Read<int32_t>();
  t->name = ar.ReadString();
  t->description = ar.ReadString();
  t->unit = ar.ReadString();
  t->db_name = ar.ReadString();
  t->drv_name = ar.ReadString();
  t->formula = ar.ReadString();
  t->reserved = ar.ReadString();
  const std::string comp = ar.ReadString();
  // Without a line feed the whole text is taken as the kind and the precision is empty. An empty
  // text gives kind 0, as atoi finds no digits.
  const size_t lf1 = comp.find('\n');
  t->comp_kind = atoi(comp.substr(0, lf1).c_str());
  if (lf1 == std::string::npos) {
    t->precision.clear();
  } else {
    // The closing line feed may be absent; the precision then runs to the end of the text.
    const size_t lf2 = comp.find('\n', lf1 + 1);
    t->precision = comp.substr(lf1 + 1, lf2 == std::string::npos ? std::string::npos : lf2 - lf1 - 1);
  }
}

// A stored count: not negative, and that many elements of the smallest size
// must fit in the bytes left.
uint32_t ReadBoundedCount(plat::Archive& ar, uint64_t min_bytes) {
  const int32_t n = ar.Read<int32_t>();
  if (n < 0) throw plat::ArchiveError(plat::ArchiveFault::kEndOfStream, ar.Position(), "negative count");
  // With 100 bytes left, 8 tags of at least 12 bytes could fit but 9 could not, so a count of 9 is
  // refused before the caller resizes its vector.
  ar.Require(static_cast<uint64_t>(n), min_bytes);
  return static_cast<uint32_t>(n);
}

}  // namespace

std::vector<uint8_t> EncodeProject(const ProjectData& p) {
  plat::MemFile file(4096);
  plat::Archive ar(file, NoClasses());
  ar << kProjectMagic << p.next_key;
  ar.WriteString(p.reserved);
  ar << static_cast<uint32_t>(p.devices.size());
  for (const DeviceData& d : p.devices) {
    ar << d.key;
    ar.WriteString(d.name);
    ar.WriteString(d.driver);
    // Sizes are stored signed because ReadBoundedCount reads them that way and rejects negative
    // ones.
    ar << static_cast<int32_t>(d.blob.size());
    if (!d.blob.empty()) ar.WriteBytes(d.blob.data(), d.blob.size());
    ar << static_cast<int32_t>(d.tags.size());
    for (const CTagItem& t : d.tags) StoreTag(ar, t);
  }
  auto bytes = file.Bytes();
  // The bytes are copied out because the memory file ends with this function.
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Decodes into a local project and moves it out only at the end, so the caller's project is
// unchanged when this returns false. error may be null.
bool DecodeProject(const std::vector<uint8_t>& bytes, ProjectData* project, std::string* error) {
  ProjectData p;
  try {
    plat::Archive ar(std::span<const uint8_t>(bytes.data(), bytes.size()), NoClasses());
    const uint32_t magic = ar.Read<uint32_t>();
    if (magic != kProjectMagic) {
      if (error) *error = "not a project archive";
      return false;
    }
    p.next_key = ar.Read<uint32_t>();
    p.reserved = ar.ReadString();
    const uint32_t devices = ar.Read<uint32_t>();
    // The device count is read unsigned, so it needs no test for a negative value, only this one
    // against the bytes left.
    ar.Require(devices, kMinDeviceBytes);
    p.devices.reserve(devices);
    for (uint32_t i = 0; i < devices; ++i) {
      DeviceData d;
      d.key = ar.Read<int32_t>();
      d.name = ar.ReadString();
      d.driver = ar.ReadString();
      const uint32_t size = ReadBoundedCount(ar, 1);
      if (size > 0) d.blob = ar.ReadBlock(size);
      const uint32_t tags = ReadBoundedCount(ar, kMinTagBytes);
      d.tags.resize(tags);
      for (CTagItem& t : d.tags) LoadTag(ar, &t);
      p.devices.push_back(std::move(d));
    }
  } catch (const plat::ArchiveError& e) {
    if (error) *error = std::string(e.what()) + " at byte " + std::to_string(e.offset());
    return false;
  } catch (const std::bad_alloc&) {
    // A count can pass the byte check and still ask for too much, since a tag in memory takes more
    // room than its 12 smallest stored bytes.
    if (error) *error = "out of memory";
    return false;
  }
  *project = std::move(p);
  return true;
}

LoadResult ReadProjectFile(const std::string& path, ProjectData* project, std::string* error) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return LoadResult::kMissing;
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t n;
  bool too_big = false;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    // Tested before the block is added, so the buffer never holds more than the limit.
    if (bytes.size() + n > kMaxFileBytes) {
      too_big = true;
      break;
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  const bool read_error = ferror(f) != 0;
  fclose(f);
  if (too_big || read_error) {
    if (error) *error = too_big ? "file too large" : "read error";
    return LoadResult::kUnreadable;
  }
  return DecodeProject(bytes, project, error) ? LoadResult::kRead : LoadResult::kUnreadable;
}

bool WriteProjectFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  return plat::WriteFileBytes(path, bytes);
}

// Gives the file a second name beside the first, such as "x.dap.bad-20240105-093007", and returns
// it. An empty result means nothing could be kept, and SaveProject then refuses to write.
std::string KeepBadFile(const std::string& path) {
  QelCalendar c;
  SecondsToCalendar(static_cast<int64_t>(time(nullptr)), QelZone::kLocal, &c);
  char stamp[64];
  snprintf(stamp, sizeof(stamp), ".bad-%04lld%02d%02d-%02d%02d%02d", static_cast<long long>(c.year), c.month, c.day,
           c.hour, c.minute, c.second);
  std::string bad = path + stamp;
  // Never overwrite an earlier copy kept the same second.
  for (int i = 1; access(bad.c_str(), F_OK) == 0 && i < 100; ++i) bad = path + stamp + "-" + std::to_string(i);
  // link fails if the new name exists, so it cannot replace a copy made since the test above.
  if (link(path.c_str(), bad.c_str()) == 0) return bad;
  // A file system without hard links gets a copy.
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return std::string();
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), in)) > 0 && bytes.size() <= kMaxFileBytes) bytes.insert(bytes.end(), buf, buf + n);
  // A partly read file must not pass for a kept copy, so the error state is taken before the
  // stream is closed.
  const bool read_ok = !ferror(in);
  fclose(in);
  if (!read_ok || !WriteProjectFile(bad, bytes)) return std::string();
  return bad;
}

}  // namespace acq
