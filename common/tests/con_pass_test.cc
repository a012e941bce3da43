// Stored connection passwords. The expected protected bytes were computed
// apart from this code: HMAC-SHA-256 with `openssl dgst -sha256 -mac HMAC
// -macopt hexkey:000102..1f` over the label bytes "ymp\0password\0salt-7"
// (8a18ecc434b6d9ec9da6240056c2054d...), its first 15 bytes XOR the
// zero-padded clear text, then 0xA5.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "common/con_pass.h"
#include "testsupport/temp_dir.h"

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class ConPass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Dir();
    unsetenv("QEL4_CONPASS_KEY");
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(tmp_.Remove());
  }
  // The fixed key 00 01 .. 1f in a file named by QEL4_CONPASS_KEY.
  void UseTestKey() {
    const std::string path = dir_ + "/test.key";
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < 32; ++i) f.put(static_cast<char>(i));
    f.close();
    setenv("QEL4_CONPASS_KEY", path.c_str(), 1);
  }
  qel_test::TempDir tmp_{"conpass_test"};
  std::string dir_;
};

const std::string kLabel = ConPassLabel("ymp", "password", "salt-7");

TEST_F(ConPass, LabelJoinsItsPartsWithNulBytes) {
  EXPECT_EQ(kLabel, std::string("ymp\0password\0salt-7", 19));
}

TEST_F(ConPass, ProtectedBytesMatchTheOutsideHmac) {
  UseTestKey();
  struct Case {
    const char* clear;
    const char* hex;
  };
  const Case kCases[] = {
      {"abc", "eb7a8fc434b6d9ec9da6240056c205a5"},
      {"Zq9#kL2@vX7!mN4", "d069d5e75ffaebacebfe13213b8c31a5"},
  };
  for (const Case& c : kCases) {
    uint8_t field[16];
    std::string error;
    ASSERT_TRUE(ConPassProtect(c.clear, kLabel, field, &error)) << error;
    EXPECT_EQ(Hex(field, 16), c.hex) << c.clear;
    std::string back;
    ASSERT_TRUE(ConPassReveal(field, kLabel, &back, &error)) << error;
    EXPECT_EQ(back, c.clear);
    // Another place of the same password gives other bytes.
    uint8_t other[16];
    ASSERT_TRUE(ConPassProtect(c.clear, ConPassLabel("ymp", "password", "salt-8"), other, &error));
    EXPECT_NE(memcmp(field, other, 15), 0);
  }
}

TEST_F(ConPass, ClearTextFieldsReadBackUnchanged) {
  UseTestKey();
  uint8_t field[16] = {'o', 'l', 'd', 'p', 'w'};
  std::string back, error;
  ASSERT_TRUE(ConPassReveal(field, kLabel, &back, &error)) << error;
  EXPECT_EQ(back, "oldpw");
  // Clear text needs no key at all.
  setenv("QEL4_CONPASS_KEY", (dir_ + "/nothing-here").c_str(), 1);
  ASSERT_TRUE(ConPassReveal(field, kLabel, &back, &error)) << error;
  EXPECT_EQ(back, "oldpw");
}

TEST_F(ConPass, RefusedInputLeavesTheFieldAlone) {
  UseTestKey();
  uint8_t field[16];
  memset(field, 0x11, sizeof(field));
  std::string error;
  EXPECT_FALSE(ConPassProtect("0123456789abcdef", kLabel, field, &error));
  EXPECT_FALSE(ConPassProtect(std::string("ab\0cd", 5), kLabel, field, &error));
  for (uint8_t b : field) EXPECT_EQ(b, 0x11);
  // Byte 15 neither 0 nor the mark: not a field this system wrote.
  std::string back;
  EXPECT_FALSE(ConPassReveal(field, kLabel, &back, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(ConPass, AProtectedFieldWithoutItsKeyIsAnError) {
  UseTestKey();
  uint8_t field[16];
  std::string error;
  ASSERT_TRUE(ConPassProtect("abc", kLabel, field, &error));
  setenv("QEL4_CONPASS_KEY", (dir_ + "/missing.key").c_str(), 1);
  std::string back;
  EXPECT_FALSE(ConPassReveal(field, kLabel, &back, &error));
  EXPECT_NE(error.find("missing.key"), std::string::npos) << error;
  EXPECT_EQ(access((dir_ + "/missing.key").c_str(), F_OK), -1) << "revealing must not make a key";
  // A key of the wrong length is refused, not used.
  const std::string short_key = dir_ + "/short.key";
  std::ofstream(short_key) << "too short";
  setenv("QEL4_CONPASS_KEY", short_key.c_str(), 1);
  EXPECT_FALSE(ConPassReveal(field, kLabel, &back, &error));
  EXPECT_FALSE(ConPassProtect("abc", kLabel, field, &error));
}

TEST_F(ConPass, TheKeyIsMadeOnceInTheConfigFolderWithMode0600) {
  const std::string path = dir_ + "/qel4/conpass.key";
  EXPECT_EQ(ConPassKeyPath(), path);
  uint8_t first[16], second[16];
  std::string error;
  ASSERT_TRUE(ConPassProtect("secret", kLabel, first, &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::string key = ReadAll(path);
  ASSERT_TRUE(ConPassProtect("secret", kLabel, second, &error)) << error;
  EXPECT_EQ(ReadAll(path), key) << "the key must not be replaced";
  EXPECT_EQ(memcmp(first, second, 16), 0);
  // A new key (another machine) turns the field into another password.
  ASSERT_EQ(unlink(path.c_str()), 0);
  uint8_t unused[16];
  ASSERT_TRUE(ConPassProtect("x", kLabel, unused, &error));
  std::string back;
  ASSERT_TRUE(ConPassReveal(first, kLabel, &back, &error));
  EXPECT_NE(back, "secret");
}

}  // namespace
