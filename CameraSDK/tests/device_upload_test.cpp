// Whole-file transfers of an emulated camera: packages by upload kind (read
// back with unzip -l, digests with md5sum), downloads with their extension
// and the map package extraction, the firmware upgrade, and the Nok6 block
// protocol against its UDP peer.
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <fstream>

#include <algorithm>
#include "cam_test_util.h"
#include "device_component.h"
#include "device_gige.h"
#include "emulator_file_channel.h"
#include "gige_emulator.h"
#include "nok6_peer.h"
#include "nok6_wire.h"
#include "ov_zip.h"
#include "wire_bytes.h"

namespace {

using ZTAPI::DeviceGige;

// The temporary stream is destroyed at the end of the statement, so the bytes are on disk before
// the next step uploads or unpacks the file.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// shows that the file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DeviceUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    // A socket stays in the namespace it was created in, so this comes before any server or device
    // opens one.
    CAM_ENTER_NETNS();
    ovemu::EmulatorConfig c;
    c.bind_ip = "127.0.0.2";
    c.port = 3956;
    emu.reset(new ovemu::GigeEmulator(c));
    // Registers the emulator cannot read yet are created with 0; those it already holds keep their
    // value.
    for (const auto& p : ZTAPI::CUS_REG) {
      uint32_t v = 0;
      if (!emu->GetRegister(p.second, v)) emu->SetRegister(p.second, 0);
    }
    ASSERT_TRUE(emu->Start());
    ASSERT_TRUE(files.Start("127.0.0.2", 9900));
    int32_t port = -1;
    dev.reset(new DeviceGige(type, 0));
    ASSERT_EQ(OV_SUCCESS, dev->open("127.0.0.2", port, "127.0.0.1"));
    dev->nok6_settle_s = 0;
  }
  // GoogleTest runs this even when SetUp failed or skipped, so emu may still be null. The device
  // is destroyed first, while both servers can still answer whatever it sends on its way out.
  void TearDown() override {
    dev.reset();
    files.Stop();
    if (emu) emu->Stop();
  }
  // SetUp hands this to the device's constructor, so a derived fixture has to set it before it
  // calls the base SetUp.
  int32_t type = 1005;
  ovemu::FileChannelEmulator files;
  std::unique_ptr<ovemu::GigeEmulator> emu;
  std::unique_ptr<DeviceGige> dev;
};

TEST_F(DeviceUpload, PackagesByKind) {
  writeFile("a.txt", "alpha");
  writeFile("b.bin", std::string(5000, 'b'));
  ASSERT_EQ(OV_SUCCESS, dev->upload_files({"a.txt", "b.bin"}, 0));
  // unzip prints the uncompressed length followed by two spaces, so "5000  " matches the size
  // column of b.bin.
  std::string listing = camtest::Output("unzip -l ./data/high.zip");
  EXPECT_NE(std::string::npos, listing.find("a.txt")) << listing;
  EXPECT_NE(std::string::npos, listing.find("5000  ")) << listing;
  // Two files give one upload: they travel together in a single package.
  auto up = files.Uploads();
  ASSERT_EQ(1u, up.size());
  EXPECT_EQ(0u, up[0].file_type);
  EXPECT_TRUE(up[0].md5_ok);
  // md5sum prints 32 hex digits and then the file name; only the digits are compared.
  std::string md5 = camtest::Output("md5sum ./data/high.zip").substr(0, 32);
  EXPECT_EQ(md5, up[0].md5) << "the announced digest is the package's";
  EXPECT_EQ(readFile("./data/high.zip"), std::string(up[0].bytes.begin(), up[0].bytes.end()));

  emu->ClearRequests();
  ASSERT_EQ(OV_SUCCESS, dev->upload_files({"a.txt"}, 4));
  EXPECT_NE(std::string::npos, camtest::Output("unzip -l ./data/obstracle.zip").find("a.txt"));
  // Starting from 0 keeps a failed register read from passing as the expected 1.
  uint32_t v = 0;
  emu->GetRegister(0x10000060, v);
  EXPECT_EQ(1u, v) << "obstacle packages are confirmed by register";

  // Kind 2 sends every file even after a failure; the result is the last one's.
  auto complete = [this] {
    // Adds 1 for each upload that arrived whole. Earlier uploads of this test are in the list too,
    // so callers compare against a count taken before.
    size_t n = 0;
    for (const auto& u : files.Uploads()) n += u.complete;
    return n;
  };
  size_t before = complete();
  // The missing file comes first and the two good ones still arrive, hence before + 2. The result
  // is that of b.bin, so the early failure does not show in it.
  EXPECT_EQ(OV_SUCCESS, dev->upload_files({"missing.txt", "a.txt", "b.bin"}, 2));
  EXPECT_EQ(before + 2, complete());
  // With the order turned round, the failure is the last result and is returned.
  EXPECT_NE(OV_SUCCESS, dev->upload_files({"a.txt", "missing.txt"}, 2));

  EXPECT_EQ(OV_E_INPUT_ILLEGAL, dev->upload_files({"a.txt"}, 11)) << "map uploads need a .bin file";
  EXPECT_EQ(OV_E_FILE_INVALID, dev->upload_files({}, 3));
}

