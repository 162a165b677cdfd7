// Received GVSP blocks through the frame partition: datagrams go to the
// stream callback (deal_gvsp_data) as in cam_fuzz_gvsp; whenever a block
// completes, the frame is taken (get_one_frame, streaming with synchronised
// frames and a 1 ms wait) and the interface takes it apart as GetNewFrame
// does (partitionDepth,
// partitionAmp, partitionRgb, partitionAlgor, partitionSide: get_img_data_ex and
// get_rgb_data, then the pixel unpacking sized by the leader's width, height
// and pixel format). A new interface and device per input.
// Input: seven bytes of set-up, then an input of cam_fuzz_gvsp (its flag
// byte, packet size, reported sizes and datagrams).
//   0: bit 0 the colour stream is JPEG, bit 1 the camera announces its
//      sizes beforehand, bit 2 the colour image is turned a quarter, bit 3
//      the host keeps JPEG frames as JPEG;
//   1: bits 0-2 the depth, amplitude and colour streams are on, bits 3-5
//      the algorithm mode (modulo 5);
//   2: the 2-D output format (bits 0-1: BGR, YUV 4:2:2, Mono16, grey), the
//      raw colour encoding (bits 2-3: raw, 4:2:0, 4:2:2) and the channels
//      the frame record announces (bit 4: one, else three);
//   3-6: the 3-D and 2-D sizes the interface expects (each byte times 8;
//      the luma rows of 4:2:0 one less for an odd byte 6).
// Checks after every part taken: what the interface announces (its 3-D
// size, its 2-D size, channels and element size, the algorithm output's
// length) fits the buffer it hands out, and the depth and amplitude pixels
// equal an unpacking of the block's bytes written here from the published
// bit layouts; a raw 2-D frame and the algorithm blocks are the block's bytes,
// and a raw 2-D frame is taken only in a pixel format its encoding sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "../tests/device_gige_access.h"
#include "device_gige.h"
#include "feature_ids.h"
#include "fuzz_quiet.h"
#include "interface_gige.h"
#include "pixel_unpack.h"

