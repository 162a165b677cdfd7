// Frame partition of the GigE interface: each part of a received frame
// (depth, amplitude, 2-D image, algorithm output) is fetched from the device,
// checked against its block and unpacked into the work frame, which nothing
// else holds: a frame once handed out is never written here.
#include <cstring>
#include <iomanip>
#include <new>
#include <sstream>

#include "algor_wire.h"
#include "image_feature_ids.h"
#include "interface_gige.h"
#include "jpeg_decode.h"
#include "pixel_unpack.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

// Bytes of a block the device handed over.
uint64_t blockLength(const Data& d) { return d.buffer ? std::min(d.data_len, d.capacity) : 0; }

}  // namespace

// The four results are kept in variables and joined only at the end: an || over the calls
// themselves would stop at the first success and leave the remaining parts of the frame unfetched.
// One true part is enough for true, and a depth, amplitude or 2-D stream that is switched off
// counts as true. The raw and dToF blocks do not influence the result.
bool InterfaceGige::partitionData() {
  bool depth = partitionDepth();
  bool amp = partitionAmp();
  bool rgb = partitionRgb();
  bool algor = partitionAlgor();
  partitionSide();
  return depth || amp || rgb || algor;
}

// Raw and dToF blocks are not awaited: the pull marks a new one when it came.
// Taken here, with the frame, so that a later request of this frame never
// gets a block of another pull (one left from before, or the next frame's).
void InterfaceGige::partitionSide() {
  if (!m_device || !workFrame()) return;
  for (int type : {IMG_RAW, IMG_DTOF}) {
    TImgData* record = m_device->record(type);
    Data block;
    // A type that has no record or no block is skipped alone, so a missing raw block does not keep
    // the dToF block from being taken.
    if (!record || !m_device->get_data_ex(*record, block) || !block.buffer) continue;
    HeldBlock& b = type == IMG_RAW ? m_work->raw_block : m_work->dtof_block;
    // The owner shares the buffer's reference count, so no pixels are copied; the plain pointer in
    // b.data is valid only as long as that owner is kept.
    b.owner = std::shared_ptr<const void>(block.buffer, block.buffer.get());
    b.data = block.buffer.get();
    b.width = static_cast<int>(block.width);
    b.height = static_cast<int>(block.height);
  }
}

// Fetches one part on request: 1 is the 2-D image, 2 depth together with amplitude, 3 the
// algorithm output. Any other type gives false before a frame is acquired. For 2 both calls run
// even if the first succeeds. Raw and dToF blocks are not fetched on this path; they come with
// partitionData().
bool InterfaceGige::partitionDataByType(int type) {
  switch (type) {
    case 1: return partitionRgb();
    case 2: {
      bool depth = partitionDepth();
      bool amp = partitionAmp();
      return depth || amp;
    }
    case 3: return partitionAlgor();
    default: return false;
  }
}

// Acquires a frame from the pool at the first need and returns the same one until m_work is given
// up, so the parts fetched one after another end up in one frame. The pointer is borrowed, m_work
// stays the owner, and callers must check it for null.
Frame* InterfaceGige::workFrame() {
  if (!m_work) m_work = m_pool.acquire();
  return m_work.get();
}

// Asks the device whether the depth stream is on, pulls the block, has partitionDepth2() unpack it
// and then stamps the work frame. The stream error tells the two failures apart: OV_E_FRAME_LOSS
// when no block could be pulled, OV_E_IMAGE_PARTITION_ERROR when one came but was refused.
bool InterfaceGige::partitionDepth() {
  if (!m_device || !workFrame()) return false;
  uint32_t on = 0;
  if (m_device->get_one_param(feature::OV_BOOL_ENABLE_3D_DEPTH_STREAM, on, true) != OV_SUCCESS) return false;
  // A stream that is switched off is no failure: true is returned with the work frame's depth
  // image left as it is.
  if (!on) return true;
  Data block;
  if (!m_device->get_img_data_ex(IMG_DEPTH, block)) {
    set_stream_process_error(IMG_DEPTH, OV_E_FRAME_LOSS);
    return false;
  }
  // The length passed on is the smaller of the block's declared length and its buffer's capacity:
  // 1000 declared bytes in a buffer of 800 count as 800.
  bool r = partitionDepth2(block.buffer.get(), static_cast<int>(block.width), static_cast<int>(block.height),
                           block.pixel_format, block.payload_type, blockLength(block));
  m_work->info.depth_data.sensor_timestamp = block.sensor_time;
  m_work->info.depth_data.receive_timestamp = block.recv_time;
  m_work->id.depth_id = block.frame_id;
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " get depthdata.frame_id:" << block.frame_id
                       << " sensor_timestamp:" << block.sensor_time;
  set_stream_process_error(IMG_DEPTH, r ? OV_SUCCESS : OV_E_IMAGE_PARTITION_ERROR);
  return r;
}

