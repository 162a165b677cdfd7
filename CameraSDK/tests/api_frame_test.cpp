// The exports on a device handle against a recording interface: checks that
// need no device come first, an unknown handle is silent, every export
// reaches its operation with its arguments under the interface mutex, and
// the result comes back unchanged.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "ZtApi.h"
#include "cam_test_util.h"
#include "device_manager.h"
#include "interface_base.h"
#include "zt_error.h"

namespace {

using namespace ZTAPI;

// Records "Operation arg ..." for every call and whether the interface
// mutex was held by the calling thread (another thread cannot take it).
class RecordingInterface : public InterfaceBase {
 public:
  RecordingInterface() { m_log_prefix = "[spycam]"; }
  // Grows in step with locked, one entry in each per rec() call, so locked[i] tells whether the
  // mutex was held during calls[i].
  std::vector<std::string> calls;
  std::vector<bool> locked;
  // What rec() hands back, and so what most int operations answer. RegistCallback answers from
  // accept_callback instead, and GetDeviceInfo has a fixed answer.
  int result = 0;
  bool accept_callback = true;

  // The probe runs on a second thread because the owner cannot test its own lock: try_lock by the
  // owner is undefined for a plain mutex and succeeds for a recursive one. A successful try is
  // undone at once, and the join ends the probe before its answer is read.
  int rec(const std::string& line) {
    calls.push_back(line);
    std::atomic<bool> free{false};
    std::thread([&] {
      if (m_mutex.try_lock()) {
        free = true;
        m_mutex.unlock();
      }
    }).join();
    locked.push_back(!free);
    return result;
  }
  // Builds the recorded line by streaming each argument after a space. The braced list guarantees
  // left to right order, and its leading 0 keeps the array from being empty when there are no
  // arguments. join("SetIntValue", 1001, 12) gives "SetIntValue 1001 12"; bools come out as 1 or
  // 0.
  template <typename... A>
  static std::string join(const char* name, const A&... a) {
    std::ostringstream s;
    s << name;
    using expand = int[];
    (void)expand{0, ((s << " " << a), 0)...};
    return s.str();
  }

