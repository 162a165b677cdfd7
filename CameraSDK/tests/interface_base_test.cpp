// The abstract device interface's defaults and shared tables, the
// writer-preferring lock, and the filter parameter records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "filter_param.h"
#include "interface_base.h"

namespace {

using namespace ZTAPI;

// Bare overrides nothing, so calls on it run the base class code that a device interface inherits
// when it leaves a method out. The first tests use it for default answers, for the capability maps
// that SetCapbility edits in place, and for the attribute store. The lock test then forces a
// reader, a writer and a late reader into a known order with threads and pauses. The last test
// assigns filter parameter records and looks at which members travel.
struct Bare : InterfaceBase {};

TEST(InterfaceBase, DefaultsAnswerNotAvailable) {
  Bare b;
  std::string s;
  int port = 3956;
  OV_DEVICE_TYPE type = 1005;
  OvIntValueInfo iv{};
  OvFloatValueInfo fv{};
  bool flag = false;
  char* text = nullptr;
  void* ptr = nullptr;
  unsigned a = 1, v = 2;
  unsigned char* mem = nullptr;
  std::vector<uint8_t> bytes;
  // Operations that need a device fail by default, so a derived class lacking one reports an error
  // instead of a success that did nothing. The queries further down answer with neutral values.
  const int minus_one[] = {b.OpenDevice(s, port, type, s, false, 0),
                           b.Start(),
                           b.StartMsop(),
                           b.SetIntValue(1001, 1),
                           b.GetIntValue(1001, &iv, false),
                           b.SetFloatValue(2001, 1),
                           b.GetFloatValue(2001, &fv, true),
                           b.SetBoolValue(3002, true),
                           b.GetBoolValue(3002, &flag, false),
                           b.SetStringValue(4001, "x"),
                           b.GetStringValue(4001, &text),
                           b.GetPtrValue(6001, &ptr),
                           b.SetCmd(5001),
                           b.CaptureOnce(1, bytes),
                           b.SetRoIOffset(0, 0, 1, 1, 0),
                           b.SpecialControl("x", nullptr, 0),
                           b.OperCustomReg(0, 0, a, v),
                           b.OperCustomMem(0, 0, &mem, a, false),
                           b.UpLoadFiles({}, 0),
                           b.SetRegValue(a, v),
                           b.SaveXYZ("p")};
  for (int r : minus_one) EXPECT_EQ(OV_ERROR, r);
  DeviceInfo info;
  EXPECT_EQ(0, b.GetDeviceInfo(info));
  EXPECT_FALSE(b.IsOpened());
  EXPECT_FALSE(b.IsStarted());
  EXPECT_EQ(0, b.GetLastErrorCode());
  int code = 77;
  EXPECT_EQ(0, b.GetErrorCodeRegister(code));
  // The call returns 0 yet leaves code alone, so a caller has to initialise the variable before
  // asking.
  EXPECT_EQ(77, code);
  EXPECT_EQ("success, no error.", b.GetLastError());
  EXPECT_EQ(0u, b.get_close_time());
  // True is the state with no reconnection under way; the GigE interface answers false between a
  // loss and the regain.
  EXPECT_TRUE(b.GetReconnectStatus());
  EXPECT_EQ(0, b.GetDeviceType());
  EXPECT_EQ(0, b.RegistCallback(nullptr, nullptr));
  EXPECT_EQ(0, b.SaveJsonConf());
  EXPECT_EQ(0, b.SetParamPath("dir/"));
  EXPECT_EQ("dir/", b.m_param_path);
  EXPECT_EQ(1800, b.m_default_timeout);
}

TEST(InterfaceBase, SetCapbilityTouchesOnlyExistingEntries) {
  Bare b;
  b.m_func_cap = {{3002, 1}, {3011, 0}};
  OvIntValueInfo on{};
  on.is_available = true;
  b.m_int_cap = {{1001, on}, {1005, on}};
  OvFloatValueInfo fon{};
  fon.is_available = true;
  b.m_float_cap = {{2001, fon}};
  // The lists name what stays on. 3011 takes its listed 3, while 3002 is not listed and drops to
  // 2. 1005 is listed with 7 and stays available, 1001 is not listed and goes off, and 2001 goes
  // off although listed because its value is 0.
  EXPECT_EQ(0, b.SetCapbility({{3011, 3}, {9999, 1}}, {{1005, 7}, {1777, 1}}, {{2001, 0}}));
  EXPECT_EQ((std::map<int32_t, int32_t>{{3002, 2}, {3011, 3}}), b.m_func_cap);
  EXPECT_FALSE(b.m_int_cap[1001].is_available);
  EXPECT_TRUE(b.m_int_cap[1005].is_available);
  EXPECT_EQ(2u, b.m_int_cap.size()) << "ids absent from a table are not inserted";
  EXPECT_FALSE(b.m_float_cap[2001].is_available);
  // Empty lists therefore switch off all the entries present.
  EXPECT_EQ(0, b.SetCapbility({}, {}, {}));
  EXPECT_EQ(2, b.m_func_cap[3011]);
  EXPECT_FALSE(b.m_int_cap[1005].is_available);
}

TEST(InterfaceBase, AttributesKeepTheLastValue) {
  Bare b;
  int v = -1;
  // The lookup tells an unset attribute from a stored one by its return value, so 0 is usable as a
  // key.
  EXPECT_FALSE(b.FindAttribute(0, v));
  EXPECT_EQ(0, b.SetAttribute(0, 4));
  EXPECT_EQ(0, b.SetAttribute(0, 9));
  ASSERT_TRUE(b.FindAttribute(0, v));
  EXPECT_EQ(9, v);
}

// A shared request that arrives while an exclusive one waits must queue
// behind it, even though another reader holds the lock.
TEST(OvRwLock, ReaderWaitsBehindWaitingWriter) {
  OV_RWLock lock;
  std::atomic<int> step{0};
  std::vector<int> order;
  // Guards order separately from the lock under test, so a faulty lock cannot also corrupt the
  // evidence.
  std::mutex order_mu;
  auto note = [&](int who) {
    std::lock_guard<std::mutex> g(order_mu);
    order.push_back(who);
  };
  lock.lockRead();  // first reader holds the lock
  std::thread writer([&] {
    step = 1;
    OV_RWGuard g(lock, OV_RWMode::Write);
    note(2);
  });
  while (step.load() != 1) std::this_thread::yield();
  // step is set before the lock is requested, so the flag alone does not prove that the writer is
  // queued; the pause gives it time to block.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // writer is now waiting
  // A lock that favours readers would admit this one at once, since the current holder is a reader
  // too, and 3 would be noted first.
  std::thread reader([&] {
    OV_RWGuard g(lock, OV_RWMode::Read);
    note(3);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> g(order_mu);
    EXPECT_TRUE(order.empty()) << "neither the writer nor the late reader may run yet";
  }
  lock.unlockRead();
  writer.join();
  reader.join();
  // Read without order_mu because both threads have been joined.
  EXPECT_EQ((std::vector<int>{2, 3}), order);
}

TEST(FilterParam, DefaultsAndCopies) {
  PavRin_CameraFilterParam p;
  EXPECT_EQ(-1, p.global_value.load());
  EXPECT_TRUE(p.calculated_on_device.load());
  EXPECT_FLOAT_EQ(20.0f, p.floodfill_threshold.load());
  EXPECT_EQ(50, p.common.min_amp.load());
  EXPECT_EQ(1650, p.common.max_amp.load());
  EXPECT_EQ(1800, p.common.overexposure_thr.load());
  p.global_value = 7;
  p.common.caminfoid = "camera_Pav8_x";
  p.common.rm_area.push_back({1, 2, 3, 4});
  PavRin_CameraFilterParam q;
  q = p;
  EXPECT_EQ(7, q.global_value.load());
  EXPECT_EQ("camera_Pav8_x", q.common.caminfoid);
  ASSERT_EQ(1u, q.common.rm_area.size());
  EXPECT_EQ(3, q.common.rm_area[0].x2);

  Nok_CameraFilterParam n;
  EXPECT_FLOAT_EQ(0.5f, n.extra_float.load());
  EXPECT_EQ(-1, n.input_x.load());

  Rin5_CameraFilterParam src, dst;
  src.mean_r = 4;
  src.set_pclm = true;
  src.common.median_k = 5;
  src.ip_addr = "10.0.0.1";
  src.matrix_slots[1].rows = 3;
  dst.service_info = "kept";
  // This assignment is selective: numbers, flags and the common block are taken over, while
  // ip_addr, service_info and matrix_slots keep what the target had. A new member has to be put on
  // one side or the other.
  dst = src;
  EXPECT_EQ(4, dst.mean_r.load());
  EXPECT_TRUE(dst.set_pclm.load());
  EXPECT_EQ(5, dst.common.median_k.load());
  EXPECT_EQ("", dst.ip_addr) << "matrices and texts belong to one load's working copy";
  EXPECT_EQ("kept", dst.service_info);
  EXPECT_EQ(0, dst.matrix_slots[1].rows);
  // This record starts at 5, unlike the 20 of PavRin_CameraFilterParam.
  EXPECT_FLOAT_EQ(5.0f, dst.floodfill_threshold.load());
}

}  // namespace
