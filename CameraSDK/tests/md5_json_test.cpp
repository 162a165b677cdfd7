// MD5 against the RFC 1321 test suite and md5sum; JSON key search.
#include <cstdio>
#include <fstream>
#include <random>

#include "cam_test_util.h"
#include "json_key.h"
#include "md5.h"

using ZTAPI::MD5;

namespace {
// Digest of a file as the system's md5sum tool prints it, an independent check on MD5. Returns an
// empty string when the command can't be started or prints nothing, which no real digest equals.
std::string md5sum(const std::string& path) {
  std::string cmd = "md5sum " + path;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {0};
  if (p) {
    // A limit of 33 stores 32 characters and the terminator: exactly the hex digest, without the
    // file name that md5sum prints after it.
    if (!fgets(buf, 33, p)) buf[0] = 0;
    pclose(p);
  }
  return buf;
}
}  // namespace

TEST(Md5, Rfc1321Suite) {
  struct Case {
    std::string in, digest;
  };
  for (const Case& c :
       {Case{"", "d41d8cd98f00b204e9800998ecf8427e"}, Case{"a", "0cc175b9c0f1b6a831c399e269772661"},
        Case{"abc", "900150983cd24fb0d6963f7d28e17f72"}, Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        Case{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        Case{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        Case{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
             "57edf4a22be3c955ac49da2e2107b67a"}}) {
    EXPECT_EQ(c.digest, MD5(c.in).toString()) << c.in;
    // Any split of the input gives the same digest.
    MD5 parts;
    // The 80-character input crosses the 64-byte MD5 block, so bytes held over between updates are
    // exercised too.
    for (char ch : c.in) parts.update(&ch, 1);
    EXPECT_EQ(c.digest, parts.toString());
  }
}

TEST(Md5, FilesAgreeWithMd5sum) {
  std::mt19937 rng(7);
  // Sizes sit on and next to the 64-byte block and 1024; the fixed seed repeats the same bytes on
  // each run.
  for (size_t size : {0u, 3u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 3000u, 200000u}) {
    std::string bytes(size, '\0');
    for (char& ch : bytes) ch = static_cast<char>(rng());
    // Pinning the first four bytes keeps random data from looking like a zip; only size 3000 gets
    // the signature.
    if (size >= 4) bytes.replace(0, 4, size == 3000 ? std::string("PK\x03\x04", 4) : std::string("abcd"));
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before anything reads it.
    std::ofstream("blob.bin", std::ios::binary) << bytes;
    // A char pointer is taken as a file name, while a std::string is hashed as content.
    MD5 file("blob.bin");
    EXPECT_EQ(md5sum("blob.bin"), file.toString()) << size;
    EXPECT_EQ(size, file.byte_count);
    EXPECT_EQ(size == 3000, file.is_zip) << size;
    MD5 mem(bytes.data(), bytes.size());
    EXPECT_EQ(file.toString(), mem.toString());
    // Only hashing by file name counts bytes; memory input leaves the counter at zero.
    EXPECT_EQ(0u, mem.byte_count);
    std::ifstream in("blob.bin", std::ios::binary);
    MD5 stream(in);
    EXPECT_EQ(file.toString(), stream.toString());
    EXPECT_FALSE(in.is_open());
  }
  MD5 missing("no-such-file");
  // A missing file gives the digest of empty input, so the digest alone can't tell it from an
  // empty file.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", missing.toString());
  EXPECT_EQ(0u, missing.byte_count);
  EXPECT_FALSE(missing.is_zip);
  MD5 null_name(static_cast<const char*>(nullptr));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", null_name.toString());
}

TEST(Md5, RunningDigest) {
  MD5 m(std::string("ab"));
  // Reading the digest doesn't finish it: adding "c" afterwards gives the digest of "abc".
  EXPECT_EQ("187ef4436122d1cc2f40dc2b92f0eba0", m.toString());
  m.update(std::string("c"));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", m.toString());
  m.reset();
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", m.toString());
}

TEST(JsonKey, TypedLookups) {
  camtest::LogCapture cap;
  std::string s = "unchanged";
  bool b = false;
  EXPECT_TRUE(ZTAPI::findJsonValueByKey<std::string>(R"({"IpAddr":"1.2.3.4","flag":true})", "IpAddr", &s, false));
  EXPECT_EQ("1.2.3.4", s);
  EXPECT_TRUE(ZTAPI::findJsonValueByKey<bool>(R"({"unified_depth":true})", "unified_depth", &b, false));
  EXPECT_TRUE(b);
  struct Silent {
    const char* text;
    const char* key;
  };
  // Valid JSON without the key at its top level, in that exact case, returns false silently and
  // leaves the output alone.
  for (Silent c : {Silent{"[1,2]", "a"}, Silent{R"("text")", "a"}, Silent{R"({"n":{"a":"x"}})", "a"},
                   Silent{R"({"A":"x"})", "a"}}) {
    s = "unchanged";
    EXPECT_FALSE(ZTAPI::findJsonValueByKey<std::string>(c.text, c.key, &s, false)) << c.text;
    EXPECT_EQ("unchanged", s);
  }
  EXPECT_TRUE(cap.Lines().empty());

  b = false;
  // A value of the wrong type, by contrast, is logged.
  EXPECT_FALSE(ZTAPI::findJsonValueByKey<bool>(R"({"a":"yes"})", "a", &b, false));
  ASSERT_EQ(1u, cap.Lines().size());
  EXPECT_NE(std::string::npos, cap.Lines()[0].find("error|findJsonValueByKey json:{\"a\":\"yes\"}key:a"
                                                   "json pasrse rec exception: "));
  EXPECT_NE(std::string::npos, cap.Lines()[0].find("type must be boolean, but is string"));
  cap.Clear();
  for (const char* bad : {R"({"a":"x"} // note)", R"({"a":"x"} {"b":1})", "{"}) {
    EXPECT_FALSE(ZTAPI::findJsonValueByKey<std::string>(bad, "a", &s, false));
  }
  EXPECT_EQ(3u, cap.Count("parse_error"));
  // With the last argument true, presence of the key is enough: the call succeeds whatever the
  // type and writes nothing.
  for (const char* any : {R"({"a":null})", R"({"a":[1]})", R"({"a":5})"}) {
    s = "unchanged";
    EXPECT_TRUE(ZTAPI::findJsonValueByKey<std::string>(any, "a", &s, true));
    EXPECT_EQ("unchanged", s);
  }
}