  // Answers without calling rec(). The Start and Stop rows expect CAMID0001 in the log line and
  // still demand exactly one recorded call, so recording this query would break them.
  int GetDeviceInfo(DeviceInfo& out) override {
    out.cameraid = "CAMID0001";
    return 1;
  }
  int Start() override { return rec("Start"); }
  int StartMsop() override { return rec("StartMsop"); }
  void Stop() override { rec("Stop"); }
  void StopMsop() override { rec("StopMsop"); }
  int SetIntValue(int id, int v) override { return rec(join("SetIntValue", id, v)); }
  int GetIntValue(int id, OvIntValueInfo* out, bool cached) override {
    // Written through out with no null check, which relies on the export refusing a null pointer
    // first. OutputsAndRefusals looks for this 41 in the caller's struct.
    out->cur_value = 41;
    return rec(join("GetIntValue", id, cached));
  }
  int SetFloatValue(int id, float v) override { return rec(join("SetFloatValue", id, v)); }
  int GetFloatValue(int id, OvFloatValueInfo* out, bool cached) override {
    out->cur_value = 2.5f;
    return rec(join("GetFloatValue", id, cached));
  }
  int SetBoolValue(int id, bool v) override { return rec(join("SetBoolValue", id, v)); }
  int GetBoolValue(int id, bool* out, bool cached) override {
    *out = true;
    return rec(join("GetBoolValue", id, cached));
  }
  int SetStringValue(int id, const char* v) override { return rec(join("SetStringValue", id, v)); }
  int GetStringValue(int id, char** out) override {
    // Static because the caller receives a bare pointer to the text, which must stay valid after
    // the operation returns.
    static char text[] = "text";
    *out = text;
    return rec(join("GetStringValue", id));
  }
  int GetPtrValue(int id, void** out) override {
    *out = this;
    return rec(join("GetPtrValue", id));
  }
  int SetCmd(int id) override { return rec(join("SetCmd", id)); }
  int CaptureOnce(int id, std::vector<uint8_t>& bytes) override {
    // Replaces whatever the caller's vector held with three bytes of value 7, the exact content
    // OutputsAndRefusals compares against.
    bytes.assign(3, 7);
    return rec(join("CaptureOnce", id));
  }
  int SetCapbility(std::vector<FunctionAttribute> f, std::vector<CapbilityAttribute> i,
                   std::vector<CapbilityAttribute> fl) override {
    // Records the three list sizes plus the first feature, so at(0) throws if a caller passes no
    // function attributes. The Capability row passes two functions, one int entry and no float
    // entry, giving "SetCapbility 2 3011 1 1 0".
    return rec(join("SetCapbility", f.size(), f.at(0).feature, f.at(0).support, i.size(), fl.size()));
  }
  int SetRoIOffset(int x, int y, int w, int h, int t) override { return rec(join("SetRoIOffset", x, y, w, h, t)); }
  int SpecialControl(const std::string& c, void* v, int t) override {
    // Reads v as an int, so a row that reaches this operation must pass a pointer to an int.
    return rec(join("SpecialControl", c, *static_cast<int*>(v), t));
  }
  int OperCustomReg(int type, int mode, unsigned& reg, unsigned& value) override {
    // Fills the caller's value before recording. Only reg goes into the line, because value has
    // already been overwritten by then.
    value = 0xBEEF;
    return rec(join("OperCustomReg", type, mode, reg));
  }
  int OperCustomMem(int mode, unsigned start, unsigned char** data, unsigned& size, bool user) override {
    // Recording the first byte shows that the caller's buffer itself arrived, not just some
    // pointer. to_string prints it as a number, where streaming an unsigned char would print a
    // character.
    std::string first = *data ? std::to_string((*data)[0]) : "null";
    size = 1;  // a device that answers with fewer bytes
    // start is recorded as unsigned, so the WriteUser row's 0xFFFFFFFF appears here as 4294967295,
    // while the export's own log line shows the same bits as -1.
    return rec(join("OperCustomMem", mode, start, first, user));
  }
  int UpLoadFiles(const std::vector<std::string>& f, OV_UPLOAD_FILE_TYPE t) override {
    return rec(join("UpLoadFiles", f.size(), f.at(0), t));
  }
  int SetRegValue(unsigned& reg, unsigned& value) override { return rec(join("SetRegValue", reg, value)); }
  int SetAttribute(OV_ATTRIBUTE k, int v) override {
    // The base class must still store the value, because the mutex test reads it back through
    // FindAttribute after all rows have run.
    InterfaceBase::SetAttribute(k, v);
    return rec(join("SetAttribute", k, v));
  }
  int SaveXYZ(const std::string& p) override { return rec(join("SaveXYZ", p)); }
  // The answer of rec() is dropped: 1 means accepted and 0 refused. The export turns these into 0
  // and OV_E_NOT_SUPPORT, so the FrameCb row expects 0 even while result is 5.
  int RegistCallback(OvFrameCallback cb, void* u) override {
    rec(join("RegistCallback", cb != nullptr, u != nullptr));
    return accept_callback ? 1 : 0;
  }
  void UnRegistCallback() override { rec("UnRegistCallback"); }
  void RegisterStatusCallback(OvStatusCallback cb, void*) override {
    rec(join("RegisterStatusCallback", cb != nullptr));
  }
  void UnRegisterStatusCallback() override { rec("UnRegisterStatusCallback"); }
  // Returns result like the others, yet the ImuCb row expects 0 while this answers 5: the export
  // does not pass this answer on.
  int RegisterImuDataCallback(void (*cb)(OvImuData*, void*), void*) override {
    return rec(join("RegisterImuDataCallback", cb != nullptr));
  }
  void UnRegisterImuDataCallback() override { rec("UnRegisterImuDataCallback"); }
  int RegisterMsopDataCallback(void (*cb)(MsopData*, void*), void*) override {
    return rec(join("RegisterMsopDataCallback", cb != nullptr));
  }
  void UnRegisterMsopDataCallback() override { rec("UnRegisterMsopDataCallback"); }
  int SaveJsonConf() override { return rec("SaveJsonConf"); }
  int SetParamPath(const std::string& p) override { return rec(join("SetParamPath", p)); }
};

// The recorder never invokes the four callbacks. They only supply non-null addresses, which show
// up as 1 in the recorded lines.
void frameCb(FrameInfo*, void*) {}
void statusCb(CameraStatus*, void*) {}
void imuCb(OvImuData*, void*) {}
void msopCb(MsopData*, void*) {}

// 20823 in decimal, which is how the Start and Stop rows expect it in their log lines.
const uint64_t kHandle = 0x5157;
// Never registered in these tests, so a call that gets as far as the lookup ends in
// OV_E_DEVICE_NOT_FOUND. In decimal it is 7829367, the uniqueid in the expected messages.
const uint64_t kNever = 0x777777;

class ApiFrame : public ::testing::Test {
 protected:
  // The fixture keeps its own shared_ptr next to the one it registers, so a test can set answers
  // and read the records directly while the exports reach the same object through the handle.
  void SetUp() override {
    spy = std::make_shared<RecordingInterface>();
    DeviceManager::Instance().AddInterface(kHandle, spy);
  }
  // DeviceManager is shared by all tests in the process, so the handle is given up here before the
  // next SetUp registers a new recorder under it.
  void TearDown() override { DeviceManager::Instance().CloseDev(kHandle); }
  std::shared_ptr<RecordingInterface> spy;
};

// One export call on a handle; the result and what it should reach.
struct Row {
  const char* name;
  // Takes the handle as an argument so that the same rows can run against the open camera and
  // against kNever.
  std::function<int(uint64_t)> call;
  const char* reaches;  // the recorded operation, or null for none
  // Written as "level|text" and allowed to be just a part of the line, as with "OV_FLOAT_" in the
  // SetFloat row. A null skips the log check for that row.
  const char* line;     // the log line written, or null for none
  // 5 where the export passes the operation's answer through, 0 where it reports success by
  // itself.
  int result;           // with the operation answering 5
};

std::vector<Row> rows() {
  // Both buffers are static so that the lambdas can use them without a capture and they outlive
  // this function. The leading 9 is the byte that the memory rows expect in the recorded line.
  static unsigned char bytes[4] = {9, 8, 7, 6};
  static std::vector<uint8_t> captured;
  return {
      {"SetInt", [](uint64_t h) { return ZtSetIntValue(h, 1001, 12); }, "SetIntValue 1001 12",
       "warning|[spycam] Set feature OV_INT_FIRST_EXPOSURE 12", 5},
      {"GetInt",
       [](uint64_t h) {
         OvIntValueInfo v{};
         return ZtGetIntValue(h, 1001, &v);
       },
       "GetIntValue 1001 0", nullptr, 5},
      {"SetFloat", [](uint64_t h) { return ZtSetFloatValue(h, 2001, 0.1f); }, "SetFloatValue 2001 0.1",
       "warning|[spycam] Set feature OV_FLOAT_", 5},
      {"GetFloat",
       [](uint64_t h) {
         OvFloatValueInfo v{};
         return ZtGetFloatValue(h, 2001, &v);
       },
       "GetFloatValue 2001 0", nullptr, 5},
      {"SetBool", [](uint64_t h) { return ZtSetBoolValue(h, 3001, true); }, "SetBoolValue 3001 1", nullptr, 5},
      {"GetBool",
       [](uint64_t h) {
         bool b = false;
         return ZtGetBoolValue(h, 3001, &b);
       },
       "GetBoolValue 3001 0", nullptr, 5},
      {"SetString", [](uint64_t h) { return ZtSetStringValue(h, 4109, "a=1"); }, "SetStringValue 4109 a=1",
       "warning|ZtSetStringValue OV_STRING_FILTER_PARAMS_INNER", 5},
      {"GetString",
       [](uint64_t h) {
         char* t = nullptr;
         return ZtGetStringValue(h, 4001, &t);
       },
       "GetStringValue 4001", "info|ZtGetStringValue ", 5},
      {"GetPtr",
       [](uint64_t h) {
         void* p = nullptr;
         return ZtGetPtrValue(h, 6009, &p);
       },
       "GetPtrValue 6009", "info|ZtGetPtrValue OV_PTR_FRAME_DATA", 5},
      {"Cmd", [](uint64_t h) { return ZtSetCmd(h, 5001); }, "SetCmd 5001", "info|ZtSetCmd OV_CMD_GET_NEW_FRAME", 5},
      {"Start", [](uint64_t h) { return ZtStartStream(h); }, "Start",
       "warning|ZtStartStream [spycam],cameraid=CAMID0001,handle=20823", 5},
      {"Stop", [](uint64_t h) { return ZtStopStream(h); }, "Stop",
       "warning|ZtStopStream [spycam],cameraid=CAMID0001,handle=20823", 0},
      {"FrameCb", [](uint64_t h) { return ZtRegisterFrameCallback(h, frameCb, &captured); }, "RegistCallback 1 1",
       "warning|ZtRegisterFrameCallback", 0},
      {"FrameCbOff", [](uint64_t h) { return ZtUnregisterFrameCallback(h); }, "UnRegistCallback",
       "warning|ZtUnregisterFrameCallback", 0},
      {"StatusCb", [](uint64_t h) { return ZtRegisterCameraStatusCallback(h, statusCb, nullptr); },
       "RegisterStatusCallback 1", "warning|ZtRegisterCameraStatusCallback", 0},
      {"StatusCbOff", [](uint64_t h) { return ZtUnregisterCameraStatusCallback(h); }, "UnRegisterStatusCallback",
       "warning|ZtUnregisterCameraStatusCallback", 0},
      {"ImuCb", [](uint64_t h) { return ZtRegisterImuDataCallback(h, imuCb, nullptr); }, "RegisterImuDataCallback 1",
       "warning|ZtRegisterImuDataCallback", 0},
      {"ImuCbOff", [](uint64_t h) { return ZtUnregisterImuDataCallback(h); }, "UnRegisterImuDataCallback",
       "warning|ZtUnregisterImuDataCallback", 0},
      {"MsopCb", [](uint64_t h) { return ZtRegisterMsopDataCallback(h, msopCb, nullptr); },
       "RegisterMsopDataCallback 1", "warning|ZtRegisterMsopDataCallback", 0},
      {"MsopCbOff", [](uint64_t h) { return ZtUnregisterMsopDataCallback(h); }, "UnRegisterMsopDataCallback",
       "warning|ZtUnregisterMsopDataCallback", 0},
      {"StartMsop", [](uint64_t h) { return ZtStartMsop(h); }, "StartMsop", "warning|ZtStartMsop", 5},
      {"StopMsop", [](uint64_t h) { return ZtStopMsop(h); }, "StopMsop", "warning|ZtStopMsop", 0},
      {"CustomRegRead",
       [](uint64_t h) {
         // 0x40 is expected as decimal 64 both in the recorded line and in the log line.
         unsigned a = 0x40, v = 0;
         return ZtOperCustomReg(h, 2, 0, &a, &v);
       },
       "OperCustomReg 2 0 64", "warning|ZtOperCustomReg sensor_type:2 read address:64", 5},
      {"CustomMemWrite",
       [](uint64_t h) {
         // The export takes the address of a pointer, so a local copy is passed rather than the
         // array. The final 0 in the expected line is the user flag, which is 1 for the two user
         // data exports.
         unsigned char* p = bytes;
         unsigned n = 4;
         return ZtOperCustomMem(h, 1, 16, &p, &n);
       },
       "OperCustomMem 1 16 9 0", "warning|ZtOperCustomMem write start_addr:16 data_size:4", 5},
      {"RegValue",
       [](uint64_t h) {
         unsigned a = 0x10, v = 3;
         return ZtSetRegValue(h, &a, &v);
       },
       "SetRegValue 16 3", "warning|ZtSetRegValue reg_addr:16 reg_val:3", 5},
      {"WriteUser", [](uint64_t h) { return ZtWriteUserData(h, 0xFFFFFFFFu, bytes, 4); },
       "OperCustomMem 1 4294967295 9 1", "warning|ZtWriteUserData start_addr:-1 data_size:4", 5},
      {"ReadUser",
       [](uint64_t h) {
         int n = 4;
         return ZtReadUserData(h, 8, bytes, &n);
       },
       "OperCustomMem 0 8 9 1", "warning|ZtReadUserData start_addr:8 data_size:4", 5},
      {"Special",
       [](uint64_t h) {
         // The expected 1800 is the timeout this export supplies itself. It does not take the
         // interface's m_default_timeout, which the mutex test sets to 2345.
         int v = 3;
         return ZtSpecialControl(h, "SetMode", &v);
       },
       "SpecialControl SetMode 3 1800", "info|ZtSpecialControl SetMode", 5},
      {"SpecialExtendDefault",
       [](uint64_t h) {
         // A timeout of 0 selects the interface's m_default_timeout, hence 2345 in the expected
         // line.
         int v = 4;
         return ZtSpecialControlExtend(h, "SetMode", &v, 0);
       },
       "SpecialControl SetMode 4 2345", "info|ZtSpecialControlExtend SetMode", 5},
      {"SpecialExtend500",
       [](uint64_t h) {
         // A timeout other than 0 is passed on as given, even though the interface has a default
         // of 2345.
         int v = 4;
         return ZtSpecialControlExtend(h, "SetMode", &v, 500);
       },
       "SpecialControl SetMode 4 500", nullptr, 5},
      {"Roi", [](uint64_t h) { return ZtSetROI(h, 1, 2, 3, 4, 1); }, "SetRoIOffset 1 2 3 4 1", nullptr, 5},
      {"Capability",
       [](uint64_t h) {
         return ZtSetCapability(h, {{3011, 1}, {3012, 0}}, {{1005, 7}}, {});
       },
       "SetCapbility 2 3011 1 1 0", nullptr, 5},
      {"Attribute", [](uint64_t h) { return ZtSetAttribute(h, 0, 9); }, "SetAttribute 0 9", nullptr, 0},
      {"SaveXYZ", [](uint64_t h) { return ZtSaveXYZ(h, "cloud.ply"); }, "SaveXYZ cloud.ply", nullptr, 5},
      {"SaveJson", [](uint64_t h) { return ZtSaveJsonConf(h); }, "SaveJsonConf", nullptr, 5},
      {"Capture", [](uint64_t h) { return ZtCaptureOnce(h, 2, captured); }, "CaptureOnce 2", nullptr, 5},
      {"Upload", [](uint64_t h) { return ZtUpLoadFiles(h, {"map.pgm"}, 3); }, "UpLoadFiles 1 map.pgm 3", nullptr, 5},
      {"ParamPath", [](uint64_t h) { return ZtSetParamPath(h, "params"); }, "SetParamPath params", nullptr, 5},
  };
}

TEST_F(ApiFrame, EveryExportReachesItsOperationUnderTheMutex) {
  // Differs from the 0 that the stop and register rows expect, so a passed-through answer cannot
  // be confused with an export's own success.
  spy->result = 5;
  spy->m_default_timeout = 2345;
  camtest::LogCapture log;
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    // Records and log are emptied for each row, so the counts of one below belong to that row
    // alone.
    spy->calls.clear();
    spy->locked.clear();
    log.Clear();
    EXPECT_EQ(r.result, r.call(kHandle));
    // ASSERT rather than EXPECT, because the next lines index the first entry of both vectors and
    // must not run when nothing was recorded.
    ASSERT_EQ(1u, spy->calls.size());
    EXPECT_EQ(r.reaches, spy->calls[0]);
    EXPECT_TRUE(spy->locked[0]) << "the interface mutex is held over the call";
    if (r.line) {
      EXPECT_EQ(1u, log.Count(r.line)) << log.Text();
    }
  }
  // The Attribute row set key 0 to 9 through the export, and the spy's base class call stored it.
  int v = 0;
  EXPECT_TRUE(spy->FindAttribute(0, v));
  EXPECT_EQ(9, v);
}

