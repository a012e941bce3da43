#include "server/storage/history/vol_set.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "common/base_util.h"
#include "common/byte_io.h"
#include "common/civil_days.h"
#include "common/safe_lock.h"
#include "server/log/srv_log.h"
#include "server/storage/volume/tag_name_idx.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- months ---------------------------------------------------------------------

uint32_t CVolSet::MonthOf(QelTime t) {
  // Months are chosen in UTC whatever TZ says; instants before 1970 still
  // land in their own month.
  const qelcal::CivilDate c =
      qelcal::CivilFromDays(qelcal::FloorDiv(qelcal::FloorDiv(t, 10), kSecondsPerDay));
  if (c.year < 0) return 0;
  return static_cast<uint32_t>(c.year * 100 + c.month);
}

uint32_t CVolSet::NextMonth(uint32_t month) {
  return month % 100 >= 12 ? (month / 100 + 1) * 100 + 1 : month + 1;
}

uint32_t CVolSet::PrevMonth(uint32_t month) {
  return month % 100 <= 1 ? (month / 100 - 1) * 100 + 12 : month - 1;
}

QelTime CVolSet::MonthBegin(uint32_t month) {
  return qelcal::DaysFromCivil(month / 100, month % 100, 1) * kSecondsPerDay * 10;
}

bool CVolSet::IsMonthNumber(uint32_t month) {
  const uint32_t m = month % 100;
  const uint32_t y = month / 100;
  return m >= 1 && m <= 12 && y >= 1 && y < static_cast<uint32_t>(kDataMaxCreateYear);
}

// ---- life cycle -----------------------------------------------------------------

CVolSet::CVolSet(const EditionTable& edition) : m_ed(edition), m_db(edition) {
  m_open.reserve(kMaxOpenData + 1);
  const SlotTableShape defs = TagDefShape(edition);
  m_defPages = defs.capacity / (kPageSize / defs.slot_size);
  m_defWritten = std::make_unique<std::atomic<uint64_t>[]>(m_defPages);
  for (size_t i = 0; i < m_defPages; ++i) m_defWritten[i].store(0, std::memory_order_relaxed);
}

CVolSet::~CVolSet() { CloseAll(); }

// ---- locks ------------------------------------------------------------------------

CVolSet::WriteScope::WriteScope(CVolSet& vs) : m_vs(vs) {
  vs.m_writeLock.lock();
  vs.m_writer.store(std::this_thread::get_id());
  vs.m_lock.lock();
}

CVolSet::WriteScope::~WriteScope() {
  m_vs.m_lock.unlock();
  m_vs.m_writer.store(std::thread::id());
  m_vs.m_writeLock.unlock();
}

bool CVolSet::OrderSync(CVolFile& file) {
  m_statSyncs.fetch_add(1, std::memory_order_relaxed);
  // Only the writer may let the lock go: no other writer can change a
  // volume meanwhile, and readers change nothing the writer relies on.
  if (m_writer.load() != std::this_thread::get_id()) return file.SyncWritten() == 0;
  m_lock.unlock();
  const bool ok = file.SyncWritten() == 0;
  m_lock.lock();
  return ok;
}

bool CVolSet::MayCloseVolumes() const {
  const std::thread::id w = m_writer.load();
  return w == std::thread::id() || w == std::this_thread::get_id();
}

bool CVolSet::IsPinned(const CVolData* vol) const {
  return std::find(m_pinned.begin(), m_pinned.end(), vol) != m_pinned.end();
}

bool CVolSet::Open(CSrv_log* log, IOptStore* opt, CRealTagTab* rt, CTagNameIdx* idx,
                   int cache_mb, int read_ahead_mb, const char* data_folder) {
  {
    QEL::CSafeLock lock(&m_lock);
    m_log = log;
    m_rt = rt;
    m_idx = idx;
    const int32_t frames = std::max(cache_mb, 1) * kFramesPerMB;
    const int32_t pr_frames = std::max(read_ahead_mb, 1) * kFramesPerMB;
    if (!m_cache.Init(static_cast<int32_t>(kPageSize), frames) ||
        !m_prcache.Init(static_cast<int32_t>(kPageSize), pr_frames)) {
      if (log != nullptr) log->AddLog("volume set: page cache allocation failed");
      return false;
    }
    m_cache.SetPartner(&m_prcache);
  }
  return OpenOrCreate(data_folder, opt, log);
}

