// Device texts through GVCP memory and the file channel, and the device
// description package named by the first URL, against the emulated camera
// (each test in its own network namespace: camera on 127.0.0.1:3956, file
// channel on 127.0.0.1:9900). Packages are made with libzip.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <mutex>

#include "cam_test_util.h"
#include "device_component.h"
#include "device_gige.h"
#include "emulator_device_files.h"
#include "emulator_file_channel.h"
#include "gige_emulator.h"
#include "gvcp_wire.h"

// The references to zip sources made from memory, counted on their way to
// libzip (these definitions come before libzip's for this program's code,
// the library's reading of packages included, and for libzip's own calls):
// a package that fails to open must not leave its source behind.
namespace {
std::mutex g_sources_mu;
std::map<const zip_source_t*, int> g_sources;  // references held
int g_sources_made = 0;
template <typename F>
F nextZip(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
void countReference(const zip_source_t* source, int change) {
  std::lock_guard<std::mutex> g(g_sources_mu);
  auto it = g_sources.find(source);
  if (it != g_sources.end() && (it->second += change) == 0) g_sources.erase(it);
}
// Sources made since the last call, and how many of them are still held.
std::pair<int, size_t> sourcesHeld() {
  std::lock_guard<std::mutex> g(g_sources_mu);
  std::pair<int, size_t> r{g_sources_made, g_sources.size()};
  g_sources_made = 0;
  g_sources.clear();
  return r;
}
}  // namespace

extern "C" zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t length, int free_data,
                                                  zip_error_t* error) {
  static const auto next = nextZip<zip_source_t* (*)(const void*, zip_uint64_t, int, zip_error_t*)>(__func__);
  zip_source_t* made = next(data, length, free_data, error);
  if (made != nullptr) {
    std::lock_guard<std::mutex> g(g_sources_mu);
    g_sources[made] = 1;
    ++g_sources_made;
  }
  return made;
}

extern "C" void zip_source_keep(zip_source_t* source) {
  static const auto next = nextZip<void (*)(zip_source_t*)>(__func__);
  countReference(source, 1);
  next(source);
}

extern "C" void zip_source_free(zip_source_t* source) {
  static const auto next = nextZip<void (*)(zip_source_t*)>(__func__);
  countReference(source, -1);
  next(source);
}

namespace {

using ZTAPI::DeviceGige;

// A zip package of the given entries, written by libzip.
std::vector<uint8_t> makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  const char* path = "made.zip";
  int err = 0;
  zip_t* za = zip_open(path, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return {};
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.second.data(), e.second.size(), 0);
    zip_file_add(za, e.first.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  zip_close(za);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path);
  return bytes;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Files of the working directory whose names start with `prefix`.
int countFiles(const std::string& prefix) {
  int n = 0;
  DIR* d = opendir(".");
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).rfind(prefix, 0) == 0) ++n;
  closedir(d);
  return n;
}

const char* kDescription = R"(<?xml version="1.0" encoding="utf-8"?>
<RegisterDescription ModelName="Pav8" VendorName="VESKO">
  <Category Name="Root">
    <pFeature>DeviceControl</pFeature>
    <pFeature>ImageFormat</pFeature>
  </Category>
  <Category Name="DeviceControl">
    <pFeature>Width</pFeature>
    <pFeature>Gain</pFeature>
    <pFeature>Early</pFeature>
    <pFeature>Width</pFeature>
    <pFeature>Broken</pFeature>
  </Category>
  <IntReg Name="EarlyReg"><Address>0x10009000</Address></IntReg>
  <IntReg Name="Width">
    <Address>0x10002004</Address><Length>4</Length><AccessMode>RW</AccessMode>
  </IntReg>
  <Integer Name="Gain"><pValue>GainReg</pValue><AccessMode>RO</AccessMode></Integer>
  <Integer Name="Early"><pValue>EarlyReg</pValue></Integer>
  <Integer Name="Broken"><Length>2</Length></Integer>
  <IntReg Name="GainReg"><Address>1000200Cxyz</Address><Length>8</Length><CommandValue>-39</CommandValue></IntReg>
  <Category Name="ImageFormat">
    <pFeature>PixelFormat</pFeature>
  </Category>
  <Enumeration Name="PixelFormat"><Address>0x20</Address><pValue>Ignored</pValue></Enumeration>