TEST_F(ApiFrame, LogLinesOfTheSetters) {
  camtest::LogCapture log;
  // A negative answer shows that errors also come back unchanged, and it is visible in the log as
  // "sret:-6" for string feature 4001.
  spy->result = -6;
  struct Case {
    std::function<int()> call;
    std::vector<std::string> lines;
  } cases[] = {
      {[] { return ZtSetFloatValue(kHandle, 2001, 0.1f); },
       {std::string("warning|[spycam] Set feature ") + GetFeatureString(2001) + " 0.1"}},
      {[] { return ZtSetBoolValue(kHandle, 3001, true); },
       {std::string("warning|[spycam] Set feature ") + GetFeatureString(3001) + " 1"}},
      {[] { return ZtSetStringValue(kHandle, 4109, "x"); }, {"warning|ZtSetStringValue OV_STRING_FILTER_PARAMS_INNER"}},
      {[] { return ZtSetStringValue(kHandle, 4001, "abc"); },
       {std::string("warning|ZtSetStringValue ") + GetFeatureString(4001),
        std::string("warning|[spycam] Set feature ") + GetFeatureString(4001) + " abc sret:-6"}},
      {[] { return ZtSetIntValue(kHandle, 1999, -3); }, {"warning|[spycam] Set feature unknow cmd -3"}},
  };
  // Unlike the row table, this compares the whole list of remaining lines in order, so an
  // additional or missing line fails. String feature 4001 has two lines, one before and one with
  // the value and result, while 4109 has just one.
  for (const Case& c : cases) {
    log.Clear();
    EXPECT_EQ(-6, c.call());
    std::vector<std::string> got;
    for (const auto& l : log.Lines())
      if (l.find("Not found this cmd") == std::string::npos) got.push_back(l);
    EXPECT_EQ(c.lines, got);
  }
}

