// Brisel image parts: the pointer features pulled on the command channel
// after a trigger (depth, amplitude, raw, image information, intrinsics and
// extrinsics, the JPEG colour image), the algorithm image received in UDP
// pieces, the frame record and the frame rates.
#include <algorithm>
#include <stdexcept>

#include "ZtApi.h"
#include "brisel_image_wire.h"
#include "brisel_wire.h"
#include "feature_ids.h"
#include "interface_brisel.h"
#include "jpeg_decode.h"
#include "socket_udp.h"
#include "spdlog_stream.h"

namespace ZTAPI {

using namespace feature;
namespace bw = ovwire::brisel;

namespace {
constexpr uint64_t kPullWaitMs = 4500;
// Just over a second: a window closes once at least 1001 whole milliseconds have passed.
constexpr int64_t kRateWindowNs = 1000999999;
// Pixel type codes of the frame record's blocks.
constexpr int32_t kBlockDepth = 5, kBlockImage = 0, kBlockAlgorithm = 17;

// A monotonic clock for measuring durations, unaffected by changes to the system time. epochUs
// uses the system clock instead, since its values go into the frame record as timestamps.
int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
uint64_t epochUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Frame-rate window shared by every Brisel interface of the process. Counts
// and the window start are atomic: interfaces update it under their own
// feature mutexes, so two may do so at once.
struct RateWindow {
  std::atomic<int64_t> start{0};
  std::atomic<uint32_t> first{0}, second{0};