</RegisterDescription>
)";

class DeviceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    CAM_ENTER_NETNS();
    emu.reset(new ovemu::GigeEmulator(config()));
    for (const auto& p : ZTAPI::CUS_REG) {
      uint32_t v = 0;
      if (!emu->GetRegister(p.second, v)) emu->SetRegister(p.second, 0);
    }
    ASSERT_TRUE(emu->Start());
    ASSERT_TRUE(files.Start("127.0.0.1", 9900));
    int32_t type = 1005;
    dev.reset(new DeviceGige(type, 0));
    int32_t port = -1;
    ASSERT_EQ(OV_SUCCESS, dev->open("127.0.0.1", port, ""));
  }
  void TearDown() override {
    dev.reset();
    files.Stop();
    if (emu) emu->Stop();
  }
  static ovemu::EmulatorConfig config() {
    ovemu::EmulatorConfig c;
    c.bind_ip = "127.0.0.1";
    c.port = 3956;
    return c;
  }
  // READMEM requests the camera got for addresses in [from, to).
  std::vector<std::pair<uint32_t, uint16_t>> memReads(uint32_t from, uint32_t to) {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    for (const auto& r : emu->Requests()) {
      if (r.bytes.size() < 16 || ovwire::be16(&r.bytes[2]) != ovwire::gvcp::READMEM_CMD) continue;
      uint32_t a = ovwire::be32(&r.bytes[8]);
      if (a >= from && a < to) out.push_back({a, ovwire::be16(&r.bytes[14])});
    }
    return out;
  }

  // Made before the device's threads start and replaced after they end:
  // the logging library's default logger is not swapped under a writer.
  camtest::LogCapture log;
  std::unique_ptr<ovemu::GigeEmulator> emu;
  ovemu::FileChannelEmulator files;
  std::unique_ptr<DeviceGige> dev;
};

}  // namespace

TEST_F(DeviceFiles, MemoryTextsReadAndWrite) {
  emu->SetMemoryText(0x10008128, "{\"filter_mode\":1}");
  std::string text;
  ASSERT_EQ(0, dev->operate_file_from_devmem(0x10008128, text, true));
  EXPECT_EQ("{\"filter_mode\":1}", text);
  // 3072 bytes without a zero byte are taken whole.
  emu->SetMemory(0x10008D28, std::vector<uint8_t>(3072, 'a'));
  ASSERT_EQ(0, dev->operate_file_from_devmem(0x10008D28, text, true));
  EXPECT_EQ(std::string(3072, 'a'), text);

  // Up to 1472 bytes go through memory, at any address.
  std::string small(1472, 'm');
  ASSERT_EQ(0, dev->operate_file_from_devmem(0x1002D5F0, small, false));
  std::vector<uint8_t> mem = emu->GetMemory(0x1002D5F0, 1472);
  EXPECT_EQ(small, std::string(mem.begin(), mem.end()));
  std::string empty;
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, dev->operate_file_from_devmem(0x1002D5F0, empty, false));

  // Longer texts: the file channel at the two addresses that have a type.
  struct Case {
    unsigned address;
    int result;
    int file_type;
  } cases[] = {
      {0x10008128, 0, 20}, {0x10009928, 0, 21}, {0x1002D5F0, OV_W_NOT_SUPPORT, -1}, {0x10008D28, OV_W_NOT_SUPPORT, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::string big(1473, 'b');
    big[0] = static_cast<char>('0' + (c.address & 7));
    size_t before = files.Uploads().size();
    EXPECT_EQ(c.result, dev->operate_file_from_devmem(c.address, big, false));
    auto ups = files.Uploads();
    if (c.file_type < 0) {
      EXPECT_EQ(before, ups.size());
      continue;
    }
    ASSERT_EQ(before + 1, ups.size());
    EXPECT_EQ(static_cast<uint32_t>(c.file_type), ups.back().file_type);
    EXPECT_TRUE(ups.back().md5_ok);
    EXPECT_EQ(big, std::string(ups.back().bytes.begin(), ups.back().bytes.end()));
  }
}