TEST_F(DeviceUpload, DownloadsAndMapExtraction) {
  // The content registered under 7 is what a download with 4002 fetches; below, 12 goes with 4103
  // in the same way.
  files.SetDownload(7, {'l', 'o', 'g'});
  ASSERT_EQ(OV_SUCCESS, dev->download_file("log", 4002, 0, false));
  EXPECT_EQ("log", readFile("log.zip"));
  // Only the end of the name counts: ".zip" in the middle does not stop the extension from being
  // appended.
  ASSERT_EQ(OV_SUCCESS, dev->download_file("log.zip.old", 4002, 0, false));
  EXPECT_EQ("log", readFile("log.zip.old.zip"));
  EXPECT_EQ(OV_E_FILE_INVALID, dev->download_file("x", 4001, 0, false));
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, dev->download_file(nullptr, 4002, 0, false));

  // The result is ignored because the folder may already be there from an earlier run.
  mkdir("maps", 0755);
  writeFile("inside.txt", "map data");
  const char* entries[] = {"inside.txt"};
  ASSERT_EQ(0, ovzip::zip_create("pkg.zip", entries, 1));
  std::string pkg = readFile("pkg.zip");
  files.SetDownload(12, std::vector<uint8_t>(pkg.begin(), pkg.end()));
  // From here on only the package holds the text, so what is read back below came through the
  // download.
  unlink("inside.txt");
  // The package is unpacked into the folder of the target path: "maps/a.bin" puts the entry at
  // maps/inside.txt.
  ASSERT_EQ(OV_SUCCESS, dev->download_file("maps/a.bin", 4103, 0, false));
  EXPECT_EQ("map data", readFile("maps/inside.txt"));
}

TEST(ZipExtract, RefusesEntriesLeavingTheFolder) {
  // Names are judged by whole components. "d/../../x" goes down one level and up two, so it leaves
  // the folder; "..x" is an ordinary name that merely begins with dots. Backslashes count as
  // separators, and a drive prefix is refused like an absolute path.
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {{"a.txt", true},      {"d/e/f.txt", true}, {"/etc/x", false}, {"../x", false},
               {"d/../../x", false}, {"d\\..\\x", false}, {"C:x", false},    {"..x", true}};
  for (const auto& k : cases) EXPECT_EQ(k.safe, ovzip::zip_entry_name_safe(k.name)) << k.name;
  mkdir("out", 0755);
  writeFile("t.txt", "x");
  // zip -y stores the link itself instead of the file it points to. If zip is absent or fails,
  // Python builds an equal entry, with the link mode in the upper 16 bits of external_attr.
  ASSERT_EQ(0, camtest::Run("ln -s /etc/passwd link && zip -q -y bad_link.zip link t.txt 2>/dev/null || "
                            "python3 -c \"import zipfile,stat;z=zipfile.ZipFile('bad_link.zip','w');"
                            "i=zipfile.ZipInfo('link');i.external_attr=(stat.S_IFLNK|0o777)<<16;"
                            "z.writestr(i,'/etc/passwd');z.write('t.txt');z.close()\""));
  EXPECT_EQ(-2, ovzip::zip_extract("bad_link.zip", "out"));
  // The good entry is written first on purpose: an extractor that checked names one by one while
  // writing would leave out/ok.txt behind before it met the bad one.
  ASSERT_EQ(0, camtest::Run("python3 -c \"import zipfile;z=zipfile.ZipFile('bad_dots.zip','w');"
                            "z.writestr('ok.txt','1');z.writestr('../escape.txt','2');z.close()\""));
  EXPECT_EQ(-2, ovzip::zip_extract("bad_dots.zip", "out"));
  struct stat st;
  EXPECT_NE(0, stat("out/ok.txt", &st)) << "nothing is written from a refused archive";
  // Seen from out, "../escape.txt" would land in the working directory.
  EXPECT_NE(0, stat("escape.txt", &st));
}

