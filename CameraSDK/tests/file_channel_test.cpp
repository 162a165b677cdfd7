// TCP file channel against the emulated camera on loopback: message layouts,
// uploads and downloads of files and texts checked with md5sum, the chunked
// raw-image download, and every way a transfer can fail (no file is left).
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "cam_test_util.h"
#include "emulator_file_channel.h"
#include "file_channel_wire.h"
#include "socket_tcp.h"

using ZTAPI::SocketTcp;
namespace fc = ovwire::filechan;
namespace tfp2 = ovwire::filechan::tfp2;

namespace {

constexpr size_t MiB = 1048576;

// The same seed gives the same bytes on each run, so a failing transfer can be repeated. The low 8
// bits of each draw are kept.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

// Truncating matters because names such as src.bin are written again with other sizes; a shorter
// file must not keep the tail of a longer one. An empty vector creates an empty file.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// lstat does not follow symbolic links, so a dangling link counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The digest as the md5sum program prints it.
std::string md5sum(const std::string& path) {
  std::string cmd = "md5sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[128] = {0};
  size_t n = fread(buf, 1, sizeof(buf) - 1, p);
  pclose(p);
  std::string out(buf, n);
  // md5sum prints the digest, a space and then the path, so cutting at the first space leaves the
  // 32 digits.
  return out.substr(0, out.find(' '));
}

class FileChannel : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which Connect then asks the emulator for. Each test
  // gets its own fixture object, so its record of messages and uploads starts afresh.
  void SetUp() override { ASSERT_TRUE(emu.Start("127.0.0.1", 0)); }
  // A connection to the emulated camera.
  bool Connect(SocketTcp& s) {
    int lp = 0, rp = emu.Port();
    return s.InitWithBindConn("127.0.0.1", "127.0.0.1", lp, rp, 3000);
  }
  std::vector<uint32_t> Types() {
    std::vector<uint32_t> t;
    for (const auto& m : emu.Messages()) t.push_back(m.type);
    return t;
  }
  ovemu::FileChannelEmulator emu;
};

}  // namespace

TEST(FileChannelWire, MessageLayouts) {
  fc::BeginMsg b;
  // The four bytes all differ, so a wrong byte order shows up: little-endian output starts 4, 3,
  // 2, 1.
  b.reqid = 0x01020304;
  b.type = fc::kMsgDownload;
  b.index = 7;
  b.file_type = 20;
  // The length needs more than 32 bits. In this message its low word comes first: 5 in bytes 16 to
  // 19, then 1 in bytes 20 to 23. The download header below has the two words the other way round.
  b.file_length = 0x0000000100000005ull;
  b.md5 = "d41d8cd98f00b204e9800998ecf8427e";
  uint8_t out[fc::kBeginSize];
  fc::buildBegin(b, out);
  const uint8_t head[24] = {4, 3, 2, 1, 6, 0, 0, 0, 7, 0, 0, 0, 20, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(out, head, 24));
  // Building the string from a plain pointer relies on a zero after the 32 digits. The loop below
  // checks that zero and the rest of the padding, from byte 56 to the end.
  EXPECT_EQ(b.md5, std::string(reinterpret_cast<char*>(out + 24)));
  for (size_t i = 24 + 32; i < fc::kBeginSize; ++i) ASSERT_EQ(0, out[i]) << i;
  fc::BeginMsg back;
  ASSERT_TRUE(fc::parseBegin(out, sizeof(out), back));
  EXPECT_EQ(b.file_length, back.file_length);
  EXPECT_FALSE(fc::parseBegin(out, fc::kBeginSize - 1, back));

  uint8_t end[fc::kEndSize];
  fc::buildEnd(9, end);
  const uint8_t end_ref[12] = {9, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(end, end_ref, 12));

  fc::Rsp r;
  EXPECT_FALSE(fc::parseRsp(end, 12, r));  // short answers never match
}