// Takes the same course as partitionDepth(), with the amplitude stream's own switch, error slot
// and stamps. The two frame ids are recorded separately and are not compared here.
bool InterfaceGige::partitionAmp() {
  if (!m_device || !workFrame()) return false;
  uint32_t on = 0;
  if (m_device->get_one_param(feature::OV_BOOL_ENABLE_3D_AMP_STREAM, on, true) != OV_SUCCESS) return false;
  if (!on) return true;
  Data block;
  if (!m_device->get_img_data_ex(IMG_AMP, block)) {
    set_stream_process_error(IMG_AMP, OV_E_FRAME_LOSS);
    return false;
  }
  bool r = partitionAmp2(block.buffer.get(), static_cast<int>(block.width), static_cast<int>(block.height),
                         block.pixel_format, block.payload_type, blockLength(block));
  m_work->info.amp_data.sensor_timestamp = block.sensor_time;
  m_work->info.amp_data.receive_timestamp = block.recv_time;
  m_work->id.amp_id = block.frame_id;
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " get ampdata.frame_id:" << block.frame_id
                       << " sensor_timestamp:" << block.sensor_time;
  set_stream_process_error(IMG_AMP, r ? OV_SUCCESS : OV_E_IMAGE_PARTITION_ERROR);
  return r;
}

// One 3-D block into `target` (the work frame's depth or amplitude image).
bool InterfaceGige::partition3D(FrameImage& target, bool depth, const uint8_t* data, int width, int height,
                                uint32_t pixel_format, uint64_t length) {
  // These counters belong to the thread, not to the object: interfaces served by one thread share
  // them. Depth and amplitude count size mismatches apart, while save_log_1 serves both for short
  // blocks.
  static thread_local int save_log = 0, save_log_0 = 0, save_log_1 = 0;
  int& counter = depth ? save_log : save_log_0;
  if (!data || width < 1 || height < 1) return false;
  // Held until the return, so that the expected size is compared, possibly changed and the block
  // unpacked as one step with respect to other holders of this mutex. Being recursive, it may
  // already be held by the calling thread.
  std::lock_guard<std::recursive_mutex> lock(m_3d_mutex);
  const int32_t W = m_3d_width, H = m_3d_height;
  // Multiplied as size_t: the int product of 50000 x 50000, 2.5 billion, would overflow.
  const size_t n = size_t(width) * size_t(height);
  // Two rules for a size that differs from the expected one. With support_preget_size the expected
  // size stands and the block is dropped: 320x240 against an expected 640x480 is refused. Without
  // it the block's size becomes the new expected size and the block is unpacked.
  if (m_device && m_device->get_device_attribute().support_preget_size) {
    const char* lead = depth ? " real image size [" : "[100] real image size [";
    std::ostringstream text;
    text << (depth ? "partitionDepth2 " : "partitionAmp2 ") << m_log_prefix << lead << width << "," << height
         << "] not match expected size [" << W << " ," << H << "]. drop it...";
    const char* op = depth ? "partitionDepth2" : "partitionAmp2";
    if (width != W || height != H) {
      m_partition_error_count++;
      RepeatFailure(counter, LOG_ERROR, __FILE__, __LINE__, op, text.str());
      return false;
    }
    if (counter > 1) RepeatSuccess(counter, __FILE__, __LINE__, op, text.str());
    counter = 0;
  } else if (width != W || height != H || m_image_size.tof_width != uint32_t(width) ||
             m_image_size.tof_height != uint32_t(height)) {
    OV_LOG_RAW(LOG_WARN) << m_log_prefix << (depth ? " init device_tof_width: " : " init amp, device_tof_width: ") << W
                         << " device_tof_height:" << H << " get depthdata width:" << width << " height:" << height;
    // Both records of the size have to change together: the condition above compares the block
    // with each of them, so one left behind would bring every following block of this size into
    // this branch again.
    m_3d_width = width;
    m_3d_height = height;
    m_image_size.tof_width = static_cast<uint32_t>(width);
    m_image_size.tof_height = static_cast<uint32_t>(height);
  }
  // Tested before target is shaped, so a block of an unsupported format leaves the image in the
  // work frame untouched.
  if (!ovwire::pixel::Supported(pixel_format)) {
    m_partition_error_count++;
    OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " not support this pixel_format:" << pixel_format
                          << (depth ? " when partitionDepth" : " when partitionAmp");
    return false;
  }
  // A block shorter than its pixels is refused, never read past.
  if (!ovwire::pixel::Unpack(data, length, pixel_format, n, target.shape<uint16_t>(width, height))) {
    // shape() has already prepared the image for the new block, so the failed unpack must not
    // leave it standing as if it held pixels.
    target.clear();
    m_partition_error_count++;
    OV_REPEAT_FAIL(save_log_1, m_log_prefix << " block of " << length << " bytes too short for " << width << "x"
                                            << height << " pixels");
    return false;
  }
  OV_REPEAT_OK(save_log_1, m_log_prefix << " block too short");
  return true;
}