TEST_F(ApiFrame, OutputsAndRefusals) {
  OvIntValueInfo iv{};
  EXPECT_EQ(OV_SUCCESS, ZtGetIntValue(kHandle, 1001, &iv));
  EXPECT_EQ(41, iv.cur_value);
  EXPECT_EQ("GetIntValue 1001 0", spy->calls.back()) << "answers from the cached value";
  unsigned a = 1, v = 0;
  EXPECT_EQ(OV_SUCCESS, ZtOperCustomReg(kHandle, 0, 0, &a, &v));
  EXPECT_EQ(0xBEEFu, v) << "a read returns the value through the pointer";
  unsigned char buf[8] = {5};
  // The spy sets its size argument to 1, so finding 8 here afterwards shows that the export worked
  // on a copy.
  int n = 8;
  EXPECT_EQ(OV_SUCCESS, ZtReadUserData(kHandle, 0, buf, &n));
  EXPECT_EQ(8, n) << "the caller's size is read, not written back";
  std::vector<uint8_t> bytes;
  EXPECT_EQ(OV_SUCCESS, ZtCaptureOnce(kHandle, 1, bytes));
  EXPECT_EQ(std::vector<uint8_t>(3, 7), bytes);
  spy->accept_callback = false;
  EXPECT_EQ(OV_E_NOT_SUPPORT, ZtRegisterFrameCallback(kHandle, frameCb, nullptr));
  spy->result = OV_E_FILE_INVALID;
  EXPECT_EQ(OV_E_FILE_INVALID, ZtSaveJsonConf(kHandle)) << "the real answer of the save";
  // The stop and unregister exports report 0 whatever the operation does.
  EXPECT_EQ(OV_SUCCESS, ZtStopStream(kHandle));
  // The spy still answers OV_E_FILE_INVALID at this point, so success here means the operation's
  // answer was ignored.
  EXPECT_EQ(OV_SUCCESS, ZtSetAttribute(kHandle, 3, 1));
  // Pointers the operations would use are refused before any lookup.
  size_t before = spy->calls.size();
  camtest::LogCapture log;
  struct Refused {
    // Entries that use kNever also prove the order of the checks: a lookup made first would have
    // given OV_E_DEVICE_NOT_FOUND.
    const char* name;
    std::function<int()> call;
    const char* line;
  } refused[] = {
      {"int out", [] { return ZtGetIntValue(kHandle, 1001, nullptr); }, "OV_INT_FIRST_EXPOSURE input value is NULL"},
      {"string out", [] { return ZtGetStringValue(kHandle, 4999, nullptr); }, "unknow cmd input value is NULL"},
      {"ptr out", [] { return ZtGetPtrValue(kNever, 6009, nullptr); }, "OV_PTR_FRAME_DATA input value is NULL"},
      {"set string null", [] { return ZtSetStringValue(kHandle, 4001, nullptr); }, nullptr},
      {"reg",
       [] {
         unsigned x = 0;
         return ZtOperCustomReg(kHandle, 0, 0, nullptr, &x);
       },
       nullptr},
      {"mem", [] { return ZtOperCustomMem(kHandle, 0, 0, nullptr, nullptr); }, nullptr},
      {"regvalue",
       [] {
         unsigned x = 0;
         return ZtSetRegValue(kHandle, &x, nullptr);
       },
       nullptr},
      {"write negative",
       [] {
         // The pointer is valid here, so the negative size alone causes the refusal. Converted to
         // the unsigned size that OperCustomMem takes, -1 would become 4294967295.
         unsigned char b = 0;
         return ZtWriteUserData(kHandle, 0, &b, -1);
       },
       nullptr},
      {"write null", [] { return ZtWriteUserData(kHandle, 0, nullptr, 4); }, nullptr},
      {"read null size",
       [] {
         unsigned char b = 0;
         return ZtReadUserData(kHandle, 0, &b, nullptr);
       },
       nullptr},
      {"param path", [] { return ZtSetParamPath(kHandle, nullptr); }, nullptr},
      {"special null value", [] { return ZtSpecialControl(kNever, "SetMode", nullptr); },
       "  SpecialControl input command or value is NULL"},
      {"special null command",
       [] {
         int x = 0;
         return ZtSpecialControlExtend(kNever, nullptr, &x, 5);
       },
       "  SpecialControl input command or value is NULL"},
      {"prop", [] { return ZtSetCameraProp(kHandle, nullptr, "", false); }, nullptr},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    log.Clear();
    EXPECT_EQ(OV_E_INPUT_ILLEGAL, r.call());
    if (r.line) {
      EXPECT_EQ(1u, log.Count(std::string("error|") + r.line)) << log.Text();
    }
  }
  // Most entries use the open handle, so an unchanged count shows they were stopped before any
  // operation ran.
  EXPECT_EQ(before, spy->calls.size());
}