// A memory read that fails falls back to the file channel where the address
// has a file type; the text comes through a private file that is removed.
TEST_F(DeviceFiles, FailedMemoryReadsUseTheFileChannel) {
  const std::string json = "{\"caps\":[1,2,3]," + std::string(5000, ' ') + "\"end\":true}";
  emu->AddMemory(0x10008128, 64);  // too small for a 3072-byte read
  files.SetDownload(20, std::vector<uint8_t>(json.begin(), json.end()));
  files.SetDownload(23, std::vector<uint8_t>(json.begin(), json.end()));
  std::string text;
  ASSERT_EQ(0, dev->operate_file_from_devmem(0x10008128, text, true));
  EXPECT_EQ(json, text);
  text.clear();
  ASSERT_EQ(0, dev->operate_file_from_devmem(0x1002B1B8, text, true));  // 24 bytes in memory only
  EXPECT_EQ(json, text);
  EXPECT_EQ((std::vector<uint32_t>{20, 23}), files.DownloadRequests());
  EXPECT_EQ(0, countFiles("tmp"));

  // No file type: 2, text unchanged, nothing asked.
  emu->AddMemory(0x1002D5F0, 16);
  text = "unchanged";
  EXPECT_EQ(OV_W_NOT_SUPPORT, dev->operate_file_from_devmem(0x1002D5F0, text, true));
  EXPECT_EQ("unchanged", text);
  EXPECT_EQ(2u, files.DownloadRequests().size());

  // Channel failures map to the device results; no file is left.
  ovemu::FileChannelFaults f;
  f.wrong_md5 = true;
  files.SetFaults(f);
  EXPECT_EQ(OV_E_CRC_CHECK_FAILED, dev->operate_file_from_devmem(0x10008128, text, true));
  f = ovemu::FileChannelFaults();
  f.wrong_code = true;
  files.SetFaults(f);
  EXPECT_EQ(OV_E_DEVICE_ERROR, dev->operate_file_from_devmem(0x10008128, text, true));
  EXPECT_EQ("unchanged", text);
  files.Stop();
  EXPECT_EQ(OV_E_NETWORK_ERROR, dev->operate_file_from_devmem(0x10008128, text, true));
  EXPECT_EQ(0, countFiles("tmp"));
}