// Takes the block as plain values and sets neither stamps nor stream errors; these are left to
// partitionDepth(). The work frame is requested again because this method may be entered without
// that one; if a frame is already there, it is the one used.
bool InterfaceGige::partitionDepth2(const uint8_t* data, int width, int height, uint32_t pixel_format,
                                    uint16_t payload_type, uint64_t length) {
  (void)payload_type;
  if (!workFrame()) return false;
  return partition3D(m_work->depth, true, data, width, height, pixel_format, length);
}

// The amplitude counterpart of partitionDepth2(): the false passed on selects the amplitude
// counter and log texts, and the pixels go to the amplitude image.
bool InterfaceGige::partitionAmp2(const uint8_t* data, int width, int height, uint32_t pixel_format,
                                  uint16_t payload_type, uint64_t length) {
  (void)payload_type;
  if (!workFrame()) return false;
  return partition3D(m_work->amp, false, data, width, height, pixel_format, length);
}

// A 2-D block takes one of three ways. With encoding 4 it is JPEG, and is either kept compressed
// (m_2d_format 4) or decoded by partitionRgb2(). With any other encoding its pixel format must
// agree with the encoding and its length must cover the expected image, after which the bytes are
// copied as they came.
bool InterfaceGige::partitionRgb() {
  static thread_local int save_log = 0, save_log_0 = 0, save_log_1 = 0;
  if (!m_device || !workFrame()) return false;
  uint32_t on = 0;
  if (m_device->get_one_param(feature::OV_BOOL_ENABLE_2D_STREAM, on, true) != OV_SUCCESS) return false;
  if (!on) return true;
  const uint32_t encode = m_device->info_value(&DeviceInfo::rgb_encode_type);
  H264Data* frame = nullptr;
  if (!m_device->get_rgb_data(frame, false)) {
    set_stream_process_error(IMG_RGB, OV_E_FRAME_LOSS);
    return false;
  }
  if (!frame) {
    OV_REPEAT_FAIL(save_log, m_log_prefix << "partion rgb error");
    return false;
  }
  OV_REPEAT_OK(save_log, m_log_prefix << "partion rgb error");
  OV_LOG_RAW(LOG_INFO) << m_log_prefix << " get rgbdata.frame_id:" << frame->frame_id
                       << " sensor_time:" << frame->sensor_time;
  Frame& f = *m_work;
  f.info.rgb_data.sensor_timestamp = frame->sensor_time;
  f.info.rgb_data.receive_timestamp = frame->recv_time;
  f.id.rgb_id = frame->frame_id;
  // The device rewrites its 2-D buffer with the next frame: the frame keeps a copy.
  const uint32_t size = std::min<uint32_t>(frame->data_len, static_cast<uint32_t>(frame->data.size()));
  if (encode == 4) {
    if (m_2d_format == 4) {
      // JPEG kept as JPEG.
      f.jpeg.assign(frame->data.data(), size, static_cast<int>(size), 1, 1);
      set_stream_process_error(IMG_RGB, OV_SUCCESS);
      return true;
    }
    bool r = partitionRgb2(frame->data.data(), static_cast<int>(frame->width), static_cast<int>(frame->height), size,
                           frame->payload_type);
    set_stream_process_error(IMG_RGB, r ? OV_SUCCESS : OV_E_IMAGE_PARTITION_ERROR);
    return r;
  }
  // A block in another layout than the encoding says would be read as that
  // encoding's: refused whole.
  if (!ovwire::pixel::TwoDAgrees(encode, frame->pixel_format)) {
    std::ostringstream text;
    text << m_log_prefix << " 2-D block of pixel format 0x" << std::hex << std::uppercase << std::setw(8)
         << std::setfill('0') << frame->pixel_format << std::dec << " refused: 2-D encoding " << encode << " takes "
         << ovwire::pixel::TwoDExpected(encode);
    OV_REPEAT_FAIL_LVL(save_log_1, LOG_ERROR, text.str());
    set_stream_process_error(IMG_RGB, OV_E_IMAGE_PARTITION_ERROR);
    return false;
  }
  OV_REPEAT_OK(save_log_1, m_log_prefix << " 2-D block refused");
  // The frame is read as the processing source image and the frame record's
  // 2-D block: two bytes a pixel for 4:2:2 (two channels), one and a half
  // for 4:2:0 (one channel, the chroma planes below the luma rows), else
  // what the frame's pixel format says (Mono8 one, Mono16 two, colour three
  // a pixel). A shorter frame would be read past its end.
  int channels = 3, value_bytes = 1;
  ovwire::pixel::TwoD(frame->pixel_format, channels, value_bytes);
  // Must follow the TwoD() call, whose values it replaces for the two YUV encodings. Encoding 6
  // becomes two channels of one byte, encoding 5 one channel of one byte.
  if (encode == 5 || encode == 6) channels = encode == 6 ? 2 : 1, value_bytes = 1;
  // Value 2 marks two-byte samples; partitionRgb2() reads this member too and doubles its image
  // size for it.
  m_2d_data_type = value_bytes == 2 ? 2 : 0;
  m_2d_pixel_channels = channels;
  m_2d_value_bytes = value_bytes;
  // Of 4:2:0 the luma rows (the 2-D height counts the chroma rows too while
  // the frames are kept as they come).
  const int rows = encode == 5 ? static_cast<int>(m_image_size.rgb_height) : m_2d_height;
  // Negative sizes are raised to 0 before the conversion, since a negative int would turn into a
  // huge unsigned number. The products are formed in 64 bits.
  const uint64_t width = uint64_t(std::max(0, m_2d_width)), pixels = width * uint64_t(std::max(0, rows));
  // For 640x480, 307200 pixels, this asks for 614400 bytes with encoding 6, 460800 with encoding
  // 5, 921600 for one-byte colour and 614400 for Mono16.
  const uint64_t need = encode == 6   ? pixels * 2
                        : encode == 5 ? ovwire::pixel::PlanarBlockBytes(width, uint64_t(std::max(0, rows)))
                                      : pixels * uint64_t(channels) * uint64_t(value_bytes);
  // A block longer than needed is accepted. The second test matters when a dimension is 0: need is
  // then 0 too, and an empty block would pass.
  if (size >= need && size > 0) {
    OV_REPEAT_OK(save_log_0, m_log_prefix << " data length not correct " << size);
    // 4:2:0 of an odd height: 12 bits a pixel end half-way through the last
    // chroma row; the image is handed out in whole rows, that half neutral.
    const uint64_t whole = encode == 5 ? width * ovwire::pixel::PlanarRows(uint64_t(std::max(0, rows))) : 0;
    // Example for encoding 5 at width 4 with 3 luma rows: 12 pixels at 12 bits are 18 bytes, or
    // four and a half rows of 4. The image is handed out as 5 rows, 20 bytes, and the last 2 are
    // filled with 128, the neutral chroma value. For other encodings whole is 0.
    f.rgb.assign(frame->data.data(), size, m_2d_width, rows, channels, whole, 128);
    set_stream_process_error(IMG_RGB, OV_SUCCESS);
    return true;
  }
  OV_REPEAT_FAIL_LVL(save_log_0, LOG_ERROR, m_log_prefix << " data length not correct " << size);
  // Refused as it came: not a block that did not come.
  set_stream_process_error(IMG_RGB, OV_E_IMAGE_PARTITION_ERROR);
  return false;
}

