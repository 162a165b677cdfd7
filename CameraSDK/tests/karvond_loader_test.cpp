// Run-time binding against the real depth-processing library (found through
// this program's RUNPATH), and the camera library without any: a copy of the
// library in a folder of its own, and a copy of this program that cannot
// reach the real one.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "cam_test_util.h"
#include "device_component.h"
#include "gige_emulator.h"
#include "interface_gige.h"
#include "loader_util.h"
#include "ov_child.h"

namespace {

using namespace ZTAPI;

bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

bool inner() { return std::getenv("OV_CAM_NO_KARVOND") != nullptr; }

TEST(KarvondLoader, BindsTheRealLibrarysExports) {
  if (inner()) GTEST_SKIP();
  ASSERT_NE(nullptr, LibKarvondLoader::GetInstance()->lib_handle);
  std::string lib = std::string(OV_BINARY_DIR) + "/lib/libKarvond.so";
  std::string exported = camtest::Output("nm -D --defined-only " + lib);
  ASSERT_FALSE(exported.empty());
  std::set<std::string> bound = camtest::BoundKarvondNames();
  EXPECT_EQ(36u, bound.size());
  for (const auto& name : bound)
    EXPECT_NE(std::string::npos, exported.find(" " + name + "\n")) << name << " is not exported by " << lib;
  EXPECT_EQ(std::string::npos, exported.find(" InitNok6Params_JsonString\n"));
  EXPECT_FALSE(qv_InitNok6Params_JsonString);
  EXPECT_FALSE(qv_Nok6DepthtoZ);
  EXPECT_TRUE(camtest::BoundMppNames().empty()) << "no MPP decoder on this machine";
  EXPECT_EQ(nullptr, LibRkmppLoader::GetInstance()->lib_handle);
}

TEST(KarvondLoader, SetupRunsOnTheRealLibrary) {
  if (inner()) GTEST_SKIP();
  CAM_ENTER_NETNS();
  ovemu::EmulatorConfig c;
  c.port = 3956;
  ovemu::GigeEmulator emu(c);
  for (const auto& p : CUS_REG) {
    uint32_t v;
    if (!emu.GetRegister(p.second, v)) emu.SetRegister(p.second, 0);
  }
  emu.SetRegister(CUS_REG.at(1070), 0xFFF);
  ASSERT_TRUE(emu.Start());
  InterfaceGige gige;
  std::string ip = "127.0.0.1", local;
  int port = 3956;
  OV_DEVICE_TYPE type = 1005;
  ASSERT_EQ(OV_SUCCESS, gige.OpenDevice(ip, port, type, local, false, 0));
  EXPECT_EQ(0x17F, gige.m_process_mv_up);
  EXPECT_EQ(640, gige.m_image_process_info.tof_width) << "size from the library's own set-up";
  EXPECT_EQ(480, gige.m_image_process_info.tof_height);
  EXPECT_NE(nullptr, gige.m_process_handle);
  gige.Close();
  EXPECT_EQ(nullptr, gige.m_process_handle) << "released on close";
  emu.Stop();
}

// What the loader does at exit (its destructor, run here in a child) leaves
// the library mapped: its process-long caches stay referenced from its
// static data when a leak check at exit scans memory.
TEST(KarvondLoader, StaysMappedAfterTheCloseAtExit) {
  if (inner()) GTEST_SKIP();
  ASSERT_NE(nullptr, LibKarvondLoader::GetInstance()->lib_handle);
  ASSERT_TRUE(mapped("libKarvond"));
  EXPECT_EQ(0, ovtest::RunInChild([] {
              LibKarvondLoader::GetInstance()->~LibKarvondLoader();
              EXPECT_TRUE(mapped("libKarvond"));
            }));
}

// The copied library's RUNPATH ($ORIGIN) finds nothing beside it.
TEST(KarvondLoader, LibraryCopyAloneLoadsWithoutIt) {
  if (inner()) GTEST_SKIP();
  struct stat st;
  if (stat("/opt/VESKO/lib/libKarvond.so", &st) == 0) GTEST_SKIP() << "an installed library would be found";
  ASSERT_EQ(0, mkdir("alone", 0755));
  ASSERT_EQ(0, camtest::Run(std::string("cp ") + OV_BINARY_DIR + "/lib/libMelquist.so.1 alone/"));
  // A fresh process (this one already holds the real library): load the
  // copy and list what is mapped.
  auto probe = [](const std::string& path) {
    return camtest::Output("env -u LD_LIBRARY_PATH " + std::string(OV_BINARY_DIR) + "/tests/cam_dlopen_probe " + path +
                           " 2>&1");
  };
  std::string alone = probe("./alone/libMelquist.so.1");
  EXPECT_NE(std::string::npos, alone.find("OV_SUCCESS")) << alone;
  EXPECT_EQ(std::string::npos, alone.find("libKarvond")) << "nothing beside the copy";
  std::string home = probe(std::string(OV_BINARY_DIR) + "/lib/libMelquist.so.1");
  EXPECT_NE(std::string::npos, home.find("OV_SUCCESS")) << home;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // A sanitizer's dlopen interceptor searches with its own runtime's RUNPATH
  // instead of the library's, so only a plain build shows $ORIGIN at work.
  EXPECT_NE(std::string::npos, home.find("libKarvond")) << "in its own folder it finds libKarvond beside it";
#endif
}

// This program, copied where its RUNPATH reaches no libKarvond, opens the
// emulated camera: every function object is empty and the set-up fails with
// -25 instead of crashing.
TEST(KarvondLoader, NoLibraryNoCrash) {
  if (!inner()) return camtest::RunWithoutKarvond("KarvondLoader.NoLibraryNoCrash");
  EXPECT_FALSE(mapped("libKarvond"));
  EXPECT_EQ(nullptr, LibKarvondLoader::GetInstance()->lib_handle);
  EXPECT_TRUE(camtest::BoundKarvondNames().empty());
  CAM_ENTER_NETNS();
  ovemu::EmulatorConfig c;
  c.port = 3956;
  ovemu::GigeEmulator emu(c);
  for (const auto& p : CUS_REG) {
    uint32_t v;
    if (!emu.GetRegister(p.second, v)) emu.SetRegister(p.second, 0);
  }
  ASSERT_TRUE(emu.Start());
  InterfaceGige gige;
  std::string ip = "127.0.0.1", local;
  int port = 3956;
  OV_DEVICE_TYPE type = 1005;
  camtest::LogCapture log;
  EXPECT_EQ(OV_E_LOAD_KARVONDLIB_ERROR, gige.OpenDevice(ip, port, type, local, false, 0));
  EXPECT_EQ(1u, log.Count("OV_E_LOAD_KARVONDLIB_ERROR "));
  EXPECT_FALSE(gige.IsOpened()) << "a failed set-up closes the device again";
  emu.Stop();
}

}  // namespace