bool CVolSet::OpenOrCreate(const char* data_folder, IOptStore* opt, CSrv_log* log) {
  TakeDefTurn();
  const bool ok = OpenOrCreateLocked(data_folder, opt, log);
  GiveDefTurn();
  return ok;
}

bool CVolSet::OpenOrCreateLocked(const char* data_folder, IOptStore* opt, CSrv_log* log) {
  WriteScope lock(*this);
  CloseAllLocked();
  m_log = log;
  m_opt = opt;
  m_db.SetLog(log);

  if (data_folder == nullptr || data_folder[0] == '\0') return false;
  m_folder = data_folder;
  if (m_folder.back() != '/') m_folder += '/';
  if (m_folder.size() > kMaxFolderLen) {
    m_folder.clear();
    return false;
  }
  const std::string main_path = m_folder + MainVolumeName(m_ed);
  if (main_path.size() > kMaxFolderLen) return false;

  std::vector<uint8_t> image(IOptStore::kImageBytes);
  struct stat st;
  if (::stat(main_path.c_str(), &st) != 0 && errno == ENOENT) {
    const int rc = m_db.Create(main_path.c_str(), CacheOrNull());
    if (rc != kVolOk) {
      if (log != nullptr) log->AddLog("main volume %s: create failed (%d)", main_path.c_str(), rc);
      return false;
    }
    // A new database without its operator table could never be logged
    // into, so a failed write stops the start-up here.
    m_highestTagId = m_highestStoredId = 0;
    if (!m_db.SetHighestTagId(0) && log != nullptr) log->AddLog("main volume: tag id mark not written");
    if (opt != nullptr) {
      opt->AddDefaults();
      if (!opt->SaveTable(image.data()) ||
          WriteMainPagesLocked(kOptFirstPage, image.data(), kOptPageCount, true) != 0) {
        if (log != nullptr) log->AddLog("main volume: operator table not written");
        CloseAllLocked();
        return false;
      }
    }
    return true;
  }

  const int rc = m_db.Open(main_path.c_str(), CacheOrNull());
  if (rc != kVolOk) {
    if (log != nullptr) log->AddLog("main volume %s: open failed (%d)", main_path.c_str(), rc);
    return false;
  }
  if (ReadMainPagesLocked(kOptFirstPage, image.data(), kOptPageCount, true) != 0) {
    if (log != nullptr) log->AddLog("main volume: operator table unreadable");
    CloseAllLocked();
    return false;
  }
  if (opt != nullptr && !opt->LoadTable(image.data()) && log != nullptr)
    log->AddLog("main volume: operator table not valid");

  std::vector<uint32_t> numbers(static_cast<size_t>(kMaxListed));
  const int n = m_db.ListVolumes(numbers.data(), kMaxListed);
  numbers.resize(static_cast<size_t>(std::max(n, 0)));
  std::sort(numbers.begin(), numbers.end());
  const size_t first = numbers.size() > kMaxOpenData ? numbers.size() - kMaxOpenData : 0;
  for (size_t i = first; i < numbers.size(); ++i) {
    VolumeEntry e;
    if (!m_db.GetVolume(numbers[i], e) || e.state == VS_OFFLINE) continue;
    OpenCatalogued(e, true);
  }
  NoteOfflineStates();
  LoadHighestTagId();
  return true;
}

// A mark lost with a power cut (the definition's page written, the header
// not) is made good by the ids the definitions and the latest-volume table
// name. A volume written before the mark existed has none: a deleted tag's
// id may then live on only in the data volumes' directories, so all of them
// are read once and the mark is written.
void CVolSet::LoadHighestTagId() {
  uint32_t mark = 0;
  const bool have_mark = m_db.GetHighestTagId(mark);
  uint32_t highest = have_mark ? mark : 0;
  auto raise = [&](const VolSlotTable::Node& n) { highest = std::max(highest, n.key); };
  m_db.TagDefs().ForEach(raise);
  m_db.LatestVol().ForEach(raise);
  if (!have_mark) {
    highest = std::max(highest, HighestDirTagId());
    if (m_log != nullptr) m_log->AddLog("main volume: no tag id mark, highest id in use %u", highest);
  }
  m_highestTagId = m_highestStoredId = highest;
  if ((!have_mark || highest != mark) && !m_db.SetHighestTagId(highest) && m_log != nullptr)
    m_log->AddLog("main volume: tag id mark not written");
}