TEST(FileChannelWire, DownloadHeaderLengthIsHighWordFirst) {
  struct Case {
    uint32_t w16, w20;
    // The length is w16 * 2^32 + w20, while each word is itself little-endian: 0x12 and 0x34 give
    // 0x1200000034.
    uint64_t length;
  } cases[] = {{0, 5, 5}, {1, 0, 4294967296ull}, {0x12, 0x34, 0x1200000034ull}};
  for (const auto& c : cases) {
    // 57 bytes are the 24 fixed ones, 32 digits and one zero, which the initializer supplies and
    // which ends the digest.
    uint8_t buf[57] = {0};
    fc::putLe32(buf + 16, c.w16);
    fc::putLe32(buf + 20, c.w20);
    std::memcpy(buf + 24, "0123456789abcdef0123456789abcdef", 32);
    fc::FileHead h;
    ASSERT_TRUE(fc::parseFileHead(buf, sizeof(buf), h));
    EXPECT_EQ(c.length, h.file_length);
    EXPECT_EQ(32u, h.md5.size());
    std::vector<uint8_t> again = fc::buildFileHead(h);
    // Bytes 16 to 23 are the length, so this shows that the builder writes the word order the
    // parser reads.
    EXPECT_EQ(0, std::memcmp(again.data() + 16, buf + 16, 8));
  }
  // A digest text without a terminating zero ends where the data ends.
  std::vector<uint8_t> full(fc::kHeadMaxSize, 'a');
  fc::FileHead h;
  ASSERT_TRUE(fc::parseFileHead(full.data(), full.size(), h));
  EXPECT_EQ(fc::kHeadMaxSize - 24, h.md5.size());
  // One byte fewer than the 24 that precede the digest is refused.
  EXPECT_FALSE(fc::parseFileHead(full.data(), 23, h));
}

TEST(FileChannelWire, RawImageRequestAndHeader) {
  tfp2::Request r;
  // Distinct bytes in both values expose a wrong order or offset. The id lands in bytes 10 to 13
  // and the argument in bytes 14 to 17, low byte first, neither on a 4-byte boundary.
  r.req_id = 0xA1B2C3D4;
  r.arg = 0x11223344;
  uint8_t out[tfp2::kRequestSize];
  tfp2::buildRequest(r, out);
  const uint8_t ref[24] = {'T',  'F',  'P',  '2',  1,    0,    1, 0, 9, 0, 0xD4, 0xC3,
                           0xB2, 0xA1, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0,    0};
  EXPECT_EQ(0, std::memcmp(out, ref, 24));

  tfp2::Header h;
  h.status = 0;
  h.flags = tfp2::kFlagLast;
  h.rsp_req_id = 5;
  // The total does not fit in 32 bits; a parser that cut it would hand back 2.
  h.total_size = 0x100000002ull;
  h.chunk_size = 77;
  uint8_t hb[tfp2::kHeaderSize];
  tfp2::buildHeader(h, hb);
  EXPECT_EQ(0, std::memcmp(hb, "TFP2", 4));
  // Bytes 6 and 7 read 0x1001 low byte first, where the request has 1, so an answer differs from a
  // request in this field.
  EXPECT_EQ(0x01, hb[6]);
  EXPECT_EQ(0x10, hb[7]);
  tfp2::Header back;
  ASSERT_TRUE(tfp2::parseHeader(hb, sizeof(hb), back));
  EXPECT_TRUE(tfp2::headerValid(back));
  EXPECT_TRUE(back.last());
  EXPECT_EQ(h.total_size, back.total_size);
  EXPECT_EQ(77u, back.chunk_size);
  hb[4] = 2;  // another version
  // Parsing and judging are separate steps: parseHeader fills the fields, and headerValid then
  // rejects the version.
  tfp2::parseHeader(hb, sizeof(hb), back);
  EXPECT_FALSE(tfp2::headerValid(back));
}