// Every call uses the unregistered handle, so OV_E_INPUT_ILLEGAL can only come from a check made
// ahead of the lookup.
TEST(ApiFrameChecks, RangeChecksComeBeforeTheLookup) {
  camtest::LogCapture log;
  struct Case {
    std::function<int(int)> call;
    // Mostly ids just outside a range: for the int setter 999 and 2000 are refused, while 1000 and
    // 1999 pass at the end of this test.
    std::vector<int> bad;
    const char* text;
  } cases[] = {
      {[](int id) { return ZtSetIntValue(kNever, id, 1); },
       {999, 2000, 11001, -1, INT32_MIN},
       "input cmd is not int value "},
      {[](int id) {
         // Left unset on purpose of the call: the address only has to be non-null, so that the id
         // is the sole reason to refuse.
         OvIntValueInfo v;
         return ZtGetIntValue(kNever, id, &v);
       },
       {3000},
       "input cmd is not int value "},
      {[](int id) { return ZtSetFloatValue(kNever, id, 1); }, {1999, 3000, 12001}, "input cmd is not float value "},
      {[](int id) {
         OvFloatValueInfo v;
         return ZtGetFloatValue(kNever, id, &v);
       },
       {0},
       "input cmd is not float value "},
      {[](int id) { return ZtSetBoolValue(kNever, id, true); }, {4000, 13001}, "input cmd is not bool value "},
      {[](int id) {
         bool b;
         return ZtGetBoolValue(kNever, id, &b);
       },
       {2999},
       "input cmd is not bool value "},
      {[](int id) { return ZtSetStringValue(kNever, id, "x"); }, {5000, 14001}, "input cmd is not string value "},
      {[](int id) {
         char* t;
         return ZtGetStringValue(kNever, id, &t);
       },
       {3999},
       "input cmd is not string value "},
      {[](int id) {
         void* p;
         return ZtGetPtrValue(kNever, id, &p);
       },
       {7000, 16009},
       "input cmd is not ptr value "},
      {[](int id) { return ZtSetCmd(kNever, id); }, {4999, 15001, 6000}, "input cmd is not commond value "},
  };
  for (const Case& c : cases)
    for (int id : c.bad) {
      log.Clear();
      EXPECT_EQ(OV_E_INPUT_ILLEGAL, c.call(id)) << c.text << id;
      // Compares the entire log, so the refusal must write exactly one line, such as "error|input
      // cmd is not int value 999".
      EXPECT_EQ(std::vector<std::string>{std::string("error|") + c.text + std::to_string(id)}, log.Lines());
    }
  // The ends of each range pass the test and reach the lookup.
  EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, ZtSetIntValue(kNever, 1000, 1));
  // The check looks at the range, not at whether the feature is known: 1999 passes although the
  // setter's log line calls it "unknow cmd".
  EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, ZtSetIntValue(kNever, 1999, 1));
  EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, ZtSetCmd(kNever, 5999));
}