// A package of (name, bytes) entries written by libzip, deflated.
std::string makePackage(const std::vector<std::pair<std::string, std::string>>& entries) {
  // libzip does not copy a buffer source, so these strings must stay alive and unmoved until
  // zip_close has read them.
  std::vector<std::string> bytes;
  for (const auto& e : entries) bytes.push_back(e.second);
  int err = 0;
  // ZIP_TRUNCATE drops what an earlier call left in made.zip; otherwise entries would pile up from
  // case to case.
  zip_t* z = zip_open("made.zip", ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return "";
  for (size_t i = 0; i < entries.size(); ++i) {
    zip_source_t* src = zip_source_buffer(z, bytes[i].data(), bytes[i].size(), 0);
    zip_int64_t k = zip_file_add(z, entries[i].first.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(k), ZIP_CM_DEFLATE, 9);
  }
  // The entries are compressed and written only here, so a failure to do so shows up as an empty
  // result.
  if (zip_close(z) != 0) return "";
  return readFile("made.zip");
}

// Rewrites the uncompressed size an entry declares, in its local header
// (offset 22) and its central directory record (offset 24).
bool declareSize(std::string& zip, const std::string& name, uint32_t size) {
  // Counts the headers changed. Exactly two are expected, one local and one central, so a name
  // that is missing or matches more often makes the function return false.
  int patched = 0;
  // Every offset is tried instead of following the directory. The 46 bytes required are the fixed
  // part of a central record, so the fixed fields read below stay inside the buffer.
  for (size_t at = 0; at + 46 <= zip.size(); ++at) {
    const auto* p = reinterpret_cast<const uint8_t*>(zip.data() + at);
    const uint32_t sig = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
    size_t name_at = 0, size_at = 0, name_len = 0;
    if (sig == 0x04034b50) {
      name_len = p[26] | (p[27] << 8), name_at = 30, size_at = 22;
    } else if (sig == 0x02014b50) {
      name_len = p[28] | (p[29] << 8), name_at = 46, size_at = 24;
    } else {
      continue;
    }
    // The name check passes over other entries, and also signature bytes that happen to occur
    // within compressed data.
    if (at + name_at + name_len > zip.size() || zip.compare(at + name_at, name_len, name) != 0) continue;
    // ZIP numbers are little-endian: 60 MiB, 0x03C00000, is stored as 00 00 C0 03. The compressed
    // size and checksum keep their true values.
    for (int b = 0; b < 4; ++b) zip[at + size_at + b] = static_cast<char>(size >> (8 * b));
    ++patched;
  }
  return patched == 2;
}

// Packages whose entries say less than they hold, or more than is extracted
// at all: refused, and nothing of them stays on disk.
TEST(ZipExtract, BoundsEntriesByTheirDeclaredSizeAndThePackageInAll) {
  const std::string zeros(100u << 20, '\0');
  // In the first case a valid entry precedes the bad one, so an empty folder shows that it did not
  // stay either. The last case holds five bytes in truth but declares 5 x 60 MiB = 300 MiB.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::pair<std::string, uint32_t>> declared;  // sizes patched in
    int result;
  } cases[] = {
      {"a 100 MiB entry declaring 1 byte", {{"first.txt", "ok"}, {"big.bin", zeros}}, {{"big.bin", 1}}, -2},
      {"an entry of 2 bytes declaring 1", {{"two.bin", "ab"}}, {{"two.bin", 1}}, -2},
      {"an entry declaring its own size", {{"one.bin", "a"}}, {}, 0},
      {"an entry declaring more than the entry bound",
       {{"a.bin", "x"}},
       {{"a.bin", uint32_t(ovzip::kMaxEntrySize + 1)}},
       -2},
      {"entries declaring more than the package bound in all",
       {{"a.bin", "x"}, {"b.bin", "x"}, {"c.bin", "x"}, {"d.bin", "x"}, {"e.bin", "x"}},
       {{"a.bin", 60u << 20}, {"b.bin", 60u << 20}, {"c.bin", 60u << 20}, {"d.bin", 60u << 20}, {"e.bin", 60u << 20}},
       -2},
  };
  for (const Case& c : cases) {
    std::string pkg = makePackage(c.entries);
    ASSERT_FALSE(pkg.empty()) << c.what;
    for (const auto& d : c.declared) ASSERT_TRUE(declareSize(pkg, d.first, d.second)) << c.what;
    // Only the case with 100 MiB of zeros gets here. Deflate shrinks such data about a
    // thousandfold, to roughly 100 kB, well below the limit.
    if (c.entries.back().second.size() > 1000) {
      EXPECT_LT(pkg.size(), 200000u) << "the package is small";
    }
    writeFile("crafted.zip", pkg);
    // A fresh folder for each case, so the listing shows nothing left by the one before.
    camtest::Run("rm -rf out && mkdir out");
    EXPECT_EQ(c.result, ovzip::zip_extract("crafted.zip", "out")) << c.what;
    // Prints size and path of each regular file, so one comparison covers both which files exist
    // and how long they are.
    const std::string listing = camtest::Output("find out -type f -printf '%s %p\\n'");
    const std::string want = c.result == 0 ? "1 out/one.bin\n" : "";
    EXPECT_EQ(want, listing) << c.what << ": exactly what was extracted stays";
  }
  // More entries than a package may hold.
  std::vector<std::pair<std::string, std::string>> many;
  // The <= makes kMaxEntries + 1 entries, one too many; the pop_back further down brings the count
  // to exactly the limit.
  for (uint64_t i = 0; i <= ovzip::kMaxEntries; ++i) many.push_back({"f" + std::to_string(i), ""});
  writeFile("many.zip", makePackage(many));
  camtest::Run("rm -rf out && mkdir out");
  EXPECT_EQ(-2, ovzip::zip_extract("many.zip", "out"));
  EXPECT_EQ("0\n", camtest::Output("find out -type f | wc -l"));
  many.pop_back();
  writeFile("many.zip", makePackage(many));
  EXPECT_EQ(0, ovzip::zip_extract("many.zip", "out")) << "exactly the most entries a package may hold";
}

