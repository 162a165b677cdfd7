/*
 * Decodes a JPEG into a caller-supplied image of the same size, through Rockchip MPP hardware, the
 * qv_ entry points or libjpeg-turbo. JpegDecode checks its arguments, makes the record behind the
 * opaque handle on first use and picks a decoder by a mode shared by the whole process. When one
 * of the first two fails, the mode is switched to libjpeg-turbo and the same call goes on there.
 * The record carries decoder contexts and buffers from call to call without a lock, so a handle
 * serves one call at a time until ReleaseDecodeHandle frees it.
 */
#include "jpeg_decode.h"

#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <new>

#include "lib_loader.h"
#include "ov_rkmpp.h"
#include "spdlog_stream.h"

namespace ZTAPI {

// Loaded once per JpegDecode call and also stored there on fallback, which then holds for all
// handles and threads until another mode is stored.
std::atomic<int> g_jpeg_decode_mode{JPEG_DECODE_TURBOJPEG};

namespace {

// What one handle keeps between calls. Members start out null and are made when a decoder first
// needs them. tj_handle serves all three decoders, because the other two read the JPEG header
// through it.
struct DecodeRecord {
  // Set before the first attempt whatever its outcome: it means tried, not usable.
  bool mpp_ready = false;
  // Size and format that the present buffers and settings were made for. 0 forces a rebuild, since
  // even the smallest valid image needs 16 x 16 = 256 bytes.
  uint64_t mpp_buffer_size = 0;
  int32_t mpp_format = 0;
  MppCtx mpp_ctx = nullptr;
  MppApi* mpp_api = nullptr;
  MppFrame mpp_frame = nullptr;
  MppBufferGroup packet_group = nullptr;
  MppBufferGroup frame_group = nullptr;
  MppBuffer packet_buffer = nullptr;
  MppBuffer frame_buffer = nullptr;
  tjhandle tj_handle = nullptr;
  void* qv_handle = nullptr;
};

int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Rounds up to a multiple of 16: 1080 gives 1095 / 16 = 68, times 16 = 1088, while 1920 stays
// 1920.
size_t align16(size_t v) { return (v + 15) / 16 * 16; }

// An MPP entry point cast to its signature; an unbound one throws, which the
// decoder turns into -1.
template <typename F>
F mpp(MppEntry entry) {
  if (!entry) throw std::bad_function_call();
  return reinterpret_cast<F>(entry);
}

// Dereferences `out`, so the null check has to come first. Two channels are refused, so through
// JpegDecode the UYVY choice in mppDecode is not reached.
bool validOut(const OvMat* out) { return out->rows > 0 && out->cols > 0 && (out->channels == 1 || out->channels == 3); }

// The JPEG's own size from its header, through the record's decompressor.
int jpegSize(DecodeRecord& rec, const unsigned char* data, int size, int& w, int& h) {
  // Made on first use and kept in the record, so tj_JpegToRgb finds it ready when it takes over
  // after another decoder has failed.
  if (!rec.tj_handle) rec.tj_handle = tjInitDecompress();
  if (!rec.tj_handle) return -1;
  int sub = 0, cs = 0;
  return tjDecompressHeader3(rec.tj_handle, data, static_cast<unsigned long>(size), &w, &h, &sub, &cs);
}

// The hardware decoder's steps write the lines of mppDecode.
constexpr const char* kMppFn = "mppDecode";
// One counter for each failure site of the steps below, per thread and not per handle: two handles
// failing on the same thread add to the same run.
thread_local int s_mpp_log[8] = {};
thread_local int s_mpp_create_log = 0;

// The decoder context and its output frame, made once per record.
int mppOpen(DecodeRecord& rec) {
  // Later calls answer from what the first one left behind. Without a context or a frame the
  // result is -1 again and creation is not retried.
  if (rec.mpp_ready) return rec.mpp_ctx && rec.mpp_frame ? 0 : -1;
  rec.mpp_ready = true;
  int r = mpp<MPP_RET (*)(MppCtx*, MppApi**)>(mpp_create_)(&rec.mpp_ctx, &rec.mpp_api);
  if (r != 0 || !rec.mpp_ctx || !rec.mpp_api) {
    OV_REPEAT_FAIL_AS(s_mpp_create_log, kMppFn, "mpp_create_ failed " << r);
    // Cleared so that the test at the top refuses the next call and ReleaseDecodeHandle has no
    // context to destroy.
    rec.mpp_ctx = nullptr;
    return r != 0 ? r : -1;
  }
  OV_REPEAT_OK_AS(s_mpp_create_log, kMppFn, "mpp_create_ failed " << r);
  mpp<MPP_RET (*)(MppCtx, int, int)>(mpp_init_)(rec.mpp_ctx, MPP_CTX_DEC, MPP_VIDEO_CodingMJPEG);
  r = mpp<MPP_RET (*)(MppFrame*)>(mpp_frame_init_)(&rec.mpp_frame);
  if (r != 0) {
    OV_REPEAT_FAIL_AS(s_mpp_log[0], kMppFn, "mpp_frame_init_ failed " << r);
    return r;
  }
  OV_REPEAT_OK_AS(s_mpp_log[0], kMppFn, "mpp_frame_init_ failed " << r);
  // A context whose creation failed stays unusable for this handle.
  return rec.mpp_frame ? 0 : -1;
}

// Packet and frame buffers of buf_size bytes, replacing those of another size.
int mppBuffers(DecodeRecord& rec, size_t buf_size) {
  auto put = mpp<MPP_RET (*)(MppBuffer, const char*)>(mpp_buffer_put_with_caller_);
  if (rec.packet_buffer) put(rec.packet_buffer, "rkmpp_JpegToRgb");
  if (rec.frame_buffer) put(rec.frame_buffer, "rkmpp_JpegToRgb");
  // Cleared before new buffers are requested: if a request fails, neither the next rebuild nor the
  // release may give the old ones back a second time.
  rec.packet_buffer = rec.frame_buffer = nullptr;
  auto group_get = mpp<MPP_RET (*)(MppBufferGroup*, int, int, const char*, const char*)>(mpp_buffer_group_get_);
  auto get = mpp<MPP_RET (*)(MppBufferGroup, MppBuffer*, size_t, const char*, const char*)>(mpp_buffer_get_with_tag_);
  int r = 0;
  // The groups outlast a change of size; only the buffers taken from them are replaced.
  if (!rec.packet_group)
    r |= group_get(&rec.packet_group, MPP_BUFFER_TYPE_ION, MPP_BUFFER_INTERNAL, nullptr, "rkmpp_JpegToRgb");
  if (!rec.frame_group)
    r |= group_get(&rec.frame_group, MPP_BUFFER_TYPE_ION, MPP_BUFFER_INTERNAL, nullptr, "rkmpp_JpegToRgb");
  if (r == 0) r |= get(rec.packet_group, &rec.packet_buffer, buf_size, nullptr, "rkmpp_JpegToRgb");
  if (r == 0) r |= get(rec.frame_group, &rec.frame_buffer, buf_size, nullptr, "rkmpp_JpegToRgb");
  // A zero code with a missing buffer is a failure too, and is reported as -1.
  if (r != 0 || !rec.packet_buffer || !rec.frame_buffer) {
    OV_REPEAT_FAIL_AS(s_mpp_log[1], kMppFn, "mpp_dec_cfg failed " << r);
    return r != 0 ? r : -1;
  }
  OV_REPEAT_OK_AS(s_mpp_log[1], kMppFn, "mpp_dec_cfg failed " << r);
  return 0;
}

// Split parsing and the output format of this image size.
int mppSettings(DecodeRecord& rec, int32_t format) {
  // The frame has to be pointed at the new buffer, as mppBuffers has just given back the one it
  // held.
  mpp<void (*)(MppFrame, MppBuffer)>(mpp_frame_set_buffer_)(rec.mpp_frame, rec.frame_buffer);
  MppDecCfg cfg = nullptr;
  int r = mpp<MPP_RET (*)(MppDecCfg*)>(mpp_dec_cfg_init_)(&cfg);
  // The configuration is fetched, changed in one value and written back, so the other settings
  // keep what the decoder had. The codes are or-ed together: a nonzero r tells that some step
  // failed, not which.
  r |= rec.mpp_api->control(rec.mpp_ctx, MPP_DEC_GET_CFG, cfg);
  r |= mpp<MPP_RET (*)(MppDecCfg, const char*, uint32_t)>(mpp_dec_cfg_set_u32_)(cfg, "base:split_parse", 1);
  r |= rec.mpp_api->control(rec.mpp_ctx, MPP_DEC_SET_CFG, cfg);
  if (r != 0) {
    OV_REPEAT_FAIL_AS(s_mpp_log[2], kMppFn, "mpp_dec_cfg failed " << r);
    return r;
  }
  OV_REPEAT_OK_AS(s_mpp_log[2], kMppFn, "mpp_dec_cfg failed " << r);
  int fmt = format;
  r = rec.mpp_api->control(rec.mpp_ctx, MPP_DEC_SET_OUTPUT_FORMAT, &fmt);
  if (r != 0) {
    OV_REPEAT_FAIL_AS(s_mpp_log[3], kMppFn, "MPP_DEC_SET_OUTPUT_FORMAT failed " << r);
    return r;
  }
  OV_REPEAT_OK_AS(s_mpp_log[3], kMppFn, "MPP_DEC_SET_OUTPUT_FORMAT failed " << r);
  return 0;
}

// Buffers and settings follow the output size and format.
int mppConfigure(DecodeRecord& rec, size_t buf_size, int32_t format) {
  // Only the total size counts, not the shape: BGR images of 1920 x 1080 and 1910 x 1080 both need
  // 1920 x 1088 x 3 = 6266880 bytes, so going from one to the other rebuilds nothing.
  if (buf_size == rec.mpp_buffer_size && format == rec.mpp_format) return 0;
  OV_LOG_AS(LOG_DEBUG, kMppFn) << " format:" << format << " size:" << buf_size;
  rec.mpp_buffer_size = buf_size;
  rec.mpp_format = format;
  int r = mppBuffers(rec, buf_size);
  if (r == 0) r = mppSettings(rec, format);
  if (r != 0) rec.mpp_buffer_size = 0;  // made again next time
  return r;
}

// The JPEG into the packet buffer, the rest blanked so that the decoder sees
// nothing after this JPEG's end. A JPEG longer than the buffer is not for the
// hardware path (the front falls back to libjpeg-turbo).
int mppPacket(DecodeRecord& rec, const unsigned char* data, int size, size_t buf_size, MppPacket& packet) {
  if (static_cast<size_t>(size) > buf_size) return -1;
  auto get_ptr = mpp<void* (*)(MppBuffer, const char*)>(mpp_buffer_get_ptr_with_caller_);
  void* packet_base = get_ptr(rec.packet_buffer, "rkmpp_JpegToRgb");
  if (!packet_base) return -1;
  std::memcpy(packet_base, data, static_cast<size_t>(size));
  // The buffer is reused: after a JPEG of 50000 bytes, one of 30000 would otherwise be followed by
  // 20000 bytes of the old one.
  std::memset(static_cast<unsigned char*>(packet_base) + size, 0, buf_size - static_cast<size_t>(size));
  OV_LOG_AS(LOG_DEBUG, kMppFn) << " input";
  int r = mpp<MPP_RET (*)(MppPacket*, MppBuffer)>(mpp_packet_init_with_buffer_)(&packet, rec.packet_buffer);
  if (r == 0 && packet) mpp<MPP_RET (*)(MppPacket)>(mpp_packet_set_eos_)(packet);
  if (r != 0 || !packet) {
    OV_REPEAT_FAIL_AS(s_mpp_log[4], kMppFn, "mpp_packet_init_ failed " << r);
    return r != 0 ? r : -1;
  }
  OV_REPEAT_OK_AS(s_mpp_log[4], kMppFn, "mpp_packet_init_ failed " << r);
  return 0;
}

// One decode task through the input and output ports.
int mppRun(DecodeRecord& rec, MppPacket packet, MppTask& task) {
  OV_LOG_AS(LOG_DEBUG, kMppFn) << " decode";
  MppApi* api = rec.mpp_api;
  // Both polls in this function block, so the calling thread waits here until the decoder has a
  // task to give.
  int r = api->poll(rec.mpp_ctx, MPP_PORT_INPUT, MPP_POLL_BLOCK);
  r |= api->dequeue(rec.mpp_ctx, MPP_PORT_INPUT, &task);
  if (r == 0 && task) {
    // The task carries the packet in and names the record's frame as the place for the picture,
    // which is where mppCopyOut looks for it.
    r |= mpp<MPP_RET (*)(MppTask, MppMetaKey, MppPacket)>(mpp_task_meta_set_packet_)(task, KEY_INPUT_PACKET, packet);
    r |= mpp<MPP_RET (*)(MppTask, MppMetaKey, MppFrame)>(mpp_task_meta_set_frame_)(task, KEY_OUTPUT_FRAME,
                                                                                   rec.mpp_frame);
    r |= api->enqueue(rec.mpp_ctx, MPP_PORT_INPUT, task);
    if (r == 0) r |= api->poll(rec.mpp_ctx, MPP_PORT_OUTPUT, MPP_POLL_BLOCK);
    // `task` changes its meaning here: it held the input task and now holds the output task, which
    // the caller must give back to the output port.
    if (r == 0) r |= api->dequeue(rec.mpp_ctx, MPP_PORT_OUTPUT, &task);
  }
  if (r != 0 || !task) {
    OV_REPEAT_FAIL_AS(s_mpp_log[5], kMppFn, "dequeue failed " << r);
    return r != 0 ? r : -1;
  }
  OV_REPEAT_OK_AS(s_mpp_log[5], kMppFn, "dequeue failed " << r);
  return 0;
}

// The decoded frame into the output image; decoded rows are 16-aligned, so
// each row's pixels are copied.
int mppCopyOut(DecodeRecord& rec, OvMat* out) {
  auto get_ptr = mpp<void* (*)(MppBuffer, const char*)>(mpp_buffer_get_ptr_with_caller_);
  MppBuffer decoded = mpp<MppBuffer (*)(MppFrame)>(mpp_frame_get_buffer_)(rec.mpp_frame);
  void* base = decoded ? get_ptr(decoded, "rkmpp_JpegToRgb") : nullptr;
  if (!decoded) {
    OV_REPEAT_FAIL_AS(s_mpp_log[6], kMppFn, "buffer empty");
    return -1;
  }
  if (!base) {
    OV_REPEAT_FAIL_AS(s_mpp_log[7], kMppFn, "base empty");
    return -1;
  }
  OV_REPEAT_OK_AS(s_mpp_log[6], kMppFn, "buffer empty");
  OV_REPEAT_OK_AS(s_mpp_log[7], kMppFn, "base empty");
  OV_LOG_AS(LOG_DEBUG, kMppFn) << " out";
  const size_t rows = static_cast<size_t>(out->rows), cols = static_cast<size_t>(out->cols);
  const size_t channels = static_cast<size_t>(out->channels);
  // For a BGR image 100 pixels wide, row is 300 bytes and stride 112 x 3 = 336, so 36 bytes of
  // padding are skipped after each row.
  const size_t row = cols * channels, stride = align16(cols) * channels;
  const unsigned char* src = static_cast<const unsigned char*>(base);
  unsigned char* dst = static_cast<unsigned char*>(out->data);
  // A width that is a multiple of 16 has no padding, and one copy does for the whole image.
  if (row == stride) {
    std::memcpy(dst, src, row * rows);
  } else {
    for (size_t y = 0; y < rows; ++y) std::memcpy(dst + y * row, src + y * stride, row);
  }
  return 0;
}

// Runs the steps in order, each only if the one before returned 0. Expects an image already
// checked against the JPEG's own size; an unbound MPP entry leaves it as an exception, which
// rkmpp_JpegToRgb catches.
int mppDecode(DecodeRecord& rec, const unsigned char* data, int size, OvMat* out) {
  const size_t rows = static_cast<size_t>(out->rows), cols = static_cast<size_t>(out->cols),
               channels = static_cast<size_t>(out->channels);
  // Used for the frame buffer and the packet buffer alike, so it is also the longest JPEG this
  // path takes.
  const size_t buf_size = align16(cols) * align16(rows) * channels;
  const int32_t format = channels == 3 ? MPP_FMT_BGR888 : channels == 2 ? MPP_FMT_YUV422_UYVY : MPP_FMT_YUV420SP_VU;
  int r = mppOpen(rec);
  if (r == 0) r = mppConfigure(rec, buf_size, format);
  MppPacket packet = nullptr;
  if (r == 0) r = mppPacket(rec, data, size, buf_size, packet);
  if (r != 0) return r;
  // Looked up before the decoder gets any work, so an unbound entry throws while no task is under
  // way.
  auto packet_deinit = mpp<MPP_RET (*)(MppPacket*)>(mpp_packet_deinit_);
  MppTask task = nullptr;
  r = mppRun(rec, packet, task);
  if (r != 0) {
    packet_deinit(&packet);
    return r;
  }
  // The pixels are copied out before the output task goes back, because after that the frame is
  // the decoder's again. The result is only kept for now: a failed copy must return the tasks as
  // well.
  const int result = mppCopyOut(rec, out);
  MppApi* api = rec.mpp_api;
  // Hands the output task back, then takes the input task so that the packet is released before
  // that task returns to its port. The next call's polls rely on both being back.
  api->enqueue(rec.mpp_ctx, MPP_PORT_OUTPUT, task);
  api->dequeue(rec.mpp_ctx, MPP_PORT_INPUT, &task);
  packet_deinit(&packet);
  api->enqueue(rec.mpp_ctx, MPP_PORT_INPUT, task);
  return result;
}

}  // namespace

// Expects a record in *handle, as JpegDecode provides. It is the last resort of the other two
// decoders, so a failure here is final for the call.
int tj_JpegToRgb(const unsigned char* data, int size, OvMat* out, void** handle) {
  static thread_local int save_log = 0, save_log_0 = 0, save_log_1 = 0, save_log_2 = 0;
  LOG_D;
  auto start = std::chrono::steady_clock::now();
  DecodeRecord& rec = *static_cast<DecodeRecord*>(*handle);
  if (!rec.tj_handle) {
    rec.tj_handle = tjInitDecompress();
    if (!rec.tj_handle) {
      OV_REPEAT_FAIL(save_log, "tjInitDecompress failed. error:" << tjGetErrorStr());
      return -1;
    }
  }
  OV_REPEAT_OK(save_log, "tjInitDecompress failed. error:");
  int width = 0, height = 0, sub = 0, cs = 0;
  int r = tjDecompressHeader3(rec.tj_handle, data, static_cast<unsigned long>(size), &width, &height, &sub, &cs);
  if (r < 0) {
    OV_REPEAT_FAIL(save_log_0, "tjDecompressHeader3 failed. error:" << tjGetErrorStr2(rec.tj_handle));
    return -1;
  }
  OV_REPEAT_OK(save_log_0, "tjDecompressHeader3 failed. error:");
  // The decompressor writes width x height pixels as the header gives them, so the caller's buffer
  // must match exactly; nothing is scaled or cropped.
  if (out->cols != width || out->rows != height) {
    OV_REPEAT_FAIL(save_log_1, " input size not match." << width << "," << height);
    return -1;
  }
  OV_REPEAT_OK(save_log_1, " input size not match." << width << "," << height);
  // One channel is the grey image whatever the JPEG's subsampling, so it
  // always fits rows x cols.
  if (out->channels == 1)
    r = tjDecompress2(rec.tj_handle, data, static_cast<unsigned long>(size), static_cast<unsigned char*>(out->data),
                      width, 0, height, TJPF_GRAY, 0);
  else if (out->channels == 3)
    r = tjDecompress2(rec.tj_handle, data, static_cast<unsigned long>(size), static_cast<unsigned char*>(out->data),
                      width, 0, height, TJPF_BGR, 0);
  else
    r = -1;
  // Also catches the -1 set above for a channel count other than 1 or 3.
  if (r < 0) {
    OV_REPEAT_FAIL(save_log_2, "tjDecompress2 from jpeg failed");
    return -1;
  }
  OV_REPEAT_OK(save_log_2, "tjDecompress2 from jpeg failed");
  LOG_I << "turbojpeg " << elapsedMs(start) << "ms";
  return r;
}

int qv_JpegToRgb(const unsigned char* data, int size, OvMat* out, void** handle) {
  auto start = std::chrono::steady_clock::now();
  DecodeRecord& rec = *static_cast<DecodeRecord*>(*handle);
  int r = -1;
  // The caller's buffer holds rows x cols only: a JPEG of another size is
  // left to libjpeg-turbo, which refuses it.
  int w = 0, h = 0;
  // With the entry point unbound the header is not even read, and r stays -1 so that JpegDecode
  // falls back.
  if (qv_JpegToImage2 && jpegSize(rec, data, size, w, h) == 0 && w == out->cols && h == out->rows)
    r = qv_JpegToImage2(&rec.qv_handle, reinterpret_cast<char*>(const_cast<unsigned char*>(data)), size, out);
  LOG_I << "qv_JpegToImage2 " << elapsedMs(start) << "ms";
  return r;
}

int rkmpp_JpegToRgb(const unsigned char* data, int size, OvMat* out, void** handle) {
  LOG_D;
  auto start = std::chrono::steady_clock::now();
  DecodeRecord& rec = *static_cast<DecodeRecord*>(*handle);
  int r = -1;
  // The helpers throw when an MPP entry is not bound. Turned into -1 here, a missing decoder
  // library leads to the fallback instead of an exception in the caller.
  try {
    // The hardware path copies rows x cols from the decoded frame; a JPEG of
    // another size would be read wrongly, so it goes to libjpeg-turbo, which
    // reports the mismatch.
    int w = 0, h = 0;
    if (jpegSize(rec, data, size, w, h) == 0 && w == out->cols && h == out->rows) r = mppDecode(rec, data, size, out);
  } catch (const std::bad_function_call&) {
    r = -1;
  }
  LOG_I << "rk mpp " << elapsedMs(start) << "ms";
  return r;
}

// Returns 0 on success, -4 for a null `handle` and -1 for other failures. The image is checked
// first, so a null `out` together with a null `handle` gives -1.
int JpegDecode(const unsigned char* data, int size, OvMat* out, void** handle) {
  static thread_local int save_log = 0;
  if (!out || !out->data) {
    OV_REPEAT_FAIL(save_log, "input image empty");
    return -1;
  }
  OV_REPEAT_OK(save_log, "input image empty");
  if (!handle) return -4;
  // A positive size is what lets the decoders cast it to unsigned types.
  if (!data || size <= 0 || !validOut(out)) return -1;
  if (!*handle) {
    *handle = new (std::nothrow) DecodeRecord();
    if (!*handle) return -1;
  }
  switch (g_jpeg_decode_mode.load()) {
    case JPEG_DECODE_RKMPP:
      if (rkmpp_JpegToRgb(data, size, out, handle) == 0) return 0;
      LOG_W << "JPEG_DECODE_RKMPP failed, use JPEG_DECODE_TURBOJPEG";
      // One failure is enough, even a JPEG whose size does not match the image: later calls go
      // straight to libjpeg-turbo.
      g_jpeg_decode_mode = JPEG_DECODE_TURBOJPEG;
      break;
    case JPEG_DECODE_QV:
    // Both QV modes take the same path; nothing here passes the difference on.
    case JPEG_DECODE_QV_GPU:
      if (qv_JpegToRgb(data, size, out, handle) == 0) return 0;
      LOG_W << "JPEG_DECODE_QV failed, use JPEG_DECODE_TURBOJPEG";
      g_jpeg_decode_mode = JPEG_DECODE_TURBOJPEG;
      break;
    case JPEG_DECODE_TURBOJPEG: break;
    // An unknown mode fails outright and does not fall back.
    default: return -1;
  }
  return tj_JpegToRgb(data, size, out, handle) == 0 ? 0 : -1;
}

// Accepts a null pointer and an empty handle. Parts that were not made are skipped, so a record
// used by only one decoder is released the same way.
void ReleaseDecodeHandle(void** handle) {
  if (!handle || !*handle) return;
  DecodeRecord* rec = static_cast<DecodeRecord*>(*handle);
  // MPP objects exist only when the decoder library was there to make them.
  if (rec->packet_group && mpp_buffer_group_put_)
    reinterpret_cast<MPP_RET (*)(MppBufferGroup)>(mpp_buffer_group_put_)(rec->packet_group);
  if (rec->frame_group && mpp_buffer_group_put_)
    reinterpret_cast<MPP_RET (*)(MppBufferGroup)>(mpp_buffer_group_put_)(rec->frame_group);
  // Plain casts with null tests stand here in place of mpp(), whose exception would leave the
  // release half done.
  auto put = reinterpret_cast<MPP_RET (*)(MppBuffer, const char*)>(mpp_buffer_put_with_caller_);
  if (rec->packet_buffer && put) put(rec->packet_buffer, "ReleaseDecodeHandle");
  if (rec->frame_buffer && put) put(rec->frame_buffer, "ReleaseDecodeHandle");
  if (rec->mpp_frame && mpp_frame_deinit_) reinterpret_cast<MPP_RET (*)(MppFrame*)>(mpp_frame_deinit_)(&rec->mpp_frame);
  if (rec->mpp_ctx && mpp_destroy_) reinterpret_cast<MPP_RET (*)(MppCtx)>(mpp_destroy_)(rec->mpp_ctx);
  if (rec->tj_handle) tjDestroy(rec->tj_handle);
  if (rec->qv_handle && qv_ReleaseHandle) qv_ReleaseHandle(&rec->qv_handle);
  // With the caller's pointer cleared next, a second release does nothing and a later JpegDecode
  // starts with a new record.
  delete rec;
  *handle = nullptr;
}

}  // namespace ZTAPI
