// CCtrlAllowList: a short list of IPv4 networks in the `ctrl_allow` syntax,
// shared by every setting that names which peers a service deals with.
#pragma once

#include <cstdint>

// Dotted IPv4 text to a host-order address; nothing else (no names, no
// short forms such as "127.1").
bool ParseIpv4Address(const char* text, uint32_t* out);

// IPv4 networks (address and prefix length). Built with the loopback network
// only.
class CCtrlAllowList {
 public:
  static constexpr int kMaxEntries = 32;

  CCtrlAllowList();

  // Replaces the list by the comma-separated entries of `text`, each a
  // dotted IPv4 address ("10.1.2.3", that address alone) or a network
  // ("10.1.2.0/24", prefix length 0..32). Entries that do not parse, and
  // entries past kMaxEntries, are dropped; an empty text allows nothing.
  // Returns the number of entries dropped.
  int Parse(const char* text);
  // address in host byte order.
  bool Allows(uint32_t address) const;
  int Count() const { return m_count; }
  int Dropped() const { return m_dropped; }

 private:
  struct Net {
    uint32_t net;   // host order, host bits cleared
    uint32_t mask;  // host order
  };
  bool AddEntry(const char* entry);

  Net m_nets[kMaxEntries];
  int m_count = 0;
  int m_dropped = 0;
};