TEST(ApiFrameChecks, UnknownHandleIsSilentAndRetiredExportsRefuse) {
  camtest::LogCapture log;
  // Kept for comparison at the end of the lookups, since failing on an unknown handle must leave
  // the common error text as it was.
  std::string before = camtest::CommonError();
  for (const Row& r : rows()) {
    EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, r.call(kNever)) << r.name;
  }
  EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, ZtCloseDevice(kNever));
  int code = 0;
  EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, ZtGetLastErrorCode(kNever, &code));
  // Same unknown handle as the line before, but the null output pointer is refused first.
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, ZtGetLastErrorCode(kNever, nullptr));
  EXPECT_EQ(OV_E_DEVICE_NOT_FOUND, ZtGetDeviceErrorCodeRegister(kNever, &code));
  // Only the last-error lookups name the handle.
  for (const auto& l : log.Lines()) {
    // Debug lines are exempt from the silence rule. Whatever else was logged must be the not-found
    // message with kNever in decimal.
    if (l.rfind("debug|", 0) == 0) continue;
    EXPECT_NE(std::string::npos, l.find("not found device, please check, uniqueid:7829367")) << l;
  }
  EXPECT_EQ(before, camtest::CommonError());
  int dummy = 0;
  // These exports answer OV_ERROR whatever they are given: valid pointers, a null pointer, a
  // handle of 0 or an unknown one.
  EXPECT_EQ(OV_ERROR, ZtGetMDepthAmp(kHandle, &dummy, &dummy));
  EXPECT_EQ(OV_ERROR, ZtSetRegister(kHandle, 1, 2));
  EXPECT_EQ(OV_ERROR, ZtGetFrequency(0, nullptr));
  EXPECT_EQ(OV_ERROR, ZtGetRays(kNever, &dummy));
}

