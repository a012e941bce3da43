/*
 * Turns a comma-separated text into network and mask pairs and tests addresses against them. Parse
 * first empties the list, including the loopback network from the constructor, then hands each
 * piece to AddEntry, which stores or refuses it. Addresses are in host byte order throughout, so
 * masks work on their numeric value.
 */
#include "common/ctrl_allow.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

bool ParseIpv4Address(const char* text, uint32_t* out) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

CCtrlAllowList::CCtrlAllowList() : m_nets{} {
  m_nets[0] = {0x7F000000u, 0xFF000000u};  // 127.0.0.0/8
  m_count = 1;
}

bool CCtrlAllowList::AddEntry(const char* entry) {
  char addr[32];
  const char* slash = strchr(entry, '/');
  size_t addr_len = slash != nullptr ? static_cast<size_t>(slash - entry) : strlen(entry);
  if (addr_len == 0 || addr_len >= sizeof(addr)) return false;
  memcpy(addr, entry, addr_len);
  addr[addr_len] = '\0';
  uint32_t address = 0;
  if (!ParseIpv4Address(addr, &address)) return false;
  int prefix = 32;
  if (slash != nullptr) {
    const char* p = slash + 1;
    size_t digits = strlen(p);
    if (digits == 0 || digits > 2) return false;
    prefix = 0;
    for (; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9') return false;
      prefix = prefix * 10 + (*p - '0');
    }
    if (prefix > 32) return false;
  }
  if (m_count >= kMaxEntries) return false;
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0. Prefix 24
  // gives 0xFFFFFF00.
  const uint32_t mask = prefix == 0 ? 0u : ~0u << (32 - prefix);
  m_nets[m_count++] = {address & mask, mask};
  return true;
}

int CCtrlAllowList::Parse(const char* text) {
  m_count = 0;
  m_dropped = 0;
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p != '\0') {
    const char* comma = strchr(p, ',');
    size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
    // Empty pieces, as from a doubled or trailing comma, are skipped without counting as dropped.
    if (n > 0) {
      char entry[64];
      bool added = false;
      if (n < sizeof(entry)) {
        memcpy(entry, p, n);
        entry[n] = '\0';
        added = AddEntry(entry);
      }
      if (!added) ++m_dropped;
    }
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return m_dropped;
}

bool CCtrlAllowList::Allows(uint32_t address) const {
  for (int i = 0; i < m_count; ++i)
    if ((address & m_nets[i].mask) == m_nets[i].net) return true;
  return false;
}