uint32_t CVolSet::HighestDirTagId() {
  std::vector<VolumeEntry> entries(kCatCapacity);
  const int n = m_db.ListEntries(entries.data(), static_cast<int>(entries.size()));
  const T_U32 dir_pages = m_ed.dir_slots / kDirSlotsPerPage;
  std::vector<uint8_t> page(kPageSize);
  uint32_t highest = 0;
  for (int i = 0; i < n; ++i) {
    const std::string name = TrustedFileName(entries[static_cast<size_t>(i)]);
    if (name.empty()) continue;
    const uint32_t month = entries[static_cast<size_t>(i)].volume;
    CVolData* vol = nullptr;
    for (const auto& v : m_open)
      if (static_cast<uint32_t>(v->GetVolumeNumber()) == month) vol = v.get();
    std::unique_ptr<CVolData> held;
    if (vol == nullptr && FileExists(m_folder + name)) {
      held = OpenData(month, name, false);
      vol = held.get();
    }
    if (vol == nullptr) continue;
    for (T_U32 p = 0; p < dir_pages; ++p) {
      if (vol->ReadPage(kDirFirstPage + p, page.data(), false) != 0) break;
      for (T_U32 s = 0; s < kDirSlotsPerPage; ++s)
        highest = std::max(highest, LoadRaw<uint32_t>(page.data() + s * kDirSlotSize));
    }
    if (held) held->Close();
  }
  return highest;
}

void CVolSet::CloseAll() {
  TakeDefTurn();
  {
    WriteScope lock(*this);
    CloseAllLocked();
  }
  GiveDefTurn();
}

void CVolSet::CloseAllLocked() {
  for (auto& vol : m_open) vol->Close();
  m_open.clear();
  m_db.Close();
}

// ---- data volumes -----------------------------------------------------------------

std::vector<uint32_t> CVolSet::OpenDataNumbers() const {
  QEL::CSafeLock lock(&m_lock);
  std::vector<uint32_t> out;
  out.reserve(m_open.size());
  for (const auto& vol : m_open) out.push_back(static_cast<uint32_t>(vol->GetVolumeNumber()));
  return out;
}

std::string CVolSet::TrustedFileName(const VolumeEntry& e) const {
  const std::string name = VolumeFileName(e);
  if (!IsMonthNumber(e.volume)) return {};
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return {};
  if (name != DataVolumeName(e.volume, m_ed)) return {};
  return name;
}

std::unique_ptr<CVolData> CVolSet::OpenData(uint32_t month, const std::string& name,
                                            bool preload) {
  auto vol = std::make_unique<CVolData>(m_ed);
  vol->SetOrderedSync(m_orderedSync);
  const std::string path = m_folder + name;
  const int rc = vol->Open(m_log, path.c_str(), static_cast<int>(month / 100),
                           static_cast<int>(month % 100), CacheOrNull(), m_db.GetStamp(), preload);
  if (rc != kVolOk) {
    if (m_log != nullptr) m_log->AddLog("data volume %s: open failed (%d)", path.c_str(), rc);
    return nullptr;
  }
  return vol;
}