// Decodes a JPEG block straight into the work frame's 2-D image. The block's own width and height
// are only checked to be positive; the size of the output comes from m_2d_width, m_2d_height and
// m_2d_channels, which therefore have to be set beforehand.
bool InterfaceGige::partitionRgb2(const uint8_t* data, int width, int height, uint32_t size, uint16_t payload_type) {
  static thread_local int save_log = 0, save_log_0 = 0;
  if (!data || width <= 0 || !workFrame()) return false;
  if (height <= 0 || size == 0) return false;
  // Size of the decoded image, 640 x 480 x 3 = 921600 bytes for instance. The first factor is 64
  // bits wide, so the product is not formed in int.
  int64_t bytes = int64_t(std::max(0, m_2d_width)) * std::max(0, m_2d_height) * std::max(1, m_2d_channels);
  if (m_2d_data_type == 2) bytes *= 2;
  // An image beyond the int range is turned into size 0, which makes any block fail the comparison
  // below.
  if (bytes > INT32_MAX) bytes = 0;
  if (bytes < static_cast<int64_t>(size)) m_partition_error_count++;
  // Compressed data has to be strictly smaller than the image it decodes to: for an image of
  // 921600 bytes, a block of 921600 is refused and one of 921599 goes on.
  if (static_cast<int64_t>(size) >= bytes) {
    OV_REPEAT_FAIL(save_log, m_log_prefix << " rgb size abnormal, rgbsize:" << size);
    return false;
  }
  OV_REPEAT_OK(save_log, m_log_prefix << " rgb size abnormal, rgbsize:" << size);
  // The mask clears bit 14 of the payload type, so 0x4006 is handled like 6.
  const uint16_t kind = payload_type & 0xBFFF;
  if (kind != 6 && kind != 7) return true;
  const uint32_t rotate = m_device ? m_device->info_value(&DeviceInfo::rotate) : 0;
  // Rotations 1 and 3 swap the sides of the output: a configured 640x480 image is laid out with
  // 640 rows and 480 columns.
  const bool quarter = rotate == 1 || rotate == 3;
  OvMat dst;
  dst.rows = quarter ? m_2d_width : m_2d_height;
  dst.cols = quarter ? m_2d_height : m_2d_width;
  dst.depth = 0;
  dst.channels = m_2d_channels;
  dst.step = 0;
  dst.flag = 1;
  FrameImage& rgb = m_work->rgb;
  // dst borrows the frame's own memory, so the decoder writes into the frame without a copy in
  // between. The size is verified first because the decoder is handed just a pointer and
  // dimensions.
  dst.data = rgb.shape<uint8_t>(dst.cols, dst.rows, dst.channels);
  if (!dst.data || rgb.bytes() < size_t(bytes)) {
    rgb.clear();
    return false;
  }
  if (JpegDecode(data, static_cast<int>(size), &dst, &m_jpeg_handle) != 0) {
    // A failed decode may have written part of the image; clearing it keeps that part out of the
    // frame.
    rgb.clear();
    m_partition_error_count++;
    OV_REPEAT_FAIL(save_log_0, m_log_prefix << " JpegToRgb error");
    return false;
  }
  OV_REPEAT_OK(save_log_0, m_log_prefix << " JpegToRgb error");
  if (quarter && qv_RotateImage) qv_RotateImage(&dst, true);
  // A rotation may hand back an image of its own: the frame keeps a copy.
  if (dst.data != rgb.data<uint8_t>()) keepInFrame(rgb, dst);
  return true;
}