TEST(ApiFrameChecks, PrivilegeAndSaveXyzWithoutADevice) {
  int one = 1;
  // This command succeeds on an unknown handle because it sets a value in DeviceManager rather
  // than in a camera, as the next line confirms.
  EXPECT_EQ(OV_SUCCESS, ZtSpecialControl(kNever, "OvSetPrivilege", &one));
  EXPECT_EQ(1, DeviceManager::Instance().Privilege());
  camtest::LogCapture log;
  EXPECT_EQ(OV_E_INPUT_ILLEGAL, ZtSaveXYZ(7, nullptr));
  // The handle number and the function name are joined without separators, and the same text goes
  // to both the common error and the log.
  EXPECT_EQ("handle : 7ZtSaveXYZinput param illegal", camtest::CommonError());
  EXPECT_EQ(1u, log.Count("error|handle : 7ZtSaveXYZinput param illegal"));
}

TEST_F(ApiFrame, LastErrorOfAnOpenCameraComesFromItsInterface) {
  spy->m_last_error = "[spycam] exposure locked";
  char buf[64];
  ASSERT_EQ(OV_SUCCESS, ZtGetLastError(buf, sizeof(buf), kHandle));
  EXPECT_STREQ("[spycam] exposure locked", buf);
  // For an unknown handle the text lookup still succeeds and delivers the not-found message,
  // whereas ZtGetLastErrorCode returns OV_E_DEVICE_NOT_FOUND.
  ASSERT_EQ(OV_SUCCESS, ZtGetLastError(buf, sizeof(buf), kNever));
  EXPECT_STREQ("not found device, please check, uniqueid:7829367", buf);
  // Starts at 9 so that the 0 checked below must have been written by the export.
  int code = 9;
  EXPECT_EQ(OV_SUCCESS, ZtGetLastErrorCode(kHandle, &code));
  EXPECT_EQ(0, code);
}

