// GVSP side of the camera emulator: once the start register 0x10000000 is 1,
// sends synthetic frames from port 3959 to what the stream-channel registers
// say (one channel, or four when register 0x0904 reports more than one),
// with switches that drop, reorder, duplicate or mark packets, change a
// trailer or fall silent.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gige_emulator.h"
#include "paced_sender.h"

namespace ovemu {

struct StreamConfig {
  bool depth = true;       // type 1, Mono16, z = 1000 + x + 2y
  bool amplitude = true;   // type 2, Mono16, (x*y) mod 4096
  bool amplitude_first = false;  // the amplitude block before the depth block
  bool raw = false;        // type 3, Mono12Packed of the amplitude
  bool jpeg = false;       // 2-D colour as JPEG blocks (payload type 6) of `jpeg_bytes`
  bool algorithm = false;  // algorithm output (payload type 0x8002) of `algorithm_bytes`
  uint32_t width = 640;
  uint32_t height = 480;
  int fps = 20;
  bool extended_ids = false;
  uint32_t interference = 0;            // flag in depth leaders
  uint32_t depth_format = 0x01100007;   // pixel format announced for depth and amplitude
  uint16_t algorithm_payload = 0x8002;  // payload type of the algorithm block
  std::vector<uint8_t> jpeg_bytes;
  std::vector<uint8_t> algorithm_bytes;
  // When not empty: frame n sends algorithm_blocks[n % size] in place of algorithm_bytes.
  std::vector<std::vector<uint8_t>> algorithm_blocks;
  std::vector<uint8_t> depth_bytes;  // when not empty: the depth block as sent, in place of the ramp
  bool dtof = false;  // type 7, Mono16 of the depth image
  // Uncompressed 2-D colour block (payload type 1) of `twod_image_type`
  // (4 packed, 14 planar 4:2:0), twod_width x twod_height pixels.
  std::vector<uint8_t> twod_bytes;
  uint16_t twod_image_type = 4;
  uint32_t twod_format = 0;
  uint32_t twod_width = 0;
  uint32_t twod_height = 0;
};

struct StreamFaults {
  int image_type = 0;           // blocks the switches apply to (0: all)
  std::set<uint32_t> drop_ids;  // packet ids never sent
  bool reorder = false;         // payload packets sent in reverse order
  bool duplicate = false;       // every payload packet sent twice
  bool mark_resent = false;     // payload packets carry status 0x0100
  bool wrong_trailer = false;   // trailer with another payload type
  bool silent = false;          // nothing is sent
  int frames = -1;              // apply to this many frames (-1: all)
  double loss = 0;              // drop each packet with this probability (fixed seed)
};

class GvspStreamer {
 public:
  GvspStreamer(GigeEmulator& emulator, StreamConfig config = StreamConfig());
  ~GvspStreamer();
  GvspStreamer(const GvspStreamer&) = delete;
  GvspStreamer& operator=(const GvspStreamer&) = delete;

  bool Start();
  void Stop();
  void SetFaults(const StreamFaults& faults);
  void SetConfig(const StreamConfig& config);
  // While held, the paced loop sends nothing: frames go out only through
  // SendFrame. Hold(true) returns after any frame being sent is complete.
  void Hold(bool on);
  // Sends one whole frame from the caller's thread; false while the start
  // register is not 1.
  bool SendFrame();
  uint32_t FramesSent() const { return frames_sent_; }
  uint32_t LastFrameId() const { return frame_id_; }

  static std::vector<uint8_t> DepthImage(uint32_t width, uint32_t height);      // Mono16, little-endian
  static std::vector<uint8_t> AmplitudeImage(uint32_t width, uint32_t height);  // Mono16, little-endian
  static std::vector<uint8_t> PackMono12(const std::vector<uint8_t>& mono16);

 private:
  void pacedStep();
  void sendFrame();
  void sendBlock(int channel, uint16_t image_type, uint16_t payload_type, uint32_t pixel_format,
                 const std::vector<uint8_t>& bytes, bool faulty, uint32_t width = 0, uint32_t height = 0);

  GigeEmulator& emu_;
  StreamConfig cfg_;
  StreamFaults faults_;
  StreamFaults faults_send_;  // switches of the frame being sent
  mutable std::mutex mu_;
  std::mutex send_mu_;  // one frame at a time; taken before mu_
  bool held_ = false;   // guarded by send_mu_
  PacedSender sender_;
  std::atomic<uint32_t> frames_sent_{0};
  std::atomic<uint32_t> frame_id_{0};
  uint64_t block_id_ = 0;
  uint64_t rng_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace ovemu