// Uploads of 0, 1 MiB, 1 MiB + 1 and 3 MiB: the camera receives exactly the
// file (md5sum of both sides), in pieces of at most 1 MiB.
TEST_F(FileChannel, UploadSizesArriveWhole) {
  const size_t sizes[] = {0, MiB, MiB + 1, 3 * MiB};
  int n = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string path = "up" + std::to_string(size) + ".bin";
    // The seed depends on the size, so the four files do not start with the same bytes and a
    // mix-up between transfers would change the digest.
    writeFile(path, randomBytes(size, static_cast<unsigned>(size) + 1));
    SocketTcp s;
    ASSERT_TRUE(Connect(s));
    ASSERT_EQ(0, s.SendFile(path.c_str(), 3, 2));
    s.CloseSock();
    // The emulator has answered the end message before SendFile returned.
    auto ups = emu.Uploads();
    // The emulator's list grows over the whole loop, so the count must rise by exactly one per
    // upload and back() is the current one.
    ASSERT_EQ(static_cast<size_t>(++n), ups.size());
    const auto& u = ups.back();
    EXPECT_TRUE(u.complete);
    EXPECT_TRUE(u.md5_ok);
    EXPECT_EQ(3u, u.file_type);
    EXPECT_EQ(2u, u.index);
    EXPECT_EQ(size, u.file_length);
    std::string got = "got" + std::to_string(size) + ".bin";
    writeFile(got, u.bytes);
    // Two separate facts: the received bytes match the file, and the digest announced in the begin
    // message is that of the file.
    EXPECT_EQ(md5sum(path), md5sum(got));
    EXPECT_EQ(md5sum(path), u.md5);
  }
  // Message sequence of each transfer: begin, pieces, end.
  std::vector<ovemu::FileChannelMessage> m = emu.Messages();
  std::vector<std::pair<uint32_t, uint32_t>> seq;  // (type, length)
  for (const auto& x : m) seq.push_back({x.type, x.length});
  // The 1 MiB file ends without an empty piece, and the empty file sends no piece at all.
  // SendString behaves differently, see SendStringPieces.
  std::vector<std::pair<uint32_t, uint32_t>> want = {{0, 0}, {2, 0},                                 // empty file
                                                     {0, 0}, {1, MiB}, {2, 0},                       // 1 MiB
                                                     {0, 0}, {1, MiB}, {1, 1},   {2, 0},             // 1 MiB + 1
                                                     {0, 0}, {1, MiB}, {1, MiB}, {1, MiB}, {2, 0}};  // 3 MiB
  EXPECT_EQ(want, seq);
  // Piece indices count from 0 in every transfer.
  std::vector<uint32_t> indices;
  for (const auto& x : m)
    if (x.type == 1) indices.push_back(x.index);
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 1, 0, 1, 2}), indices);
}

TEST_F(FileChannel, UploadRefusals) {
  // Types 0, 1 and 4 must be zip packages; nothing is sent otherwise.
  writeFile("plain.bin", randomBytes(3000, 1));
  // The refusal depends on the content, not on the connection, so each type gets a fresh, working
  // socket.
  for (int type : {0, 1, 4}) {
    SocketTcp s;
    ASSERT_TRUE(Connect(s));
    EXPECT_EQ(-7, s.SendFile("plain.bin", type, 0));
  }
  EXPECT_TRUE(emu.Messages().empty());
  // A zip package passes.
  std::vector<uint8_t> zip = randomBytes(3000, 2);
  // These four bytes are the signature that opens a zip file. The rest stays random, so the
  // signature alone is enough to be accepted.
  zip[0] = 'P', zip[1] = 'K', zip[2] = 3, zip[3] = 4;
  writeFile("pkg.zip", zip);
  {
    SocketTcp s;
    ASSERT_TRUE(Connect(s));
    EXPECT_EQ(0, s.SendFile("pkg.zip", 0, 0));
  }
  // A missing file of another type: the begin message (length 0, digest of
  // nothing) is exchanged, then -7.
  {
    SocketTcp s;
    ASSERT_TRUE(Connect(s));
    EXPECT_EQ(-7, s.SendFile("missing.bin", 3, 0));
    auto ups = emu.Uploads();
    // The zip upload and this one make two; the three refused files left no entry.
    ASSERT_EQ(2u, ups.size());
    EXPECT_EQ(0u, ups.back().file_length);
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", ups.back().md5);
    EXPECT_FALSE(ups.back().complete);
  }
  SocketTcp never;
  // A socket that was never connected gives -6, even though the file exists and its type is
  // allowed.
  EXPECT_EQ(-6, never.SendFile("plain.bin", 3, 0));
  SocketTcp s;
  ASSERT_TRUE(Connect(s));
  // The socket is connected here, so -1 can come only from the null path.
  EXPECT_EQ(-1, s.SendFile(nullptr, 3, 0));
}