  // Counts one frame (into `first` or `second`, or none); true when this
  // call closed the window, with the counts and the elapsed milliseconds.
  bool tick(int which, uint32_t& a, uint32_t& b, int64_t& elapsed_ms) {
    const int64_t now = steadyNs();
    int64_t s = start.load();
    // The first frame opens the window. When two threads try at once, one wins and the other takes
    // over the start it stored.
    if (s == 0 && !start.compare_exchange_strong(s, now)) s = start.load();
    // A successful exchange stores the start but leaves `s` at 0, so it is set here; otherwise the
    // elapsed time would be measured from zero and the window would close at once.
    if (s == 0) s = now;
    if (which == 1) first.fetch_add(1);
    if (which == 2) second.fetch_add(1);
    // Of several threads that find the window expired, only the one whose exchange succeeds closes
    // it and reports the counts. The exchange also starts the next window.
    if (now - s <= kRateWindowNs || !start.compare_exchange_strong(s, now)) return false;
    // Reading and zeroing in one step loses no frame: one counted by another thread in between
    // falls into this window or the next.
    a = first.exchange(0);
    b = second.exchange(0);
    elapsed_ms = (now - s) / 1000000;
    // Callers divide by the elapsed time, so zero must not be reported as a closed window.
    return elapsed_ms > 0;
  }
};
// Depth and amplitude share one window with a counter each, while colour has its own. The
// interface whose call closes a window is the one whose rates are updated.
RateWindow g_depth_amp_rate;
RateWindow g_rgb_rate;

bool sameSizes(const InterfaceBrisel::ImageSizes& a, const InterfaceBrisel::ImageSizes& b) {
  return a.depth_width == b.depth_width && a.depth_height == b.depth_height && a.amp_channels == b.amp_channels &&
         a.rgb_width == b.rgb_width && a.rgb_height == b.rgb_height && a.rgb_channels == b.rgb_channels &&
         a.raw_width == b.raw_width && a.raw_height == b.raw_height;
}
}  // namespace

// Thirty depth frames in a window of 1001 ms give 30 x 1000 / 1001, about 29.97. Other ids add to
// neither counter, yet they can still close the window.
void InterfaceBrisel::countFrames(int id) {
  uint32_t depth = 0, amp = 0;
  int64_t ms = 0;
  int which = id == OV_PTR_3D_DEPTH_DATA ? 1 : id == OV_PTR_3D_AMP_DATA ? 2 : 0;
  if (g_depth_amp_rate.tick(which, depth, amp, ms)) {
    m_depth_fps = static_cast<float>(depth * (1000.0 / ms));
    m_amp_fps = static_cast<float>(amp * (1000.0 / ms));
  }
}

void InterfaceBrisel::logFetchTime(const char* name, int64_t start_ns) {
  LOG_W << m_log_prefix << "Get " << name << " " << (steadyNs() - start_ns) / 1000000 << "ms";
}

// Image sizes can change through a size read that does not re-create the
// buffers: re-create them first, and never receive more than a buffer holds.
int InterfaceBrisel::ensureBuffers(int64_t need, int64_t have_bytes, const char* name) {
  if (need <= 0 || need > have_bytes) {
    setError(std::string(name) + " size " + std::to_string(need) + " does not fit its buffer of " +
             std::to_string(have_bytes) + " bytes");
    LOG_E << m_log_prefix << errorText();
    return OV_E_IMAGE_SIZE_ERROR;
  }
  return OV_SUCCESS;
}

// Single entry for all pointer features. Memory handed out stays with the interface or its frame.
// The feature mutex is recursive, as frameRecord and update_size call back in here.
int InterfaceBrisel::GetPtrValue(int id, void** out) {
  const char* name = codeName(id);
  BS_LOG_I << m_log_prefix << "Get " << name;
  if (out == nullptr) return OV_E_INPUT_ILLEGAL;
  *out = nullptr;
  // Taken before the mutex, so the logged fetch times include any wait for it.
  const int64_t start = steadyNs();
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  CommandLock exchange;
  int rc = check(id, true, exchange);
  if (rc != OV_SUCCESS) {
    failPause();
    return rc;
  }
  switch (id) {
    case OV_PTR_2D_IMAGE_DATA: {
      unsigned char* p = nullptr;
      rc = GetColor(&p, true);
      *out = p;
      return rc;
    }
    case OV_PTR_3D_AMP_DATA:
    case OV_PTR_3D_DEPTH_DATA:
    case OV_PTR_RAW_DATA:
    case OV_PTR_DEPTH_IMAGE_INFO:
    case OV_PTR_AMP_IMAGE_INFO:
    case OV_PTR_RGB_IMAGE_INFO: return fetchPart(id, name, out, start);
    case OV_PTR_XYZ_DATA: {
      float* p = nullptr;
      rc = GetXYZ(&p);
      *out = p;
      return rc;
    }
    case OV_PTR_2D_INTRIC_PARAM:
    case OV_PTR_2D_NEW_INTRIC_PARAM:
    case OV_PTR_3D_INTRIC_PARAM:
    case OV_PTR_3D_NEW_INTRIC_PARAM:
    case OV_PTR_3D_EXTRIC_PARAM: return fetchCalibration(id, out);
    case OV_PTR_ALGORITHM_OUTPUT: return fetchAlgorithm(out, start);
    case OV_PTR_FRAME_DATA: return frameRecord(out);
    default: LOG_W << m_log_prefix << name; return OV_E_NOT_SUPPORT;
  }
}

// Returns the current frame, taking one from the pool if there is none, or null when the pool
// gives none. The raw pointer is good until m_frame is replaced, which startFrame and update_size
// both do.
Frame* InterfaceBrisel::pullFrame() {
  if (!m_frame) m_frame = m_pool.acquire();
  return m_frame.get();
}

// A new frame for the parts of a new trigger; false when every frame is held.
bool InterfaceBrisel::startFrame() {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  m_frame.reset();  // back to the pool unless a callback holds it
  // Releasing the old frame first matters: if no callback holds it, the same frame is free to be
  // taken again. On failure m_frame stays empty.
  FrameRef next = m_pool.acquire();
  if (!next) {
    setError(PoolFullText());
    LOG_W << m_log_prefix << errorText();
    return false;
  }
  m_frame = std::move(next);
  return true;
}

// A part of the frame a callback was handed, after a later trigger took
// another frame: what it holds, never pulled into it afresh.
int InterfaceBrisel::ownPart(Frame& own, int id, void** out) {
  const FrameImage* part = id == OV_PTR_3D_DEPTH_DATA   ? &own.depth
                           : id == OV_PTR_3D_AMP_DATA   ? &own.amp
                           : id == OV_PTR_RAW_DATA      ? &own.raw
                           : id == OV_PTR_2D_IMAGE_DATA ? &own.rgb
                                                        : &own.algo_image;
  if (id == OV_PTR_DEPTH_IMAGE_INFO || id == OV_PTR_AMP_IMAGE_INFO || id == OV_PTR_RGB_IMAGE_INFO) {
    auto it = own.records.find(id);
    if (it == own.records.end()) return OV_E_FRAME_LOSS;
    *out = it->second.data();
    return OV_SUCCESS;
  }
  // An empty part was not pulled before the newer trigger took over, and the camera's current data
  // would belong to another frame, so the part is reported as lost.
  if (part->empty()) return OV_E_FRAME_LOSS;
  *out = const_cast<uint8_t*>(part->data<uint8_t>());
  return OV_SUCCESS;
}

// Serves one part of the current frame: from the callback's own frame, from what was already
// pulled, or by an exchange into the frame's storage. GetPtrValue has already set the output to
// null and taken the mutex.
int InterfaceBrisel::fetchPart(int id, const char* name, void** out, int64_t start_ns) {
  Frame* own = FrameOfCallback(this);
  if (own && own != m_frame.get()) return ownPart(*own, id, out);
  std::atomic<bool>* fetched = id == OV_PTR_3D_DEPTH_DATA ? &m_depth_fetched
                               : id == OV_PTR_3D_AMP_DATA ? &m_amp_fetched
                                                          : nullptr;
  Frame* f = pullFrame();
  if (!f) return OV_E_FRAME_LOSS;
  // Taken once a trigger: a part already pulled is handed out as it is.
  if (fetched && fetched->load(std::memory_order_acquire)) {
    const FrameImage& part = id == OV_PTR_3D_DEPTH_DATA ? f->depth : f->amp;
    // If the earlier pull failed the part is empty, and the call returns OV_SUCCESS with a null
    // pointer, so callers must test both, as frameRecord does.
    if (!part.empty()) *out = const_cast<uint8_t*>(part.data<uint8_t>());
    return OV_SUCCESS;
  }
  // Information records have a fixed size, so they need no look at the image sizes.
  if (id != OV_PTR_DEPTH_IMAGE_INFO && id != OV_PTR_AMP_IMAGE_INFO && id != OV_PTR_RGB_IMAGE_INFO &&
      !sameSizes(Sizes(), m_buffer_sizes)) {
    int rc = update_size();
    if (rc != OV_SUCCESS) return rc;
  }
  // Set after update_size, which clears the flag, and before the exchange, so a failed pull is not
  // repeated until the flag is cleared again.
  if (fetched) fetched->store(true, std::memory_order_release);
  // A size change may have taken a new frame.
  f = pullFrame();
  if (!f) return OV_E_FRAME_LOSS;
  const ImageSizes s = m_buffer_sizes;
  const int64_t n = s.depth_width * s.depth_height;
  // Each part is pulled into the frame once: an image information record
  // pulled again goes into a record of its own.
  FrameImage info;
  FrameImage* part;
  int64_t need, have;
  // Depth takes 4 bytes a pixel and amplitude one byte per channel, with room for three. At 1280 x
  // 1024 that is 5242880 bytes of depth; four amplitude channels would need 4n against 3n and be
  // refused by ensureBuffers.
  switch (id) {
    case OV_PTR_3D_DEPTH_DATA:
      part = &f->depth;
      need = n * 4;
      have = n * 4;
      break;
    case OV_PTR_3D_AMP_DATA:
      part = &f->amp;
      need = s.amp_channels * n;
      have = 3 * n;
      break;
    case OV_PTR_RAW_DATA:
      part = &f->raw;
      need = have = s.raw_width * s.raw_height;
      break;
    default:
      part = &info;
      need = have = static_cast<int64_t>(bw::kImageInfoSize);
      break;
  }
  int rc = ensureBuffers(need, have, name);
  if (rc != OV_SUCCESS) return rc;
  // Raw data has no fetched flag, so its presence in the frame is what prevents a second pull.
  if (part != &info && !part->empty()) {
    *out = part->data<uint8_t>();
    return OV_SUCCESS;
  }
  // The limits checked in update_size keep every size here at or below 2^27, which fits an int.
  void* buffer = part->shape<uint8_t>(static_cast<int>(need), 1);
  rc = pullExchange(id, buffer, need);
  if (rc != OV_SUCCESS) {
    // A part left filled after a failed receive would be taken for a complete one by the emptiness
    // tests above and in ownPart.
    part->clear();
    return rc;
  }
  // `info` ends with this call, so its bytes move into the frame's record for this id, and the
  // pointer lasts as long as that record.
  if (part == &info) {
    std::vector<uint8_t>& kept = f->records[id];
    kept.assign(info.data<uint8_t>(), info.data<uint8_t>() + need);
    buffer = kept.data();
  }
  *out = buffer;
  countFrames(id);
  logFetchTime(name, start_ns);
  return OV_SUCCESS;
}

// The plain and the NEW intrinsics ids share one code and one array. The camera sends doubles, 8
// bytes each, which are stored as floats in dev_info; the pointer returned leads there, and the
// next fetch overwrites the values.
int InterfaceBrisel::fetchCalibration(int id, void** out) {
  int code;
  float* target;
  size_t count;
  if (id == OV_PTR_2D_INTRIC_PARAM || id == OV_PTR_2D_NEW_INTRIC_PARAM) {
    code = OV_PTR_2D_INTRIC_PARAM, target = dev_info.intr_rgb, count = bw::kIntrinsicsCount;
  } else if (id == OV_PTR_3D_INTRIC_PARAM || id == OV_PTR_3D_NEW_INTRIC_PARAM) {
    code = OV_PTR_3D_INTRIC_PARAM, target = dev_info.intr_tof, count = bw::kIntrinsicsCount;
  } else {
    code = OV_PTR_3D_EXTRIC_PARAM, target = dev_info.rd_to_rgb, count = bw::kExtrinsicsCount;
  }
  uint8_t block[8 * bw::kExtrinsicsCount];
  int rc = SendCmd(code);
  if (rc == OV_SUCCESS && (rc = RevData(block, static_cast<int64_t>(8 * count), kPullWaitMs)) != OV_SUCCESS)
    failPause();
  if (rc != OV_SUCCESS) return rc;
  bw::parseDoubleBlock(block, 8 * count, count, target);
  *out = target;
  return OV_SUCCESS;
}

// The request goes over the command channel and the image comes back in UDP pieces, which
// on_recv_algo_image feeds to the assembler. As in fetchPart, the flag is set before the exchange,
// so a failed image is not asked for twice.
int InterfaceBrisel::fetchAlgorithm(void** out, int64_t start_ns) {
  Frame* own = FrameOfCallback(this);
  if (own && own != m_frame.get()) return ownPart(*own, OV_PTR_ALGORITHM_OUTPUT, out);
  Frame* f = pullFrame();
  if (!f) return OV_E_FRAME_LOSS;
  if (m_algor_fetched.load(std::memory_order_acquire)) {
    if (!f->algo_image.empty()) *out = f->algo_image.data<uint8_t>();
    return OV_SUCCESS;
  }
  m_algor_fetched.store(true, std::memory_order_release);
  // Pieces still queued belong to an earlier image.
  m_udp->CleanSocketBuff();
  int rc = SendCmd(OV_PTR_ALGORITHM_OUTPUT);
  if (rc == OV_SUCCESS) rc = RevCmd();
  if (rc != OV_SUCCESS) return rc;
  // Reset before the first piece arrives, so that the completeness test below counts pieces of
  // this image alone.
  m_algo->Reset();
  bool thrown = false;
  try {
    m_udp->StartRecvBlock(
        algo_timeout_ms,
        [this](const char* from, const unsigned char* data, int& length, SocketUdp* socket, void* user) {
          return on_recv_algo_image(from, data, length, socket, user);
        },
        nullptr);
  } catch (const std::exception& e) {
    LOG_W << m_log_prefix << "Caught an exception: " << e.what();
    thrown = true;
  }
  // Only a whole image is handed out: a missing piece would leave zeros in
  // the middle of it with nothing to tell.
  if (thrown || !m_algo->IsComplete()) {
    setError("algorithm image incomplete, pieces " + std::to_string(m_algo->Received()) + "/" +
             std::to_string(m_algo->Count()));
    LOG_E << m_log_prefix << errorText();
    return OV_E_FRAME_LOSS;
  }
  // The assembler's buffer takes the next image: the frame keeps a copy.
  const auto image = m_algo->Buffer();
  f->algo_image.assign(image->data(), image->size(), static_cast<int>(image->size()), 1, 1);
  *out = f->algo_image.data<uint8_t>();
  countFrames(OV_PTR_ALGORITHM_OUTPUT);
  logFetchTime(codeName(OV_PTR_ALGORITHM_OUTPUT), start_ns);
  return OV_SUCCESS;
}

// Returns true only when the piece completes the image. Short pieces, bad headers and bad counts
// are logged and passed over, while a piece out of range throws.
bool InterfaceBrisel::on_recv_algo_image(const char* remote, const unsigned char* data, int& length, SocketUdp*,
                                         void*) {
  if (remote == nullptr || data == nullptr) {
    LOG_W << m_log_prefix << "remoteip == NULL || msg == NULL";
    return false;
  }
  using R = bw::AlgoAssembler::Result;
  // A negative length would become a huge size_t, so it is fed as zero.
  R r = m_algo->Feed(data, length > 0 ? static_cast<size_t>(length) : 0);
  switch (r) {
    case R::Complete: return true;
    case R::Short:
      LOG_W << m_log_prefix << "algorithm piece of " << length << " bytes short of its share";
      return false;
    case R::BadHeader: LOG_E << m_log_prefix << "packet->version != 0x01 || packet->header != 0xEB90"; return false;
    case R::OutOfRange:
      throw std::out_of_range("packet->piece_order * max_payload_len + payload_len > algo_image_buffer.size");
    case R::BadCount:
      LOG_W << m_log_prefix << "algorithm piece 0 with a count that does not fit its size";
      return false;
    default: return false;
  }
}

size_t InterfaceBrisel::AlgoImageSize() {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  return m_frame ? m_frame->algo_image.bytes() : 0;
}

// Colour arrives as a JPEG in two exchanges: the code brings a 4-byte size, then the go-ahead 0
// brings that many bytes, which are decoded straight into the frame. The unnamed flag is ignored.
int InterfaceBrisel::GetColor(unsigned char** out, bool) {
  Frame* own = FrameOfCallback(this);
  if (own && own != m_frame.get()) {
    void* p = nullptr;
    const int rc = ownPart(*own, OV_PTR_2D_IMAGE_DATA, &p);
    *out = static_cast<unsigned char*>(p);
    return rc;
  }
  Frame* f = pullFrame();
  if (!f) return OV_E_FRAME_LOSS;
  if (m_rgb_fetched.load(std::memory_order_acquire)) {
    if (!f->rgb.empty()) *out = f->rgb.data<uint8_t>();
    return OV_SUCCESS;
  }
  const int64_t start = steadyNs();
  if (!sameSizes(Sizes(), m_buffer_sizes)) {
    int rc = update_size();
    if (rc != OV_SUCCESS) return rc;
  }
  // As in fetchPart, this comes after update_size, which would clear the flag again.
  m_rgb_fetched.store(true, std::memory_order_release);
  f = pullFrame();
  if (!f) return OV_E_FRAME_LOSS;
  uint8_t word[4] = {};
  int rc = SendCmd(OV_PTR_2D_IMAGE_DATA);
  if (rc == OV_SUCCESS && (rc = RevData(word, 4, kPullWaitMs)) != OV_SUCCESS) failPause();
  if (rc != OV_SUCCESS) return rc;
  const int32_t size = bw::parseJpegSize(word);
  const ImageSizes s = m_buffer_sizes;
  // A JPEG of w x h pixels is never near twice its raw size; a larger
  // announcement is a broken device, not an image to allocate for.
  const int64_t limit = 2 * s.rgb_width * s.rgb_height * 3 + (1 << 20);
  if (size <= 0 || size > limit) {
    setError(size <= 0 ? " recv OV_PTR_2D_IMAGE_DATA size success, but value is illegal"
                       : " OV_PTR_2D_IMAGE_DATA size " + std::to_string(size) + " above " + std::to_string(limit));
    LOG_E << m_log_prefix << errorText();
    return OV_E_IMAGE_SIZE_ERROR;
  }
  // Sent once the announced size has been accepted; an illegal size returns above without asking
  // for the data.
  rc = SendCmd(0);
  // One byte more than the image, zero, as for every receive of device text.
  std::vector<uint8_t> jpeg(static_cast<size_t>(size) + 1, 0);
  if (rc == OV_SUCCESS && (rc = RevData(jpeg.data(), size, kPullWaitMs)) != OV_SUCCESS) failPause();
  if (rc != OV_SUCCESS) return rc;
  // Three channels only into a buffer made for three; fewer channels take
  // the grey image, which fits any of them.
  const int channels = s.rgb_channels >= 3 ? 3 : 1;
  rc = ensureBuffers(s.rgb_width * s.rgb_height * channels, s.rgb_width * s.rgb_height * s.rgb_channels,
                     "OV_PTR_2D_IMAGE_DATA");
  if (rc != OV_SUCCESS) return rc;
  OvMat mat;
  mat.rows = static_cast<int32_t>(s.rgb_height);
  mat.cols = static_cast<int32_t>(s.rgb_width);
  mat.depth = 0;
  mat.channels = channels;
  // The decoder writes into the frame's own storage, so no copy follows.
  mat.data = f->rgb.shape<uint8_t>(mat.cols, mat.rows, channels);
  mat.step = 0;
  if (JpegDecode(jpeg.data(), size, &mat, &m_decode_handle) < 0) {
    // The decoder may have written part of the image; clearing it keeps a later call from handing
    // that out.
    f->rgb.clear();
    setError(" JpegToRgb error");
    LOG_E << m_log_prefix << " JpegToRgb error";
    return OV_E_IMAGE_PARTITION_ERROR;
  }
  *out = f->rgb.data<uint8_t>();
  uint32_t frames = 0, unused = 0;
  int64_t ms = 0;
  if (g_rgb_rate.tick(1, frames, unused, ms)) m_rgb_fps = static_cast<float>(frames * (1000.0 / ms));
  LOG_W << m_log_prefix << "Get OV_PTR_2D_IMAGE_DATA " << (steadyNs() - start) / 1000000 << "ms";
  return OV_SUCCESS;
}

// Builds the record of one trigger by pulling each enabled stream through GetPtrValue. The record
// is a member, so the next call overwrites it, and its data pointers lead into the frame.
int InterfaceBrisel::frameRecord(void** out) {
  // The record is handed out even when the call fails, so the caller can read frame_state from it.
  FrameInfo& f = m_frame_info;
  *out = &f;
  f.frame_id = nullptr;
  f.device_handle = dev_info.handle;
  if (!m_frame_ready.load()) {
    f.frame_state = OV_E_FUNCTION_CALL_LOGIC_ERROR;
    f.depth_data.data = f.amp_data.data = f.rgb_data.data = f.app_data.data = nullptr;
    LOG_E << m_log_prefix << "make sure OV_CMD_GET_NEW_FRAME success";
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  }
  // Starts as lost; a single part that arrives turns it into success, so a null data pointer has
  // to be checked for each block.
  f.frame_state = OV_E_FRAME_LOSS;
  const bool use_info = m_func_cap.count(OV_PTR_DEPTH_IMAGE_INFO) != 0;
  const ImageSizes s = Sizes();
  struct PartSpec {
    FrameDataBlock& block;
    int32_t type;
    int64_t width, height, channels;
    int enable;
    std::atomic<bool>& fetched;
    int data_id, info_id;
    // Pointer to member: selects which id of m_frame_id this part fills, so one loop serves all
    // three.
    uint32_t FrameIdRecord::*id;
  } parts[] = {
      {f.depth_data, kBlockDepth, s.depth_width, s.depth_height, 1, OV_BOOL_ENABLE_3D_DEPTH_STREAM, m_depth_fetched,
       OV_PTR_3D_DEPTH_DATA, OV_PTR_DEPTH_IMAGE_INFO, &FrameIdRecord::depth_id},
      {f.amp_data, kBlockImage, s.depth_width, s.depth_height, s.amp_channels, OV_BOOL_ENABLE_3D_AMP_STREAM,
       m_amp_fetched, OV_PTR_3D_AMP_DATA, OV_PTR_AMP_IMAGE_INFO, &FrameIdRecord::amp_id},
      {f.rgb_data, kBlockImage, s.rgb_width, s.rgb_height, s.rgb_channels, OV_BOOL_ENABLE_2D_STREAM, m_rgb_fetched,
       OV_PTR_2D_IMAGE_DATA, OV_PTR_RGB_IMAGE_INFO, &FrameIdRecord::rgb_id},
  };
  for (PartSpec& p : parts) {
    p.block.data_type = p.type;
    p.block.width = static_cast<int32_t>(p.width);
    p.block.height = static_cast<int32_t>(p.height);
    p.block.channels = static_cast<int32_t>(p.channels);
    p.block.data = nullptr;
    auto enabled = m_bool_state.find(p.enable);
    // A stream with no recorded state counts as off. A part already pulled for this trigger is
    // passed over as well, and its pointer stays null.
    if (enabled == m_bool_state.end() || enabled->second == 0 || p.fetched.load(std::memory_order_acquire)) continue;
    void* data = nullptr;
    if (GetPtrValue(p.data_id, &data) == OV_SUCCESS && data != nullptr) {
      p.block.data = data;
      p.block.receive_timestamp = epochUs();
      void* info = nullptr;
      bw::ImageInfo rec;
      if (use_info && GetPtrValue(p.info_id, &info) == OV_SUCCESS && info != nullptr &&
          bw::parseImageInfo(static_cast<const uint8_t*>(info), bw::kImageInfoSize, rec)) {
        // Microseconds from seconds and nanoseconds: 5 s and 7000123 ns give 5007000. The widening
        // comes first because 5000 s is already 5000000000 us, more than 32 bits hold.
        p.block.sensor_timestamp = uint64_t(rec.seconds) * 1000000u + rec.nanoseconds / 1000u;
        m_frame_id.*(p.id) = rec.frame_id;
        f.frame_id = &m_frame_id;
      } else {
        // With no usable information record, the host's receive time serves as sensor time and
        // this part sets no frame id.
        p.block.sensor_timestamp = p.block.receive_timestamp;
      }
      f.frame_state = OV_SUCCESS;
    }
    // Set even when the pull failed, so a further record for the same trigger does not try this
    // part again.
    p.fetched.store(true, std::memory_order_release);
  }
  f.app_data.data_type = kBlockAlgorithm;
  f.app_data.data = nullptr;
  OvIntValueInfo mode{};
  // The mode comes from the table, without an exchange, and 0 means there is no algorithm image to
  // ask for. The count test avoids a logged warning on cameras that lack the feature.
  if (m_int_cap.count(OV_INT_ALGORITHM_MODE) && GetIntValue(OV_INT_ALGORITHM_MODE, &mode, true) == OV_SUCCESS &&
      mode.cur_value != 0 && !m_algor_fetched.load(std::memory_order_acquire)) {
    void* data = nullptr;
    if (GetPtrValue(OV_PTR_ALGORITHM_OUTPUT, &data) == OV_SUCCESS && data != nullptr) {
      f.app_data.data = data;
      f.app_data.receive_timestamp = epochUs();
      f.frame_state = OV_SUCCESS;
    }
    m_algor_fetched.store(true, std::memory_order_release);
  }
  return f.frame_state;
}

}  // namespace ZTAPI
