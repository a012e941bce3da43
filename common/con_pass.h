// Stored connection passwords: the 16-byte password field of a connection
// entry (graphics projects, the acquisition program's connection list, the
// tools' state file) never holds the clear text. Protected form: byte 15 is
// 0xA5 and bytes 0..14 are the clear text (at most 15 bytes, zero-padded)
// XOR the first 15 bytes of HMAC-SHA-256(key, label). The label ties a field
// to its place (file kind, field, a salt of that file), so equal passwords
// look different in different places. A field whose byte 15 is 0 holds
// clear text (older files) and is read as it is.
//
// The key is 32 random bytes in a file of mode 0600, made on first use:
// $QEL4_CONPASS_KEY when set, else $XDG_CONFIG_HOME/qel4/conpass.key (with
// ~/.config for an unset XDG_CONFIG_HOME). Whoever can read both a file and
// the key can recover its passwords; the key only keeps them out of the
// file itself. Revealing with another key gives a wrong password (the
// server then answers with its wrong-password code), not an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t kConPassSize = 16;
inline constexpr size_t kConPassTextMax = 15;
inline constexpr uint8_t kConPassMark = 0xA5;
inline constexpr size_t kConPassKeySize = 32;

// The label of a field: file kind, field name and the file's salt, joined
// by NUL bytes.
std::string ConPassLabel(std::string_view file_kind, std::string_view field, std::string_view salt);

// Where the key lives for this process (empty when no home is known).
std::string ConPassKeyPath();

// Writes the protected form of `clear` into the 16-byte `field`, making the
// key when there is none. False, with the field untouched and the reason in
// *error, for a text longer than 15 bytes or a key that cannot be read or
// made.
bool ConPassProtect(std::string_view clear, std::string_view label, void* field, std::string* error);

// The clear text of a stored field (up to its first NUL). False, with the
// reason in *error, for a protected field when the key cannot be read, and
// for a field that is in neither form.
bool ConPassReveal(const void* field, std::string_view label, std::string* clear, std::string* error);