TEST_F(DeviceUpload, FirmwareUpgrade) {
  writeFile("fw.img", std::string(3000, 'f'));
  emu->ClearRequests();
  ASSERT_EQ(OV_SUCCESS, dev->firmwareupgrade("fw.img"));
  auto up = files.Uploads();
  ASSERT_EQ(1u, up.size());
  EXPECT_EQ(5u, up[0].file_type);
  // Both start at 0, so a register that was never written cannot pass for 1.
  uint32_t name = 0, restart = 0;
  emu->GetRegister(0x1000000C, name);
  emu->GetRegister(0x10000008, restart);
  EXPECT_EQ(1u, name);
  EXPECT_EQ(1u, restart) << "the firmware name is followed by the restart command";
  dev->close();
  // The image is still on disk, so the refusal comes from the closed connection and not from the
  // file.
  EXPECT_EQ(OV_E_DEVICE_NOT_CONNECTED, dev->firmwareupgrade("fw.img"));
  EXPECT_EQ(OV_E_DEVICE_NOT_CONNECTED, dev->upload_files({"fw.img"}, 0));
}

class Nok6Upload : public DeviceUpload {
 protected:
  void SetUp() override {
    // Must precede the base SetUp, which builds the device from this value.
    type = 4002;
    DeviceUpload::SetUp();
    // A failed assertion or a skip in the base SetUp returns only from that function. Without this
    // check the lines below could use a device that was never created.
    if (HasFatalFailure() || IsSkipped()) return;
    dev->info().type = 4002;
    ASSERT_TRUE(peer.Start());
    dev->nok6_port = peer.Port();
  }
  ovemu::Nok6Peer peer{"127.0.0.2", ovwire::nok6::kPort};
};

