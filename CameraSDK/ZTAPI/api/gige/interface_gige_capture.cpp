// One-shot capture of the GigE interface and the writer of captured bytes.
#include <cstdio>
#include <fstream>

#include "interface_gige.h"
#include "spdlog_stream.h"

namespace ZTAPI {

// Forwards a one-shot capture to the device once the guard lets it through, and writes a byte
// buffer to a file; the two functions share no state.
int InterfaceGige::CaptureOnce(int image_type, std::vector<uint8_t>& bytes) {
  static thread_local GuardSite site;
  switch (guard(site, 7, "CaptureOnce")) {
    case 0: break;
    case 1: return OV_E_INPUT_ILLEGAL;
    case 2: return OV_E_DEVICE_NOT_CONNECTED;
    default: return OV_E_RECONNECTING;
  }
  return m_device->CaptureOnce(image_type, bytes);
}

bool writeBufferToFile(const std::vector<uint8_t>& buffer, const std::string& path) {
  // Checked before the file is opened, because opening truncates: an empty buffer leaves an
  // existing file as it was.
  if (buffer.empty()) {
    OV_LOG_RAW(LOG_ERROR) << "写入文件失败，buffer为空: " << path;
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    OV_LOG_RAW(LOG_ERROR) << "无法打开文件: " << path;
    return false;
  }
  out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
  if (!out) {
    OV_LOG_RAW(LOG_ERROR) << "写入文件时发生错误: " << path;
    return false;
  }
  out.close();
  // Buffered bytes may reach the disk only on close, so a late write error shows here and success
  // is logged after it.
  if (out.fail()) {
    OV_LOG_RAW(LOG_ERROR) << "关闭文件时发生错误: " << path;
    return false;
  }
  OV_LOG_RAW(LOG_INFO) << "成功将数据写入文件: " << path;
  return true;
}

}  // namespace ZTAPI