TEST_F(DeviceFiles, DescriptionPackageBecomesFunctionItems) {
  std::vector<uint8_t> pkg = makeZip({{"readme.txt", "not this"}, {"desc.xml", kDescription}});
  ASSERT_FALSE(pkg.empty());
  ovemu::InstallDescription(*emu, "desc.zip", pkg);
  ASSERT_TRUE(dev->get_zip_info(ovemu::kFirstUrlRegister));
  EXPECT_EQ(ovemu::kDescriptionAddress, dev->get_zip_mem_addr());
  EXPECT_EQ(pkg.size(), dev->get_zip_mem_len());
  EXPECT_EQ(0u, dev->get_first_url().find("Local:desc.zip;20000000;"));
  EXPECT_EQ(pkg, readFile("desc.zip"));  // saved in the working directory

  const auto& items = dev->func_items();
  std::vector<std::string> keys;
  for (const auto& i : items) keys.push_back(i.first);
  EXPECT_EQ(
      (std::vector<std::string>{"DeviceControl##OV##Gain", "DeviceControl##OV##Width", "ImageFormat##OV##PixelFormat"}),
      keys);
  const ZTAPI::TXmlFuncItem& w = items.at("DeviceControl##OV##Width");
  EXPECT_EQ(0x10002004u, w.Address);
  EXPECT_EQ(4, w.Length);
  EXPECT_EQ("RW", w.AccessMode);
  // Gain names a later node: its address, the chain's values kept.
  const ZTAPI::TXmlFuncItem& g = items.at("DeviceControl##OV##Gain");
  EXPECT_EQ(0x1000200Cu, g.Address);  // parsing stops at the first non-hex character
  EXPECT_EQ(8, g.Length);
  EXPECT_EQ(-39, g.CommandValue);  // decimal: a 9 is a digit
  EXPECT_EQ("RO", g.AccessMode);
  EXPECT_EQ("GainReg", g.pValue);
  EXPECT_EQ(0x20u, items.at("ImageFormat##OV##PixelFormat").Address);
  // Early names a node placed before it: not found. Broken has neither.
  EXPECT_EQ(1u, log.Count("get_xml_funparam failed, get funparam from device xml error, second funname:Early"));
  EXPECT_EQ(1u, log.Count(" xml error, not found Address, not found  pValue"));
  EXPECT_EQ(1u, log.Count("parse xml file from device success!!!"));

  // The package is read in 536-byte pieces, the last one exact.
  auto reads = memReads(ovemu::kDescriptionAddress, ovemu::kDescriptionAddress + 0x1000000);
  ASSERT_EQ((pkg.size() + 535) / 536, reads.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(ovemu::kDescriptionAddress + 536 * i, reads[i].first);
    EXPECT_EQ(i + 1 < reads.size() ? 536u : pkg.size() - 536 * i, reads[i].second);
  }

  // The saved file opens the same way; a later parse keeps present keys.
  ASSERT_TRUE(dev->unzip_from_file("desc.zip", "desc.xml"));
  ASSERT_TRUE(dev->parse_xml_file());
  EXPECT_EQ(3u, dev->func_items().size());
}

TEST_F(DeviceFiles, PackageReadsAndNames) {
  // A package below 536 bytes: one read of its exact length.
  std::vector<uint8_t> blob(300, 0x5A);
  ovemu::InstallDescription(*emu, "blob.zip", blob);
  sourcesHeld();
  EXPECT_FALSE(dev->get_zip_info(ovemu::kFirstUrlRegister));  // not a zip
  EXPECT_EQ(1u, log.Count(" zip_stream_open failed"));
  EXPECT_EQ((std::pair<int, size_t>{1, 0}), sourcesHeld()) << "the package's source: made, then freed";
  auto reads = memReads(ovemu::kDescriptionAddress, ovemu::kDescriptionAddress + 0x1000);
  ASSERT_EQ(1u, reads.size());
  EXPECT_EQ(300u, reads[0].second);
  EXPECT_EQ(blob, readFile("blob.zip"));

  // desc.zip.bak holds desc.xml; a name without ".zip" is saved, then refused.
  std::vector<uint8_t> pkg = makeZip({{"desc.xml", kDescription}});
  ovemu::InstallDescription(*emu, "desc.zip.bak", pkg, 0x20100000);
  EXPECT_TRUE(dev->get_zip_info(ovemu::kFirstUrlRegister));
  ovemu::InstallDescription(*emu, "desc.bin", pkg, 0x20200000);
  EXPECT_FALSE(dev->get_zip_info(ovemu::kFirstUrlRegister));
  EXPECT_EQ(1u, log.Count(" zip file name not found zip"));
  EXPECT_EQ(pkg, readFile("desc.bin"));
  // An entry absent from the package.
  ovemu::InstallDescription(*emu, "other.zip", pkg, 0x20300000);
  EXPECT_FALSE(dev->get_zip_info(ovemu::kFirstUrlRegister));
  EXPECT_EQ(1u, log.Count(" xmlfile_ load_buffer failed"));

  // A work folder ending in a backslash gets exactly one '/'.
  ASSERT_EQ(0, mkdir("sub", 0755));
  dev->set_work_dir("sub\\");
  ovemu::InstallDescription(*emu, "desc.zip", pkg, 0x20400000);
  EXPECT_TRUE(dev->get_zip_info(ovemu::kFirstUrlRegister));
  EXPECT_EQ(pkg, readFile("sub/desc.zip"));
  dev->set_work_dir("./");

  // Path parts of the camera's name are cut off; other characters refused.
  ovemu::InstallDescription(*emu, "../../escape.zip", blob, 0x20500000);
  EXPECT_FALSE(dev->get_zip_info(ovemu::kFirstUrlRegister));
  EXPECT_EQ(blob, readFile("escape.zip"));
  struct stat st;
  EXPECT_NE(0, stat("../../escape.zip", &st));
  for (const char* bad : {"..", "a b.zip", "", "dir/..", "\xE5\x8C\x85.zip"}) {
    log.Clear();
    ovemu::SetFirstUrl(*emu, std::string("Local:") + bad + ";20000000;10");
    EXPECT_FALSE(dev->get_zip_info(ovemu::kFirstUrlRegister)) << bad;
    EXPECT_EQ(1u, log.Count(" get first url")) << bad;
  }
}