// Two calls on one camera never overlap.
TEST_F(ApiFrame, CallsOnOneCameraAreSerialised) {
  // Counts the threads inside the operation instead of recording calls. With calls one after
  // another, inside goes 0, 1, 0 and most stays 1; two overlapping calls would bring now to 2.
  struct Slow : RecordingInterface {
    std::atomic<int> inside{0}, most{0};
    int SetIntValue(int, int) override {
      int now = ++inside;
      most = std::max(most.load(), now);
      // Keeps each call inside long enough for the other threads to arrive, so a missing lock
      // would show as an overlap.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --inside;
      return 0;
    }
  };
  auto slow = std::make_shared<Slow>();
  // Uses a neighbouring handle because kHandle already belongs to the fixture's own recorder.
  DeviceManager::Instance().AddInterface(kHandle + 1, slow);
  std::vector<std::thread> t;
  for (int i = 0; i < 4; ++i)
    t.emplace_back([] {
      // Four threads with ten calls each make 40 calls, which take at least 80 ms when serialised.
      for (int k = 0; k < 10; ++k) ZtSetIntValue(kHandle + 1, 1001, k);
    });
  for (auto& th : t) th.join();
  EXPECT_EQ(1, slow->most.load());
  // TearDown closes only kHandle, so this second handle has to be closed here, after all threads
  // have been joined.
  DeviceManager::Instance().CloseDev(kHandle + 1);
}

}  // namespace