// Reads the algorithm mode from the device, pulls the algorithm block and lets partitionAlgor2()
// sort it by payload. Unlike a switched-off image stream, mode 0 gives false, so by itself it does
// not make partitionData() succeed.
bool InterfaceGige::partitionAlgor() {
  static thread_local int save_log = 0;
  if (!m_device || !workFrame()) return false;
  uint32_t mode = 0;
  if (m_device->get_one_param(feature::OV_INT_ALGORITHM_MODE, mode, true) != OV_SUCCESS) return false;
  // Stored before the block is unpacked, because partitionAlgor2() checks the payload type against
  // this member.
  m_algor_mode = mode;
  if (mode == 0) return false;
  Data block;
  if (!m_device->get_img_data_ex(IMG_ALGOR, block)) return false;
  bool r = partitionAlgor2(block.buffer.get(), static_cast<int>(block.width), static_cast<int>(block.height),
                           block.pixel_format, block.payload_type, blockLength(block));
  if (!r) {
    // The outputs still hold the last partitioned block: its stamps stay with them.
    OV_REPEAT_FAIL(save_log, m_log_prefix << " partion app error");
    return false;
  }
  OV_REPEAT_OK(save_log, m_log_prefix << " partion app error");
  m_work->info.app_data.sensor_timestamp = block.sensor_time;
  m_work->info.app_data.receive_timestamp = block.recv_time;
  m_work->id.app_id = block.frame_id;
  return true;
}