TEST_F(DeviceFiles, MalformedFirstUrls) {
  struct Case {
    std::string url;
    const char* line;
  } cases[] = {
      {"Localdesc.zip;20000000;10", " get first url data from device error"},
      {"Local:desc.zip", " get first url data from device error"},
      {"Local;x:desc.zip", " get first url data from device error"},
      {"Local:desc.zip;20000000;0", " get first url data zipregaddr or len error"},
      {"Local:desc.zip;20000000;1000001", " get first url data zipregaddr or len error"},  // above 16 MiB
  };
  for (const auto& c : cases) {
    log.Clear();
    ovemu::SetFirstUrl(*emu, c.url);
    EXPECT_FALSE(dev->get_zip_info(ovemu::kFirstUrlRegister)) << c.url;
    EXPECT_EQ(1u, log.Count(c.line)) << c.url;
    EXPECT_EQ(c.url, dev->get_first_url());
  }
  // 512 bytes without a zero byte are taken as 512 characters.
  std::vector<uint8_t> pkg = makeZip({{"desc.xml", kDescription}});
  ovemu::InstallDescription(*emu, "desc.zip", pkg);
  std::string tail = ";20000000;" + [&] {
    char b[16];
    std::snprintf(b, sizeof(b), "%zX", pkg.size());
    return std::string(b);
  }();
  std::string name = std::string(512 - 6 - 4 - tail.size(), 'n') + ".zip";
  std::string url = "Local:" + name + tail;
  ASSERT_EQ(512u, url.size());
  ovemu::SetFirstUrl(*emu, url);
  dev->get_zip_info(ovemu::kFirstUrlRegister);
  EXPECT_EQ(url, dev->get_first_url());
  EXPECT_EQ(pkg.size(), dev->get_zip_mem_len());
}

TEST_F(DeviceFiles, UnzipEntryPoints) {
  EXPECT_TRUE(dev->unzip_file(nullptr, 0, nullptr));
  EXPECT_FALSE(dev->unzip_from_buff(nullptr, 10, "desc.xml"));
  EXPECT_FALSE(dev->unzip_from_buff("x", 0, "desc.xml"));
  EXPECT_FALSE(dev->unzip_from_file(nullptr, "desc.xml"));
  EXPECT_EQ(3u, log.Count(" input param illegal when unzip_file"));
  EXPECT_FALSE(dev->unzip_from_file("missing.zip", "desc.xml"));
  EXPECT_EQ(1u, log.Count(" zip_open failed, input_filename:missing.zip"));
  // Nothing loaded: no Root list.
  EXPECT_FALSE(dev->parse_xml_file());
  EXPECT_EQ(1u, log.Count(" get_xml_funname failed, get first funlist from device xml error"));
  // A first-level name without a list stops the parse.
  std::vector<uint8_t> pkg =
      makeZip({{"d.xml",
                "<RegisterDescription><Category Name=\"Root\"><pFeature>Gone</pFeature></Category>"
                "</RegisterDescription>"}});
  ASSERT_TRUE(dev->unzip_from_buff(reinterpret_cast<const char*>(pkg.data()), pkg.size(), "d.xml"));
  EXPECT_FALSE(dev->parse_xml_file());
  EXPECT_EQ(1u, log.Count("get second funlist from device xml error, first funname:Gone"));
}
