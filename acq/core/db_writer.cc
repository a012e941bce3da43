/*
 * Moves values, string values and SOE records from the value store to the server over one library
 * handle, while a separate thread makes the connection. Each pass of Run tries the three kinds in
 * turn, and each kind takes from the store only while the link is up. What was taken stays in a
 * member until its result is known: a lost link keeps it for the reconnect, another refusal drops
 * it. The batch buffer and the pending flags have no lock, so the Write methods must not run on
 * two threads at once.
 */
#include "acq/core/db_writer.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "acq/core/log_queue.h"
#include "acq/core/value_store.h"
#include "common/base_util.h"
#include "common/result_codes.h"
#include "common/gbk.h"

namespace acq {
namespace {

int64_t MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int kNotConnected = 31;
// Bounds the memory of m_failed_names; once that many names are held, failures of further tags are
// no longer logged.
constexpr size_t kFailedNamesMax = 10000;

// The fields are fixed arrays that may be full to the last byte, so the length is bounded by the
// size instead of relying on a terminator.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::string Where(const DbConEntry& a) { return FieldText(a.address, sizeof(a.address)) + ":" + std::to_string(a.port); }

}  // namespace

bool LinkLogThrottle::Pass(const std::string& line, int64_t now_ms) {
  // The time moves only when a line passes, so held-back repeats do not extend the silence. A line
  // passed at 0 ms is held at 299999 and passes again at 300000. A different line passes at once,
  // and becomes the one compared next.
  if (line == m_last && now_ms - m_last_ms < kRepeatMs) return false;
  m_last = line;
  m_last_ms = now_ms;
  return true;
}

std::string ConnectOutcomeText(const DbConEntry& args, int result, int sys_error) {
  const std::string user = FieldText(args.account, sizeof(args.account));
  if (result == RC_OK) return "connected to " + Where(args) + " as " + user;
  // Tested before the result code, because without an address or port the code would say nothing
  // useful about the cause.
  if (args.address[0] == '\0' || args.port == 0)
    return "cannot connect: no server connection in system/dbscon.cfg (qelacq-cfg set-connection)";
  if (result == RC_FAIL) {
    if (sys_error != 0) return "cannot connect to " + Where(args) + ": " + strerror(sys_error);
    return "cannot connect to " + Where(args) + " (" + std::to_string(result) + ")";
  }
  if (result == kNotConnected)
    return "cannot connect to " + Where(args) + ": the link closed during the login (" + std::to_string(result) + ")";
  return "login refused for " + user + " (" + std::to_string(result) + ")";
}

// ---- the connection ------------------------------------------------------------

CWriteQelWap::CWriteQelWap() = default;

CWriteQelWap::~CWriteQelWap() { Close(); }

int CWriteQelWap::LoadLib(const std::string& path) {
  QEL::CSafeLock g(&m_handle_lock);
  return m_api.LoadLib(path.c_str());
}

void CWriteQelWap::SetConnectArgs(const DbConEntry& entry) {
  QEL::CSafeLock g(&m_args_lock);
  m_args = entry;
}

DbConEntry CWriteQelWap::ConnectArgs() const {
  QEL::CSafeLock g(&m_args_lock);
  return m_args;
}

int CWriteQelWap::Create() {
  QEL::CSafeLock g(&m_handle_lock);
  return m_api.Create() != nullptr ? 1 : 0;
}

void CWriteQelWap::Report(const std::string& line) {
  QEL::CSafeLock g(&m_report_lock);
  if (m_report.Pass(line, MonoMs())) PostLogLine(line);
}

void CWriteQelWap::SetConnected(bool up) {
  // The exchange lets exactly one caller see each change, so a transition noticed by the connect
  // thread and the writer together is reported once.
  const bool was = m_connected.exchange(up);
  if (was == up) return;
  const DbConEntry a = ConnectArgs();
  Report(up ? ConnectOutcomeText(a, RC_OK, 0) : "lost the link to " + Where(a));
}

void CWriteQelWap::MarkDown() { SetConnected(false); }

void CWriteQelWap::EnsureConnected() {
  QEL::CSafeLock g(&m_thread_lock);
  if (m_connecting.load()) return;
  const int64_t now = MonoMs();
  // Zero means that no attempt was made yet, so the first call does not wait for the spacing.
  if (m_last_attempt_ms != 0 && now - m_last_attempt_ms < kConnectSpacingMs) return;
  // The old thread has already cleared m_connecting, its last step, so this join is brief. It is
  // needed because assigning to a std::thread that is still joinable ends the program.
  if (m_connect_thread.joinable()) m_connect_thread.join();
  m_last_attempt_ms = now;
  // Set before the thread exists; set inside it, a caller could still read false after this method
  // returned.
  m_connecting.store(true);
  m_connect_thread = std::thread([this] { ConnectProc(); });
}

void CWriteQelWap::ConnectProc() {
  const DbConEntry a = ConnectArgs();
  int r;
  int sys_error;
  {
    QEL::CSafeLock g(&m_handle_lock);
    m_api.Create();
    // Cleared first so that an older error is not reported as the reason, and read again right
    // after the call, before other work can change it.
    errno = 0;
    r = m_api.Connect(FieldText(a.address, sizeof(a.address)).c_str(), a.port,
                      FieldText(a.account, sizeof(a.account)).c_str(),
                      FieldText(a.password, sizeof(a.password)).c_str());
    sys_error = errno;
  }
  // This logs a change of state only. A failed retry goes from down to down and would stay silent
  // without the report that follows.
  SetConnected(r == 0);
  // Why the link is not there, for the one who set it up.
  if (r != 0) Report(ConnectOutcomeText(a, r, sys_error));
  m_connecting.store(false);
}

int CWriteQelWap::WriteReal(CNameBaseVal* records, int count) {
  QEL::CSafeLock g(&m_handle_lock);
  return m_api.WriteReal(records, count);
}

int CWriteQelWap::WriteRealVar(const char* name, int type, int reserved, QelTime t, int quality, const void* data,
                               int length) {
  QEL::CSafeLock g(&m_handle_lock);
  return m_api.WriteRealVar(name, type, reserved, t, quality, data, length);
}

int CWriteQelWap::SoeWrite(const SoeRecord* record) {
  QEL::CSafeLock g(&m_handle_lock);
  return m_api.SoeWrite(record);
}

// The link counts as up only when the query itself succeeds and its flag is nonzero. The handle
// lock is released before the state is published and logged.
int CWriteQelWap::CheckLink() {
  int flag = 0;
  int r;
  {
    QEL::CSafeLock g(&m_handle_lock);
    r = m_api.IsConnect(&flag);
  }
  const bool up = r == 0 && flag != 0;
  SetConnected(up);
  return up ? 1 : 0;
}

void CWriteQelWap::Close() {
  {
    QEL::CSafeLock g(&m_thread_lock);
    // Joined before m_handle_lock is taken: ConnectProc needs that lock, so waiting for it while
    // holding the lock would deadlock. It never takes m_thread_lock, which may therefore be held
    // here.
    if (m_connect_thread.joinable()) m_connect_thread.join();
  }
  QEL::CSafeLock g(&m_handle_lock);
  m_api.DisConnect();
  m_api.Destroy();
  // Stored directly rather than through SetConnected, so an intended close is not logged as a lost
  // link.
  m_connected.store(false);
}

// ---- the writer thread ----------------------------------------------------------

void CAcqWriter::Start() {
  // A thread that was not joined yet means the writer was started and not stopped; a second start
  // changes nothing.
  if (m_thread.joinable()) return;
  m_link->Create();
  m_link->EnsureConnected();
  m_stop.store(false);
  m_running.store(true);
  m_thread = std::thread([this] { Run(); });
}

void CAcqWriter::Stop() {
  // The flag is set before the wake-up so that the woken writer finds it. The link is closed only
  // after the join, since the writer uses the handle until then.
  m_stop.store(true);
  m_store->WakeWriter();
  if (m_thread.joinable()) m_thread.join();
  m_running.store(false);
  m_link->Close();
}

// Stays 0 until a batch of exactly kBatch records has been written; smaller batches leave the
// figure alone.
double CAcqWriter::LastFullBatchMs() {
  QEL::CSafeLock g(&m_duration_lock);
  return m_duration_ms;
}

void CAcqWriter::Run() {
  while (!m_stop.load()) {
    // An empty function means that uploading is always allowed.
    if (m_may_upload && !m_may_upload()) {
      // Held back (a standby, or a main whose standby sends): asked again on
      // the next value or after the idle bound, not polled.
      m_store->WaitForWork(std::chrono::milliseconds(kIdleWaitMs));
      continue;
    }
    const int v = WriteValues();
    const int s = WriteVarValue();
    const int e = WriteSoe();
    // Nothing sent: wait for the next value instead of polling. The bound
    // brings back values kept while the link was down once it is up again.
    if (v <= 0 && s <= 0 && e <= 0) m_store->WaitForWork(std::chrono::milliseconds(kIdleWaitMs));
  }
  m_running.store(false);
}

void CAcqWriter::ReportFailures(int n) {
  for (int i = 0; i < n; ++i) {
    // The write call leaves a status in each record even when it succeeds as a whole, so single
    // refused tags are found here.
    if (m_buffer[i].val.status == 0) continue;
    std::string name = FieldText(m_buffer[i].name, kTagNameLen);
    if (m_failed_names.size() >= kFailedNamesMax || !m_failed_names.insert(name).second) continue;
    char code[80] = {};
    snprintf(code, sizeof(code), "%d", m_buffer[i].val.status);
    PostLogLine("写实时库标签<" + plat::GbkToUtf8(name) + ">失败(" + code + ")");
  }
}

int CAcqWriter::WriteValues() {
  // Nothing is taken while the link is down: each tag's latest value waits
  // in the store as a changed flag.
  if (!m_link->IsConnected()) {
    m_link->EnsureConnected();
    return 0;
  }
  // A kept batch is still in m_buffer; taking new values first would overwrite it.
  int n = m_pending;
  if (n == 0) n = m_store->TakeValues(m_buffer.data(), kBatch);
  if (n == 0) return 0;
  for (int i = 0; i < n; ++i) {
    char* name = m_buffer[i].name;
    name[kTagNameLen - 1] = '\0';
    const size_t len = strlen(name);
    // Clears what may follow the terminator, so the whole name field is defined. The status is
    // zeroed too, so a nonzero one found after the call comes from this write, also on a resend.
    memset(name + len, 0, kTagNameLen - len);
    m_buffer[i].val.status = 0;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const int r = m_link->WriteReal(m_buffer.data(), n);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (r == 0) {
    m_pending = 0;
    if (n == kBatch) {
      QEL::CSafeLock g(&m_duration_lock);
      m_duration_ms = ms;
    }
    ReportFailures(n);
    // Counts the records carried by the call, including those that ReportFailures found refused.
    m_written.fetch_add(n);
    return n;
  }
  // A batch the lost link cut off goes first after the reconnect.
  if (LinkLost(r)) {
    m_pending = n;
    return 0;
  }
  // A refused batch must not stay pending, or it would be sent again on each pass and hold back
  // the values behind it.
  m_pending = 0;
  PostLogLine("写实时库失败(" + std::to_string(r) + "),丢弃" + std::to_string(n) + "个数据");
  return -1;
}

int CAcqWriter::WriteVarValue() {
  if (!m_link->IsConnected()) return 0;
  if (!m_var_pending) {
    memset(&m_var, 0, sizeof(m_var));
    m_var.type = VT_BLOB;
    if (!m_store->TakeVarValue(m_var_name, &m_var)) return 0;
    // Set as soon as the record has left the store, because from here m_var is what a retry sends.
    m_var_pending = true;
  }
  m_var_name[kTagNameLen - 1] = '\0';
  // Keeps the length passed on within the data array, whatever the record claims.
  const int length = m_var.length > kVarDataMax ? kVarDataMax : m_var.length;
  int32_t reserved = 0;
  memcpy(&reserved, m_var.reserved, sizeof(reserved));
  const int r = m_link->WriteRealVar(m_var_name, m_var.type, reserved, m_var.time, m_var.quality, m_var.data, length);
  return Settle(r, &m_var_pending);
}

int CAcqWriter::WriteSoe() {
  if (!m_link->IsConnected()) return 0;
  if (!m_soe_pending) {
    if (!m_store->PopSoe(&m_soe)) return 0;
    m_soe_pending = true;
  }
  return Settle(m_link->SoeWrite(&m_soe), &m_soe_pending);
}

int CAcqWriter::Settle(int result, bool* pending) {
  if (result == 0) {
    *pending = false;
    return 1;
  }
  // What the lost link cut off stays pending and goes first after the
  // reconnect; another refusal drops it.
  if (LinkLost(result)) return 0;
  *pending = false;
  return -1;
}

bool CAcqWriter::LinkLost(int result) {
  // Code 31 is taken as a lost link without asking. For another code the library is asked, and a
  // link that is still up means the server refused the data. CheckLink may already have marked the
  // link down; MarkDown then finds no change and logs nothing.
  if (result != kNotConnected && m_link->CheckLink()) return false;
  m_link->MarkDown();
  m_link->EnsureConnected();
  return true;
}

}  // namespace acq