// The payload type decides which output of the work frame is filled: image payloads go to algor
// and need mode 2 or 3, avoidance results need mode 4, and types without a case of their own go to
// custom whatever the mode is. Width times height is a byte count here, not a number of pixels.
bool InterfaceGige::partitionAlgor2(const uint8_t* data, int width, int height, uint32_t pixel_format,
                                    uint16_t payload_type, uint64_t length) {
  namespace aw = ovwire::algor;
  static thread_local int save_log = 0, save_log_0 = 0, save_log_1 = 0;
  (void)pixel_format;
  if (!data || width <= 0 || height <= 0) {
    OV_REPEAT_FAIL(save_log, m_log_prefix << "algordata == nullptr || width <= 0 || height <= 0");
    return false;
  }
  OV_REPEAT_OK(save_log, m_log_prefix << "algordata == nullptr || width <= 0 || height <= 0");
  if (!workFrame()) return false;
  Frame& f = *m_work;
  // The declared size must lie within the block.
  const uint64_t len = uint64_t(width) * uint64_t(height);
  // A block declared as 2000x10 needs 20000 bytes, so one of 16000 is refused. The upper limit
  // leaves room for the default case, which stores the length as an int32_t and puts 4 bytes in
  // front of the data.
  if (len > length || len > uint64_t(INT32_MAX) - 4) {
    m_partition_error_count++;
    OV_REPEAT_FAIL(save_log_1, m_log_prefix << " algorithm block of " << length << " bytes shorter than " << width
                                            << "x" << height);
    return false;
  }
  OV_REPEAT_OK(save_log_1, m_log_prefix << " algorithm block too short");
  // Shared exit for a payload type that does not fit the current algorithm mode: it counts the
  // error, logs it and supplies the false to return.
  auto refuse = [&] {
    m_partition_error_count++;
    OV_REPEAT_FAIL(save_log_0, m_log_prefix << " partitionAlgor2 error, m_algor_mode:" << m_algor_mode
                                            << " payload:" << payload_type);
    return false;
  };
  switch (payload_type) {
    case aw::kPayloadImage3:
    case aw::kPayloadImage4:
      if (m_algor_mode != 2 && m_algor_mode != 3) return refuse();
      OV_REPEAT_OK(save_log_0, m_log_prefix << " partitionAlgor2 error");
      f.algor.resize(len);
      LOG_D << "new memory " << len;
      std::memcpy(f.algor.data(), data, len);
      LOG_D << "memcpy " << len;
      return true;
    // Given up without an error count or log entry, and with the outputs in the frame unchanged.
    case aw::kPayloadAvoidIo: return false;
    case aw::kPayloadAvoidance: {
      if (m_algor_mode != 4) return refuse();
      OV_REPEAT_OK(save_log_0, m_log_prefix << " partitionAlgor2 error");
      f.avoidance.reset();
      aw::AvoidanceView v;
      if (aw::ParseAvoidance(data, len, v) != aw::ParseResult::Ok) {
        m_partition_error_count++;
        OV_LOG_RAW(LOG_ERROR) << m_log_prefix << " avoidance block of " << len << " bytes shorter than its counts";
        return false;
      }
      std::shared_ptr<OvAvoidanceOutputN> out;
      try {
        // The two arrays are raw pointers inside the record, so the deleter has to free them along
        // with it. This also covers the early returns below, where only one array, or neither, has
        // been allocated; delete[] on a null pointer does nothing.
        out.reset(new OvAvoidanceOutputN(), [](OvAvoidanceOutputN* p) {
          delete[] p->cloud_output;
          delete[] p->obstacleBoxs;
          delete p;
        });
      } catch (const std::exception& e) {
        OV_LOG_RAW(LOG_ERROR) << m_log_prefix << "Exception caught::" << e.what();
        return false;
      }
      out->result = v.result;
      // With a result other than 0 only the result code is carried over: header, points, boxes and
      // trailer are not copied, yet the record is still handed to the frame and the call succeeds.
      if (v.result == 0) {
        std::memcpy(out->header, v.header, aw::kHeaderBytes);
        out->number_3d = v.number_3d;
        if (v.number_3d > 0) {
          // These allocations lie outside the try block above, so they use nothrow and are checked
          // for null. A count of 0 allocates nothing.
          out->cloud_output = new (std::nothrow) uint8_t[aw::kPointBytes * v.number_3d];
          if (!out->cloud_output) {
            OV_LOG_RAW(LOG_ERROR) << m_log_prefix << "m_avoidout2->number_3d:" << v.number_3d
                                  << " cloud_output allocation failed: out of memory";
            return false;
          }
          std::memcpy(out->cloud_output, v.points, aw::kPointBytes * v.number_3d);
        }
        out->number_box = v.number_box;
        if (v.number_box > 0) {
          out->obstacleBoxs = new (std::nothrow) uint8_t[aw::kBoxBytes * v.number_box];
          if (!out->obstacleBoxs) {
            OV_LOG_RAW(LOG_ERROR) << m_log_prefix << "m_avoidout2->number_box:" << v.number_box
                                  << " obstacleBoxs allocation failed: out of memory";
            return false;
          }
          std::memcpy(out->obstacleBoxs, v.boxes, aw::kBoxBytes * v.number_box);
        }
        std::memcpy(out->trailer, v.trailer, aw::kTrailerBytes);
      }
      // The record enters the frame only here, after the copies are complete; a return before this
      // line releases the partly filled record through its deleter.
      f.avoidance = std::move(out);
      return true;
    }
    default: {
      // The custom output carries its own length in front, in the host's byte order: a block of
      // 100 bytes gives 104, the first four holding the number 100.
      const int32_t n = static_cast<int32_t>(len);
      f.custom.resize(len + 4);
      std::memcpy(f.custom.data(), &n, 4);
      std::memcpy(f.custom.data() + 4, data, len);
      return true;
    }
  }
}

}  // namespace ZTAPI