// A wrong id or code in any answer stops the upload with -4 and nothing more
// is sent (no end message).
TEST_F(FileChannel, UploadAnswerMismatch) {
  // At 1 MiB + 10 bytes the upload has four messages: begin (0), two pieces (1 and 2) and end (3).
  // A fault in the answer to message n therefore leaves the camera with n + 1 messages.
  writeFile("two.bin", randomBytes(MiB + 10, 3));
  struct Case {
    bool wrong_id, wrong_code;
    int at;
    size_t messages;  // what the camera saw
  } cases[] = {{true, false, 0, 1}, {false, true, 0, 1}, {false, true, 1, 2}, {true, false, 2, 3}, {false, true, 3, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    ovemu::FileChannelFaults f;
    f.wrong_id = c.wrong_id;
    f.wrong_code = c.wrong_code;
    f.fault_message = c.at;
    emu.SetFaults(f);
    // The message list is not reset between rows, so each row counts from its own starting point.
    size_t before = emu.Messages().size();
    SocketTcp s;
    ASSERT_TRUE(Connect(s));
    EXPECT_EQ(-4, s.SendFile("two.bin", 3, 0));
    s.CloseSock();
    // The emulator may record a message slightly after SendFile returns, so this waits up to a
    // second for the expected count. The fixed 50 ms after it give an unwanted extra message time
    // to show up.
    for (int i = 0; i < 100 && emu.Messages().size() - before < c.messages; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.messages, emu.Messages().size() - before);
  }
}

// Each upload applies its time-out to the socket (whole seconds).
TEST_F(FileChannel, UploadTimeouts) {
  writeFile("t.bin", randomBytes(10, 4));
  // Reads the time-out back from the system, so the test sees what the socket really uses and not
  // what was asked for.
  auto rcvtimeo = [](const SocketTcp& s) {
    timeval tv{};
    socklen_t len = sizeof(tv);
    getsockopt(s.handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    return tv.tv_sec;
  };
  struct Case {
    bool text;
    int type;
    long seconds;
  } cases[] = {{false, 3, 3}, {false, 5, 30}, {false, 11, 18000}, {true, 20, 30}, {true, 21, 30}, {true, 7, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    SocketTcp s;
    ASSERT_TRUE(Connect(s));
    std::string text = "abc";
    // c.text is the row's switch between the two calls; the plain text is the string to send. The
    // upload must succeed first, since the time-out is set in the course of it.
    ASSERT_EQ(0, c.text ? s.SendString(text, c.type) : s.SendFile("t.bin", c.type, 0));
    EXPECT_EQ(c.seconds, rcvtimeo(s));
  }
}

TEST_F(FileChannel, SendStringPieces) {
  struct Case {
    size_t size;
    // A piece shorter than 1 MiB ends the text. An empty text is thus one empty piece, and 2 MiB,
    // an exact multiple, needs a third piece of length 0.
    std::vector<uint32_t> lengths;
  } cases[] = {{0, {0}}, {100, {100}}, {2 * MiB, {MiB, MiB, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> bytes = randomBytes(c.size, 9);
    std::string text(bytes.begin(), bytes.end());
    size_t before = emu.Messages().size();
    SocketTcp s;
    ASSERT_TRUE(Connect(s));
    ASSERT_EQ(0, s.SendString(text, 20));
    auto m = emu.Messages();
    // The two extra messages are begin and end, so piece i is found at before + 1 + i.
    ASSERT_EQ(c.lengths.size() + 2, m.size() - before);
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      EXPECT_EQ(1u, m[before + 1 + i].type);
      EXPECT_EQ(i, m[before + 1 + i].index);
      EXPECT_EQ(c.lengths[i], m[before + 1 + i].length);
    }
    auto u = emu.Uploads().back();
    // A text is announced with length 0 even when bytes follow, so the length cannot be used to
    // check a text; the digest can.
    EXPECT_EQ(0u, u.file_length);
    EXPECT_EQ(20u, u.file_type);
    EXPECT_TRUE(u.md5_ok);
    EXPECT_TRUE(u.bytes == bytes);
  }
}

// Downloads of 1 MiB, 1 MiB + 1 and 3 MiB in pieces of several sizes; the
// local file equals the camera's (md5sum). An empty file is refused.
TEST_F(FileChannel, DownloadSizesArriveWhole) {
  const size_t sizes[] = {1, MiB, MiB + 1, 3 * MiB};
  // The odd size keeps piece ends away from MiB boundaries: 1 MiB then arrives as 15 pieces of
  // 65539 bytes and a last one of 65491.
  const uint32_t pieces[] = {MiB, 65536 + 3};
  for (uint32_t piece : pieces) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + " piece " + std::to_string(piece));
      std::vector<uint8_t> bytes = randomBytes(size, static_cast<unsigned>(size + piece));
      writeFile("src.bin", bytes);
      emu.SetDownload(9, bytes);
      ovemu::FileChannelFaults f;
      f.piece_size = piece;
      emu.SetFaults(f);
      SocketTcp s;
      ASSERT_TRUE(Connect(s));
      ASSERT_EQ(0, s.RecvFile("dst.bin", 9, 4, 8000));
      EXPECT_EQ(md5sum("src.bin"), md5sum("dst.bin"));
    }
  }
  emu.SetDownload(10, {});
  SocketTcp s;
  ASSERT_TRUE(Connect(s));
  EXPECT_EQ(-4, s.RecvFile("empty.bin", 10, 0, 8000));
  EXPECT_FALSE(exists("empty.bin"));
}

// Every failing download returns its code and leaves no local file.
TEST_F(FileChannel, DownloadFailuresLeaveNoFile) {
  emu.SetDownload(9, randomBytes(3 * MiB + 5, 4));
  struct Case {
    const char* name;
    ovemu::FileChannelFaults faults;
    int want;
  };
  // Builds a fault set from the defaults and lets the given lambda change one field, so each row
  // below shows just its own fault. The codes fall into groups: -5 for a digest that does not
  // match, -4 for an answer that breaks the protocol, -3 for a lost connection.
  auto f = [](auto set) {
    ovemu::FileChannelFaults x;
    set(x);
    return x;
  };
  Case cases[] = {
      {"wrong md5", f([](auto& x) { x.wrong_md5 = true; }), -5},
      {"wrong id", f([](auto& x) { x.wrong_id = true; }), -4},
      {"wrong code", f([](auto& x) { x.wrong_code = true; }), -4},
      {"zero length", f([](auto& x) { x.zero_length = true; }), -4},
      {"bytes beyond length", f([](auto& x) { x.extra_bytes = 7; }), -4},
      {"piece above 16 MiB", f([](auto& x) { x.extra_bytes = 17u << 20; }), -4},
      {"closed midway", f([](auto& x) { x.close_after_pieces = 2; }), -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu.SetFaults(c.faults);
    // Removes what an earlier row may have left, so the check at the end speaks for this row
    // alone.
    std::remove("dst.bin");
    if (c.want == -5) writeFile("dst.bin", {1, 2, 3});  // an older file is replaced, then removed
    SocketTcp s;
    ASSERT_TRUE(Connect(s));
    EXPECT_EQ(c.want, s.RecvFile("dst.bin", 9, 0, 3000));
    EXPECT_FALSE(exists("dst.bin"));
  }
  // A type the camera does not serve.
  emu.SetFaults({});
  SocketTcp s;
  ASSERT_TRUE(Connect(s));
  // With the faults cleared, the refusal can come only from type 11, for which no download was
  // set.
  EXPECT_EQ(-4, s.RecvFile("dst.bin", 11, 0, 3000));
  EXPECT_FALSE(exists("dst.bin"));
}

TEST_F(FileChannel, DownloadArgumentsAndTimeouts) {
  SocketTcp never;
  EXPECT_EQ(-6, never.RecvFile("x.bin", 9, 0, 1000));
  emu.SetDownload(12, randomBytes(100, 5));
  SocketTcp s;
  ASSERT_TRUE(Connect(s));
  EXPECT_EQ(-1, s.RecvFile(nullptr, 9, 0, 1000));
  // Types 27 and -1 are outside the accepted range and are refused before a request is sent. The
  // same connection therefore still serves the valid download below.
  EXPECT_EQ(-1, s.RecvFile("x.bin", 27, 0, 1000));
  EXPECT_EQ(-1, s.RecvFile("x.bin", -1, 0, 1000));
  EXPECT_TRUE(emu.DownloadRequests().empty());  // the connection was not used
  // File type 12 waits up to 18000000 ms per wait.
  ASSERT_EQ(0, s.RecvFile("x.bin", 12, 0, 1000));
  timeval tv{};
  socklen_t len = sizeof(tv);
  ASSERT_EQ(0, getsockopt(s.handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len));
  EXPECT_EQ(18000, tv.tv_sec);
  // The target is never reached through a symbolic link.
  ASSERT_EQ(0, symlink("elsewhere.bin", "link.bin"));
  SocketTcp t;
  ASSERT_TRUE(Connect(t));
  EXPECT_EQ(-7, t.RecvFile("link.bin", 12, 0, 1000));
  EXPECT_FALSE(exists("elsewhere.bin"));
}

TEST_F(FileChannel, RawImageSizes) {
  struct Case {
    size_t size;
    uint32_t chunk;
    // With empty_last the image ends in an extra chunk of length 0: 262144 bytes come as one full
    // chunk and an empty one. 3 MiB + 1 in chunks of 100003 gives 31 full ones, one of 45636 and
    // the empty one. Size 0 is accepted here, unlike in RecvFile.
    bool empty_last;
  } cases[] = {{0, 262144, false},     {1, 262144, false},        {300000, 262144, false},
               {262144, 262144, true}, {3 * MiB, 1 << 20, false}, {3 * MiB + 1, 100003, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> bytes = randomBytes(c.size, static_cast<unsigned>(c.size) + 7);
    writeFile("src.raw", bytes);
    emu.SetRawImage(bytes);
    ovemu::FileChannelFaults f;
    f.piece_size = c.chunk;
    f.tfp2_empty_last = c.empty_last;
    emu.SetFaults(f);
    SocketTcp s;
    ASSERT_TRUE(Connect(s));
    ASSERT_EQ(0, s.RecvRawImageV21("dst.raw", 0x55, 8000));
    EXPECT_EQ(md5sum("src.raw"), md5sum("dst.raw"));
  }
  EXPECT_EQ(0x55u, emu.RawRequests().back());
}

TEST_F(FileChannel, RawImageFailuresLeaveNoFile) {
  emu.SetRawImage(randomBytes(MiB, 8));
  auto f = [](auto set) {
    ovemu::FileChannelFaults x;
    // Four chunks make up the 1 MiB image, so closing after two is truly midway. The row's lambda
    // runs after this line and can still replace the size.
    x.piece_size = 262144;
    set(x);
    return x;
  };
  struct Case {
    const char* name;
    ovemu::FileChannelFaults faults;
    int want;
  } cases[] = {
      {"wrong id", f([](auto& x) { x.wrong_id = true; }), -4},
      {"status", f([](auto& x) { x.wrong_code = true; }), -4},
      {"total changes", f([](auto& x) { x.tfp2_total_change = true; }), -4},
      {"short", f([](auto& x) { x.tfp2_short = true; }), -4},
      {"chunk above 16 MiB", f([](auto& x) { x.piece_size = 17u << 20; }), -4},
      {"closed midway", f([](auto& x) { x.close_after_pieces = 2; }), -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A chunk cannot be larger than the image, so this row needs a 17 MiB one. The image stays
    // loaded for the last row, where 68 chunks still leave the close after two midway.
    if (std::string(c.name) == "chunk above 16 MiB") emu.SetRawImage(randomBytes(17u << 20, 9));
    emu.SetFaults(c.faults);
    SocketTcp s;
    ASSERT_TRUE(Connect(s));
    // No case waits the time out: it only bounds a slow emulator (a 17 MiB piece under a sanitizer).
    EXPECT_EQ(c.want, s.RecvRawImageV21("dst.raw", 0, 30000));
    EXPECT_FALSE(exists("dst.raw"));
  }
  SocketTcp never;
  EXPECT_EQ(-6, never.RecvRawImageV21("dst.raw", 0, 1000));
  SocketTcp s;
  ASSERT_TRUE(Connect(s));
  EXPECT_EQ(-1, s.RecvRawImageV21(nullptr, 0, 1000));
}