namespace {

namespace px = ovwire::pixel;
using ZTAPI::Data;
using ZTAPI::InterfaceGige;

constexpr size_t kSetup = 7, kGvspSetup = 11;
constexpr int kDepth = 1, kAmp = 2, kRgb = 4, kAlgor = 5;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The newest block the part will take, when there is one.
bool Pending(ZTAPI::DeviceGige& dev, int type, Data& out) {
  ZTAPI::TImgData* r = dev.record(type);
  if (!r) return false;
  std::lock_guard<std::mutex> g(r->mutex);
  if (!r->is_new_data || !r->frame.buffer) return false;
  out = r->frame;
  return true;
}

uint64_t Length(const Data& d) { return std::min(d.data_len, d.capacity); }

// Sample i of a block by the formats' bit layouts: Mono12p is a little-endian
// bit stream of 12-bit samples; Mono12Packed puts each sample's high eight
// bits in its own byte and the two low nibbles in the middle byte of a group.
uint16_t Sample(const uint8_t* b, uint32_t format, size_t i) {
  switch (format) {
    case px::kMono8:
    case px::kMono8s: return b[i];
    case px::kMono12: return static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    case px::kMono12p: {
      const size_t bit = 12 * i;
      const uint32_t word = b[bit / 8] | (uint32_t(b[bit / 8 + 1]) << 8);
      return static_cast<uint16_t>((word >> (bit % 8)) & 0xFFF);
    }
    case px::kMono12Packed: {
      const uint8_t* g = b + 3 * (i / 2);
      return static_cast<uint16_t>(i % 2 == 0 ? (g[0] << 4) | (g[1] & 0x0F) : (g[2] << 4) | (g[1] >> 4));
    }
    default: Fail("unpacked an unsupported format");
  }
}

void Check3D(InterfaceGige& gige, const Data& block, const ZTAPI::FrameImage& image) {
  const size_t n = size_t(gige.m_3d_width) * size_t(gige.m_3d_height);
  const uint16_t* buffer = image.data<uint16_t>();
  if (gige.m_3d_width < 1 || gige.m_3d_height < 1 || image.count<uint16_t>() < n) Fail("3-D image larger than its buffer");
  if (uint32_t(gige.m_image_size.tof_width) != uint32_t(gige.m_3d_width) && !gige.m_device->get_device_attribute().support_preget_size)
    Fail("3-D size announced differs from the one unpacked");
  if (px::BytesFor(block.pixel_format, n) > Length(block)) Fail("3-D pixels read past the block");
  for (size_t i = 0; i < n; ++i)
    if (buffer[i] != Sample(block.buffer.get(), block.pixel_format, i)) Fail("3-D pixel differs from the block");
}

void CheckRgb(InterfaceGige& gige, const Data& block, bool jpeg) {
  const uint64_t pixels = uint64_t(std::max(0, gige.m_2d_width)) * uint64_t(std::max(0, gige.m_2d_height));
  const ZTAPI::FrameImage& rgb = gige.workFrame()->rgb;
  // What the frame's readers take from it: the processing source image
  // reads 4:2:2 and 4:2:0 frames as such, others as the frame record's 2-D
  // block (the channels and value size of the frame's pixel format).
  const uint32_t encode = gige.m_device->info().rgb_encode_type;
  // 4:2:0 in whole rows of the width: the luma rows, then the chroma rows
  // counted up; what the block lacks of them (half a chroma row of an odd
  // height) is neutral.
  const uint64_t width = uint64_t(std::max(0, gige.m_2d_width)), luma = gige.m_image_size.rgb_height;
  const uint64_t announced = encode == 6   ? pixels * 2
                             : encode == 5 ? width * px::PlanarRows(luma)
                                           : pixels * uint64_t(rgb.channels()) * uint64_t(gige.m_2d_value_bytes);
  if (encode == 5 && !jpeg && Length(block) < px::PlanarBlockBytes(width, luma))
    Fail("4:2:0 frame shorter than 12 bits a pixel taken");
  if (encode == 5 && !jpeg)
    for (uint64_t i = Length(block); i < announced; ++i)
      if (rgb.data<uint8_t>()[i] != 128) Fail("4:2:0 rows beyond the block not neutral");
  if (rgb.empty()) Fail("2-D frame taken without pixels");
  if (jpeg) {
    if (rgb.bytes() < pixels * gige.m_2d_channels) Fail("decoded 2-D image larger than its buffer");
    return;
  }
  if (rgb.bytes() < announced) Fail("raw 2-D frame shorter than the image announced");
  if (!px::TwoDAgrees(encode, block.pixel_format)) Fail("raw 2-D frame taken in another layout than its encoding");
  const uint64_t n = std::min<uint64_t>(Length(block), rgb.bytes());
  if (n && std::memcmp(rgb.data<uint8_t>(), block.buffer.get(), n) != 0) Fail("raw 2-D frame differs from the block");
  // Every byte announced is readable (the sanitizer reports it otherwise).
  volatile uint8_t last = announced ? rgb.data<uint8_t>()[announced - 1] : 0;
  (void)last;
}

void CheckAlgor(InterfaceGige& gige, const Data& block) {
  const uint16_t type = block.payload_type;
  const uint8_t* bytes = block.buffer.get();
  if (type == 0x8003 || type == 0x8004) {
    const std::vector<uint8_t>& algor = gige.workFrame()->algor;
    const size_t len = algor.size();
    if (len > Length(block) || (len && std::memcmp(algor.data(), bytes, len) != 0))
      Fail("algorithm image differs from the block");
  } else if (type != 0x8005 && !gige.workFrame()->custom.empty()) {
    const std::vector<uint8_t>& rec = gige.workFrame()->custom;
    int32_t stored = 0;
    std::memcpy(&stored, rec.data(), 4);
    const size_t len = rec.size() - 4;
    if (stored < 0 || size_t(stored) != len || len > Length(block)) Fail("custom record sized wrongly");
    if (len && std::memcmp(rec.data() + 4, bytes, len) != 0) Fail("custom record differs from the block");
  }
}

// The four parts in GetNewFrame's order, each checked.
void TakeFrame(InterfaceGige& gige) {
  ZTAPI::DeviceGige& dev = *gige.m_device;
  Data block;
  if (Pending(dev, kDepth, block) && gige.partitionDepth()) Check3D(gige, block, gige.workFrame()->depth);
  if (Pending(dev, kAmp, block) && gige.partitionAmp()) Check3D(gige, block, gige.workFrame()->amp);
  const bool jpeg = dev.info().rgb_encode_type == 4;
  const bool raw_taken = Pending(dev, kRgb, block);
  if (!gige.workFrame()) Fail("no frame to take into");
  gige.workFrame()->rgb.clear();
  if (gige.partitionRgb() && !gige.workFrame()->rgb.empty() && raw_taken) CheckRgb(gige, block, jpeg);
  const bool algor = Pending(dev, kAlgor, block);
  if (gige.partitionAlgor() && algor) CheckAlgor(gige, block);
  gige.partitionSide();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (size < kSetup + kGvspSetup) return 0;
  const uint8_t* setup = data;
  const uint8_t* gvsp = data + kSetup;
  InterfaceGige gige;
  int32_t type = 1005;
  gige.m_device.reset(new ZTAPI::DeviceGige(type, 0));
  ZTAPI::DeviceGige& dev = *gige.m_device;
  // Colour encodings: JPEG, else raw, 4:2:0 or 4:2:2 (bits 2-3 of byte 2).
  static const uint32_t kEncode[4] = {0, 5, 6, 0};
  dev.info().rgb_encode_type = ((setup[0] & 1) || (gvsp[0] & 1)) ? 4 : kEncode[(setup[2] >> 2) & 3];
  gige.m_image_process_info.rgb_channels = (setup[2] & 16) ? 1 : 3;
  dev.get_device_attribute().support_preget_size = setup[0] & 2;
  dev.info().rotate = (setup[0] & 4) ? 1 : 0;
  gige.m_2d_format = (setup[0] & 8) ? 4 : 8;
  // The 2-D output format as the capability set-up maps it.
  static const int32_t kChannels[4] = {3, 2, 1, 1}, kElement[4] = {0, 0, 2, 0};
  gige.m_2d_channels = kChannels[setup[2] & 3];
  gige.m_2d_data_type = kElement[setup[2] & 3];
  gige.m_3d_width = setup[3] * 8;
  gige.m_3d_height = setup[4] * 8;
  gige.m_2d_width = setup[5] * 8;
  gige.m_2d_height = setup[6] * 8;
  // The luma rows of 4:2:0 (odd for an odd byte), which its 2-D height counts with the chroma rows.
  gige.m_image_size.rgb_width = uint32_t(gige.m_2d_width);
  gige.m_image_size.rgb_height = uint32_t(setup[6] * 8 - (setup[6] & 1));
  if (dev.info().rgb_encode_type == 5) gige.m_2d_height = int32_t(px::PlanarRows(gige.m_image_size.rgb_height));
  std::unordered_map<int32_t, uint32_t> params = {
      {ZTAPI::feature::OV_BOOL_ENABLE_3D_DEPTH_STREAM, setup[1] & 1},
      {ZTAPI::feature::OV_BOOL_ENABLE_3D_AMP_STREAM, (setup[1] >> 1) & 1},
      {ZTAPI::feature::OV_BOOL_ENABLE_2D_STREAM, (setup[1] >> 2) & 1},
      {ZTAPI::feature::OV_INT_ALGORITHM_MODE, ((setup[1] >> 3) & 7) % 5},
      // Sizes the camera reported (registers of the depth, colour, raw and
      // dToF images), as cam_fuzz_gvsp sets them.
      {1021, gvsp[3] * 8u}, {1022, gvsp[4] * 8u}, {1041, gvsp[5] * 8u}, {1042, gvsp[6] * 8u},
      {1512, gvsp[7] * 8u}, {1513, gvsp[8] * 8u}, {1080, gvsp[9] * 8u}, {1081, gvsp[10] * 8u}};
  dev.update_params(params);
  const unsigned algor_on = ((setup[1] >> 3) & 7) % 5 != 0 ? 8u : 0u;
  ZTAPI::DeviceGigeTestAccess::streams(dev, true, (setup[1] & 7u) | algor_on);
  auto notified = [&dev] {
    uint64_t sum = 0;
    for (int t : {kDepth, kAmp, kRgb, kAlgor}) sum += dev.get_stream_event(t)->notify_count;
    return sum;
  };
  size_t off = kSetup + kGvspSetup;
  while (off + 2 <= size) {
    size_t n = (size_t(data[off]) << 8) | data[off + 1];
    off += 2;
    if (n > size - off) n = size - off;
    std::vector<unsigned char> datagram(data + off, data + off + n);
    int len = static_cast<int>(n);
    const uint64_t before = notified();
    dev.deal_gvsp_data("127.0.0.1", n ? datagram.data() : nullptr, len, nullptr, nullptr);
    if (notified() != before) {
      dev.get_one_frame(1);
      TakeFrame(gige);
    }
    off += n;
  }
  ZTAPI::DeviceGigeTestAccess::streams(dev, false, 0);
  return 0;
}