TEST_F(Nok6Upload, ParameterFileAndFirmware) {
  // 1920 is exactly two pieces of 960 bytes, so the transfer closes with an empty third piece, as
  // the sizes below show. Byte 0 must be 1 for the file to be accepted, and byte 1 comes back as
  // the block id.
  std::string param(1920, '\x07');
  param[0] = 1;
  param[1] = 0x22;
  writeFile("p.bin", param);
  ASSERT_EQ(OV_SUCCESS, dev->upload_files({"p.bin"}, 2));
  auto t = peer.Last();
  EXPECT_EQ(ovwire::nok6::kTypeParam, t.start.type);
  EXPECT_EQ(0x22, t.start.block_id);
  EXPECT_EQ((std::vector<uint16_t>{0, 1, 2}), t.piece_indexes);
  EXPECT_EQ((std::vector<size_t>{960, 960, 0}), t.piece_sizes);
  EXPECT_EQ(8, t.end_code);
  EXPECT_TRUE(t.checksum_ok);
  EXPECT_EQ(param, std::string(t.data.begin(), t.data.end()));

  // The text is read as hex digits with white space skipped. The single last digit becomes a high
  // half-byte: "a1 B2 c" gives A1 B2 C0.
  writeFile("fw.hex", "a1 B2 c\n");
  ASSERT_EQ(OV_SUCCESS, dev->firmwareupgrade("fw.hex"));
  t = peer.Last();
  EXPECT_EQ(ovwire::nok6::kTypeFirmware, t.start.type);
  EXPECT_EQ(0x30, t.start.block_id);
  EXPECT_EQ((std::vector<uint8_t>{0xA1, 0xB2, 0xC0}), t.data);
  EXPECT_EQ(4, t.end_code);
  EXPECT_TRUE(t.checksum_ok);
}

TEST_F(Nok6Upload, RefusalsAndFailures) {
  std::string param(1000, '\x01');
  writeFile("p.bin", param);
  writeFile("zero.bin", std::string(10, '\0'));
  // Same content as p.bin, so only the extension can be the reason for its refusal.
  writeFile("p.txt", param);
  size_t before = peer.Datagrams();
  EXPECT_EQ(OV_E_FILE_INVALID, dev->upload_files({"zero.bin"}, 2)) << "first byte must be 1";
  EXPECT_EQ(OV_E_FILE_INVALID, dev->upload_files({"p.txt"}, 2));
  EXPECT_EQ(OV_E_FILE_INVALID, dev->upload_files({"nofile.bin"}, 2));
  EXPECT_EQ(before, peer.Datagrams()) << "nothing sent for a refused file";
  // This device type takes no kind 0 package, and says so with a warning code instead of a file
  // error.
  EXPECT_EQ(OV_W_NOT_SUPPORT, dev->upload_files({"p.bin"}, 0));

  peer.SetAnswer(ovemu::Nok6Peer::kStart, 5);
  EXPECT_EQ(OV_E_NETWORK_ERROR, dev->upload_files({"p.bin"}, 2));
  // Each stage is set back to 0 before the next one is made to fail, so every error belongs to one
  // stage only.
  peer.SetAnswer(ovemu::Nok6Peer::kStart, 0);
  peer.SetAnswer(ovemu::Nok6Peer::kLast, 0, true);
  // Capturing starts after the failed start stage, so the counts below cover just the last-piece
  // and end failures.
  camtest::LogCapture log;
  EXPECT_EQ(OV_E_NETWORK_ERROR, dev->upload_files({"p.bin"}, 2));
  EXPECT_EQ(1u, log.Count(" recv remain response failed"));
  peer.SetAnswer(ovemu::Nok6Peer::kLast, 0);
  peer.SetAnswer(ovemu::Nok6Peer::kEnd, 9);
  EXPECT_EQ(OV_E_NETWORK_ERROR, dev->upload_files({"p.bin"}, 2));
  EXPECT_EQ(1u, log.Count(" recv end response code failed, end_response_code:9"));

  // Calibration kinds: an unreadable file writes no empty calibration.
  emu->ClearRequests();
  // The request list was emptied just before, so whatever it holds afterwards came from these two
  // calls. The command stands big-endian in bytes 2 and 3 of a request, and 0x0086 is the GigE
  // Vision memory write.
  EXPECT_EQ(OV_E_FILE_INVALID, dev->upload_files({"nofile.json"}, 3));
  EXPECT_EQ(OV_E_FILE_INVALID, dev->upload_files({"nofile.json"}, 35));
  EXPECT_TRUE(emu->Requests().empty() ||
              std::none_of(emu->Requests().begin(), emu->Requests().end(),
                           [](const ovemu::Received& r) { return ovwire::be16(&r.bytes[2]) == 0x0086; }))
      << "no memory write";
}

}  // namespace
