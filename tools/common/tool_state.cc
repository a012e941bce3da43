/*
 * Opening the state file sets up the two caches, opens or creates the file, decrypts the passwords
 * of the settings page, then loads the SOE position, the progress map and whatever the engine's
 * load_extra adds. Passwords are in clear text only in memory, and SaveConfig protects them again
 * on a copy. A failed step leaves its code in error_ and returns 0. Syncs run on one helper
 * thread, joined before the next sync starts and before the object goes away.
 */
#include "tools/common/tool_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/con_pass.h"
#include "tools/common/tool_text.h"

namespace tools {

CToolState::CToolState(ToolKind kind) : kind_(kind), file_(kind), map_(kind) {
  cfg_.srcPort = kDefaultPort;
  cfg_.dstPort = kDefaultPort;
  cfg_.interval = kDefaultInterval;
  map_.Init(kMapBuckets, kRecordSlots);
}

CToolState::~CToolState() { AwaitSync(); }

// The label binds a protected password to the tool, the field and the file's header random, so the
// file must be open before a label is built. Saving and opening have to build identical labels.
std::string CToolState::PassLabel(const char* field) const {
  return ConPassLabel(kind_ == ToolKind::kMirrex ? "mirrex" : "stowex", field, Format("%08x", file_.Header().random));
}

int CToolState::Open(const char* path, const std::function<int()>& load_extra) {
  error_ = 0;
  if (!cache_.Init(kStatePageSize, 4096) || !pr_cache_.Init(kStatePageSize, 4096)) {
    error_ = kVolIoError;
    return 0;
  }
  cache_.SetPartner(&pr_cache_);
  struct stat st;
  const bool exists = path != nullptr && ::stat(path, &st) == 0;
  const int rc = exists ? file_.OpenExisting(path, &cache_) : file_.CreateNew(path, &cache_);
  if (rc != kVolOk) {
    error_ = rc;
    return 0;
  }
  alignas(16) uint8_t page[kStatePageSize];
  if (exists) {
    if (!file_.ReadPage(kConfigPage, page, true)) {
      error_ = kVolIoError;
      file_.Close();
      return 0;
    }
    TransferConfig cfg;
    std::memcpy(&cfg, page, sizeof(cfg));
    EndTextsInFields(&cfg);
    // A field in neither form (or a key that cannot be read) gives an empty
    // password: the login then fails with the server's own answer.
    for (auto [field, label] : {std::pair<char*, const char*>{cfg.srcPass, "source"}, {cfg.dstPass, "target"}}) {
      std::string clear, error;
      if (static_cast<uint8_t>(field[kConPassSize - 1]) != kConPassMark && field[0] != '\0') clear_stored_ = true;
      if (!ConPassReveal(field, PassLabel(label), &clear, &error)) clear.clear();
      std::memset(field, 0, kConPassSize);
      std::memcpy(field, clear.data(), std::min(clear.size(), kConPassTextMax));
    }
    SetConfig(cfg);
  }
  // The new file's path skips the settings above, so cfg_ keeps the default ports and interval set
  // by the constructor.
  if (file_.ReadPage(kSoePage, page, true)) std::memcpy(&soe_, page, sizeof(soe_));
  map_.Clear(true);
  map_.Attach(&file_);
  // A record or job page that cannot be read would be taken as empty and
  // written over by the next change: the file is refused instead.
  if (!map_.Load() || !load_extra()) {
    map_.Clear(true);
    map_.Attach(nullptr);
    error_ = kVolIoError;
    file_.Close();
    return 0;
  }
  return 1;
}

TransferConfig CToolState::Config() {
  QEL::CSafeLock g(&cfg_mu_);
  return cfg_;
}

void CToolState::SetConfig(const TransferConfig& cfg) {
  QEL::CSafeLock g(&cfg_mu_);
  cfg_ = cfg;
}

int CToolState::SaveConfig() {
  if (!file_.IsOpen()) return 0;
  TransferConfig stored = Config();
  for (auto [field, label] : {std::pair<char*, const char*>{stored.srcPass, "source"}, {stored.dstPass, "target"}}) {
    // The clear text is copied out first because ConPassProtect writes its result into the same
    // field.
    const std::string clear(field, strnlen(field, kConPassSize));
    std::string error;
    if (!ConPassProtect(clear, PassLabel(label), field, &error)) return 0;
  }
  alignas(16) uint8_t page[kStatePageSize];
  // Reading the page first keeps the bytes behind the settings as they are on disk.
  if (!file_.ReadPage(kConfigPage, page, true)) return 0;
  std::memcpy(page, &stored, sizeof(stored));
  if (!file_.WritePage(kConfigPage, page, true) || !file_.Sync()) return 0;
  clear_stored_ = false;
  return 1;
}

int CToolState::SaveSoe() {
  if (!file_.IsOpen()) return 0;
  return file_.WritePart(kSoePage, 0, &soe_, sizeof(soe_));
}

void CToolState::SyncBehind() {
  // Assigning to a thread that is still joinable would terminate the program. If no thread can be
  // started, the sync runs here, and the caller waits for it.
  AwaitSync();
  try {
    sync_thread_ = std::thread([this] { file_.Sync(); });
  } catch (...) {
    file_.Sync();
  }
}

void CToolState::AwaitSync() {
  if (sync_thread_.joinable()) sync_thread_.join();
}

}  // namespace tools