CVolData* CVolSet::AddOpen(std::unique_ptr<CVolData> vol) {
  // A reader that comes while a writer waits for a sync keeps every volume
  // open (the list may grow past its size for a while); the writer itself
  // never closes one that its group of appends is working on.
  if (MayCloseVolumes()) {
    for (size_t i = 0; static_cast<int>(m_open.size()) >= kMaxOpenData && i < m_open.size();) {
      if (IsPinned(m_open[i].get())) {
        ++i;
        continue;
      }
      m_open[i]->Close();
      m_open.erase(m_open.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  vol->SetOrderSync(this);
  m_open.push_back(std::move(vol));
  return m_open.back().get();
}

CVolData* CVolSet::OpenCatalogued(const VolumeEntry& e, bool preload) {
  const std::string name = TrustedFileName(e);
  std::unique_ptr<CVolData> vol;
  if (name.empty()) {
    if (m_log != nullptr) m_log->AddLog("data volume %u: catalogue entry has a bad file name", e.volume);
  } else {
    vol = OpenData(e.volume, name, preload);
  }
  if (!vol) {
    if (e.state != VS_ERRVOL && !m_db.SetVolumeState(e.volume, VS_ERRVOL) && m_log != nullptr)
      m_log->AddLog("data volume %u: catalogue state not written", e.volume);
    return nullptr;
  }
  CVolData* out = AddOpen(std::move(vol));
  if (e.state != VS_ONLINE && !m_db.SetVolumeState(e.volume, VS_ONLINE) && m_log != nullptr)
    m_log->AddLog("data volume %u: catalogue state not written", e.volume);
  return out;
}

CVolData* CVolSet::Catalogue(std::unique_ptr<CVolData> vol, uint32_t month) {
  VolumeEntry e{};
  e.volume = month;
  e.state = VS_ONLINE;
  const std::string name = DataVolumeName(month, m_ed);
  std::memcpy(e.file_name, name.data(), std::min(name.size(), kVolFileNameLen));
  // A volume that is not catalogued would be invisible to every read after
  // a restart; hand it out only once its entry is on disk. The file stays
  // and is adopted by the next attempt.
  if (!m_db.PutVolume(month, -1, e)) {
    if (m_log != nullptr) m_log->AddLog("data volume %u: catalogue entry not written", month);
    vol->Close();
    return nullptr;
  }
  return AddOpen(std::move(vol));
}

CVolData* CVolSet::AdoptOrCreate(uint32_t month) {
  const std::string name = DataVolumeName(month, m_ed);
  // A file without an entry (a crash between creating it and cataloguing
  // it, or a failed catalogue write) holds history: open it, never create
  // over it. Its header must carry this database's stamp.
  if (FileExists(m_folder + name)) {
    std::unique_ptr<CVolData> vol = OpenData(month, name, false);
    if (!vol) return nullptr;
    if (m_log != nullptr) m_log->AddLog("data volume %s: adopted into the catalogue", name.c_str());
    return Catalogue(std::move(vol), month);
  }
  // Client times may name any month up to 2349; volumes far ahead of the
  // clock would only fill the disk.
  if (month > NextMonth(MonthOf(static_cast<QelTime>(NowSeconds()) * 10))) return nullptr;

  auto vol = std::make_unique<CVolData>(m_ed);
  vol->SetOrderedSync(m_orderedSync);
  const int rc = vol->Create(m_log, m_folder.c_str(), static_cast<int>(month / 100),
                             static_cast<int>(month % 100), CacheOrNull(), m_db.GetStamp());
  if (rc != kVolOk) {
    if (m_log != nullptr) m_log->AddLog("data volume %s: create failed (%d)", name.c_str(), rc);
    return nullptr;
  }
  return Catalogue(std::move(vol), month);
}

CVolData* CVolSet::GetDataVol(uint32_t month, bool create) {
  if (!m_db.IsOpen() || !IsMonthNumber(month)) return nullptr;
  for (size_t i = m_open.size(); i-- > 0;) {
    if (static_cast<uint32_t>(m_open[i]->GetVolumeNumber()) != month) continue;
    if (i + 1 != m_open.size()) {
      std::unique_ptr<CVolData> vol = std::move(m_open[i]);
      m_open.erase(m_open.begin() + static_cast<std::ptrdiff_t>(i));
      m_open.push_back(std::move(vol));
    }
    return m_open.back().get();
  }
  VolumeEntry e;
  if (m_db.GetVolume(month, e)) {
    if (e.state == VS_OFFLINE) return nullptr;
    return OpenCatalogued(e, false);
  }
  if (!create) return nullptr;
  return AdoptOrCreate(month);
}

void CVolSet::NoteOfflineStates() {
  bool any = false;
  m_db.Catalogue().ForEach([&](const VolSlotTable::Node& n) {
    VolumeEntry e;
    std::memcpy(&e, n.content.data(), sizeof(e));
    if (e.state == VS_OFFLINE) any = true;
  });
  m_anyOffline.store(any, std::memory_order_release);
}

bool CVolSet::CanPlace(QelTime t) {
  const uint32_t month = MonthOf(t);
  if (!IsMonthNumber(month)) return false;
  const bool creatable = static_cast<int>(month / 100) >= kDataMinYear &&
                         month <= NextMonth(MonthOf(static_cast<QelTime>(NowSeconds()) * 10));
  if (creatable && !m_anyOffline.load(std::memory_order_acquire)) return true;
  QEL::CSafeLock lock(&m_lock);
  if (!m_db.IsOpen()) return false;
  for (const auto& vol : m_open)
    if (static_cast<uint32_t>(vol->GetVolumeNumber()) == month) return true;
  VolumeEntry e;
  if (m_db.GetVolume(month, e)) return e.state != VS_OFFLINE && !TrustedFileName(e).empty();
  return creatable || FileExists(m_folder + DataVolumeName(month, m_ed));
}

// ---- volume commands --------------------------------------------------------------

VolStateChange CVolSet::VolLoad(uint32_t number) {
  QEL::CSafeLock lock(&m_lock);
  VolumeEntry e;
  if (!m_db.IsOpen()) return VolStateChange::kNotVol;
  if (!m_db.GetVolume(number, e)) return VolStateChange::kNotListed;
  if (e.state == VS_ONLINE) return VolStateChange::kDone;
  const bool ok = m_db.SetVolumeState(number, VS_ONLINE);
  NoteOfflineStates();
  return ok ? VolStateChange::kDone : VolStateChange::kNotWritten;
}

VolStateChange CVolSet::VolDown(uint32_t number) {
  WriteScope lock(*this);
  VolumeEntry e;
  if (!m_db.IsOpen()) return VolStateChange::kNotVol;
  if (!m_db.GetVolume(number, e)) return VolStateChange::kNotListed;
  const bool ok = e.state == VS_OFFLINE || m_db.SetVolumeState(number, VS_OFFLINE);
  NoteOfflineStates();
  if (!ok) return VolStateChange::kNotWritten;
  for (size_t i = 0; i < m_open.size(); ++i) {
    if (static_cast<uint32_t>(m_open[i]->GetVolumeNumber()) != number) continue;
    m_open[i]->Close();
    m_open.erase(m_open.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  return VolStateChange::kDone;
}

int CVolSet::VolGetTab(VolumeEntry* out, int capacity) {
  QEL::CSafeLock lock(&m_lock);
  return (out != nullptr && capacity > 0) ? m_db.ListEntries(out, capacity) : 0;
}

// ---- main-volume pages and tag definitions ------------------------------------------

T_U32 CVolSet::WriteMainPages(T_U32 first, const void* data, T_U32 count, bool use_cache) {
  QEL::CSafeLock lock(&m_lock);
  return WriteMainPagesLocked(first, data, count, use_cache);
}

T_U32 CVolSet::ReadMainPages(T_U32 first, void* buf, T_U32 count, bool use_cache) {
  QEL::CSafeLock lock(&m_lock);
  return ReadMainPagesLocked(first, buf, count, use_cache);
}

// The main volume never grows: a range past its end is refused rather than
// extending the file.
T_U32 CVolSet::WriteMainPagesLocked(T_U32 first, const void* data, T_U32 count, bool use_cache) {
  if (count == 0) return 0;
  if (!m_db.IsOpen() || data == nullptr) return 1;
  const uint64_t end = static_cast<uint64_t>(first) + count;
  if (end > m_db.PageCount()) return 1;
  const auto* src = static_cast<const uint8_t*>(data);
  for (T_U32 i = 0; i < count; ++i) {
    if (m_db.WritePage(first + i, src + static_cast<size_t>(i) * kPageSize, use_cache) != 0)
      return 1;
  }
  return 0;
}

T_U32 CVolSet::ReadMainPagesLocked(T_U32 first, void* buf, T_U32 count, bool use_cache) {
  if (count == 0) return 0;
  if (!m_db.IsOpen() || buf == nullptr) return 1;
  const uint64_t end = static_cast<uint64_t>(first) + count;
  if (end > m_db.PageCount()) return 1;
  auto* dst = static_cast<uint8_t*>(buf);
  for (T_U32 i = 0; i < count; ++i) {
    if (m_db.ReadPage(first + i, dst + static_cast<size_t>(i) * kPageSize, use_cache) != 0)
      return 1;
  }
  return 0;
}

bool CVolSet::DelTagDef(uint32_t tag_id) {
  SlotChange ch;
  {
    QEL::CSafeLock lock(&m_lock);
    if (!m_db.IsOpen()) return false;
    // The mark first: once the definition is gone, only the mark keeps its
    // id (and every id given after the mark was last written) from being
    // given again after a restart.
    const uint32_t highest = std::max({m_highestTagId, m_highestStoredId, tag_id});
    if (highest > m_highestTagId) {
      if (!m_db.SetHighestTagId(highest)) return false;
      m_highestTagId = highest;
    }
    m_db.StageRemoveTagDef(tag_id, ch);
  }
  const bool written = ch.kind == SlotChange::kNone || WriteTagDefPage(ch);
  QEL::CSafeLock lock(&m_lock);
  if (written && m_db.IsOpen() && m_db.FinishRemoveTagDef(ch)) return true;
  // A latest-volume slot left behind does not bring the tag back; only a
  // definition still stored makes the deletion fail.
  t_qeltag still{};
  const bool kept = m_db.GetTagDef(tag_id, still);
  if (m_log != nullptr)
    m_log->AddLog(kept ? "tag %u: definition slot not cleared" : "tag %u: latest-volume slot not cleared",
                  tag_id);
  return !kept;
}

bool CVolSet::SaveTagDef(const t_qeltag& def) {
  SlotChange ch;
  {
    QEL::CSafeLock lock(&m_lock);
    if (!m_db.IsOpen()) return false;
    if (!m_db.StageTagDef(def, ch)) {
      // No slot for it. The id was drawn for a tag that does not exist;
      // keep it from being given again after a restart (the tag name index
      // never gives it again before).
      if (def.id > m_highestTagId && m_db.SetHighestTagId(def.id)) m_highestTagId = def.id;
      return false;
    }
    // Raised before the write: a mark above an id that never got stored
    // costs nothing, one below a stored id could let it be given twice.
    m_highestStoredId = std::max(m_highestStoredId, def.id);
  }
  if (ch.kind == SlotChange::kNone || WriteTagDefPage(ch)) return true;
  QEL::CSafeLock lock(&m_lock);
  if (m_db.IsOpen() && def.id > m_highestTagId && m_db.SetHighestTagId(def.id)) m_highestTagId = def.id;
  return false;
}

bool CVolSet::WriteTagDefPage(const SlotChange& ch) {
  const size_t index = ch.page - m_ed.tagdef_first_page;
  if (index >= m_defPages) return false;
  std::atomic<uint64_t>& written = m_defWritten[index];
  if (!TakeDefTurn(&written, ch.version)) return true;  // carried by another's write
  alignas(16) uint8_t image[kPageSize];
  uint64_t version = 0;
  bool open;
  {
    QEL::CSafeLock lock(&m_lock);
    open = m_db.IsOpen();
    if (open) version = m_db.TagDefPageImage(ch.page, image);
  }
  // The turn keeps the file open (closing takes the turn first) and keeps
  // every other image of the page out of the file until this one is in.
  const bool ok = open && WriteImageUnlocked(ch.page, image);
  if (open) {
    QEL::CSafeLock lock(&m_lock);
    if (ok) {
      m_db.RefreshCached(ch.page, image);
    } else {
      // Still holding the turn: no image with the change is taken before
      // it is undone, so a definition reported as not stored never reaches
      // the file later.
      m_db.UndoTagDef(ch);
    }
  }
  if (ok && written.load(std::memory_order_relaxed) < version) written.store(version, std::memory_order_release);
  GiveDefTurn();
  return ok;
}

// Writes the main volume's file without m_lock: the definition turn, which
// the analysis does not know as a lock, keeps the file open and its page
// images in order meanwhile.
bool CVolSet::WriteImageUnlocked(T_U32 page, const uint8_t* image) NO_THREAD_SAFETY_ANALYSIS {
  return m_db.WriteImage(page, image) == 0;
}

bool CVolSet::TakeDefTurn(const std::atomic<uint64_t>* written, uint64_t version) {
  for (;;) {
    if (written != nullptr && written->load(std::memory_order_acquire) >= version) return false;
    // Read before trying for the turn: a turn given back after this read
    // changes the count, so the wait below cannot miss it.
    const uint32_t done = m_defTurnsDone.load(std::memory_order_acquire);
    uint32_t free_turn = 0;
    if (m_defTurn.compare_exchange_strong(free_turn, 1, std::memory_order_acq_rel)) return true;
    m_defTurnsDone.wait(done, std::memory_order_acquire);
  }
}

void CVolSet::GiveDefTurn() {
  m_defTurn.store(0, std::memory_order_release);
  m_defTurnsDone.fetch_add(1, std::memory_order_acq_rel);
  m_defTurnsDone.notify_all();
}

bool CVolSet::LoadTagDefs(CTagNameIdx& idx) {
  QEL::CSafeLock lock(&m_lock);
  if (!m_db.IsOpen()) return false;
  const bool ok = m_db.LoadTagDefs(idx);
  idx.RaiseMaxId(m_highestTagId);
  return ok;
}

uint32_t CVolSet::HighestTagId() {
  QEL::CSafeLock lock(&m_lock);
  return std::max(m_highestTagId, m_highestStoredId);
}
