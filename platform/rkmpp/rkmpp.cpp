// Stand-in for the Rockchip MPP decoder library: MJPEG decoding through the
// task queues, done by libjpeg-turbo. Frames are delivered with rows and
// heights rounded up to 16, in the output format asked for by the control
// call. OV_RKMPP_FAIL=create|buffer|dequeue makes that group of calls fail.
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ov_rkmpp.h"
#include "ov_rkmpp_test.h"

// C linkage keeps the names unmangled and the visibility exports them, so that a run-time loader
// can find them by name.
#define MPP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards the call list and the object count only; contexts and their tasks have no lock, so one
// context should not be used from two threads at once.
std::mutex g_lock;
std::string g_calls;
int g_live = 0;

void note(const char* name) {
  std::lock_guard<std::mutex> lk(g_lock);
  if (!g_calls.empty()) g_calls += ',';
  g_calls += name;
}

void live(int delta) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_live += delta;
}

// The variable is read on each call, so a test can switch a failure on and off while running. The
// whole text is compared, so one group can fail at a time.
bool failing(const char* what) {
  const char* v = std::getenv("OV_RKMPP_FAIL");
  return v && std::strcmp(v, what) == 0;
}

// The size is fixed when the buffer is created, so pointers into mem stay valid until the buffer
// is put back.
struct Buffer {
  std::vector<unsigned char> mem;
};
struct Group {
  int type;
};
// Borrows the bytes it points to; deleting a packet does not free them.
struct Packet {
  unsigned char* data = nullptr;
  size_t size = 0;
  bool eos = false;
};
struct Frame {
  Buffer* buffer = nullptr;
};
struct Task {
  Packet* packet = nullptr;
  Frame* frame = nullptr;
  bool decoded = false;
};
// Carries settings to and from a context by value; changing it has no effect on a context until
// the set command is sent.
struct DecCfg {
  uint32_t split_parse = 0;
};

// Holds a single task, so one picture is in flight at a time. The task goes from the pool to the
// caller, back through decoding to the output port, and to the caller again; the three flags below
// record where it is.
struct Context {
  MppApi api{};
  bool inited = false;
  int format = MPP_FMT_YUV420SP_VU;
  uint32_t split_parse = 0;
  Task task;
  bool task_out = false;   // the input task is held by the caller
  bool out_ready = false;  // a decoded task waits on the output port
  bool out_held = false;
};

Context* ctx_of(MppCtx c) { return static_cast<Context*>(c); }

// Rounds up to a multiple of 16: 1080 becomes 1088, and 1920 stays.
size_t align16(size_t v) { return (v + 15) / 16 * 16; }

// Decodes the task's packet into its frame's buffer; 0 on success.
int decode(Context& c, Task& t) {
  // A task needs compressed bytes and a frame with a buffer attached; the decoder does not
  // allocate an output buffer by itself.
  if (!t.packet || !t.frame || !t.frame->buffer || !t.packet->data) return -1;
  tjhandle tj = tjInitDecompress();
  if (!tj) return -1;
  int w = 0, h = 0, sub = 0, cs = 0;
  int r = tjDecompressHeader3(tj, t.packet->data, static_cast<unsigned long>(t.packet->size), &w, &h, &sub, &cs);
  if (r < 0 || w <= 0 || h <= 0) {
    tjDestroy(tj);
    return -1;
  }
  // Row length and row count of the padded picture, in pixels: 640 x 360 is stored as 640 x 368.
  // The chroma offsets below are based on these, not on w and h.
  size_t hs = align16(w), vs = align16(h);
  std::vector<unsigned char>& out = t.frame->buffer->mem;
  if (c.format == MPP_FMT_BGR888) {
    // The decompressor is not told how large the target is, so the size has to be checked first;
    // 640 x 368 needs 706560 bytes in this format.
    if (out.size() < hs * vs * 3)
      r = -1;
    else
      r = tjDecompress2(tj, t.packet->data, static_cast<unsigned long>(t.packet->size), out.data(), w,
                        static_cast<int>(hs * 3), h, TJPF_BGR, 0);
  } else {
    // Grey plane first (the luma of both YUV layouts), then the chroma.
    std::vector<unsigned char> bgr(static_cast<size_t>(w) * h * 3);
    // A pitch of 0 means rows without padding, which the pixel lookup below assumes.
    r = tjDecompress2(tj, t.packet->data, static_cast<unsigned long>(t.packet->size), bgr.data(), w, 0, h, TJPF_BGR, 0);
    auto yuv = [&](int x, int y, int& Y, int& U, int& V) {
      const unsigned char* p = &bgr[(static_cast<size_t>(y) * w + x) * 3];
      int b = p[0], g = p[1], rr = p[2];
      // Fixed-point weights that sum to 256, with 128 added for rounding, so white stays 255. The
      // chroma weights sum to 0, so any grey gives 128 for both U and V.
      Y = (77 * rr + 150 * g + 29 * b + 128) >> 8;
      U = ((-43 * rr - 85 * g + 128 * b + 128) >> 8) + 128;
      V = ((128 * rr - 107 * g - 21 * b + 128) >> 8) + 128;
    };
    if (r == 0 && c.format == MPP_FMT_YUV420SP_VU) {
      if (out.size() < hs * vs) r = -1;
      for (int y = 0; r == 0 && y < h; ++y)
        for (int x = 0; x < w; ++x) {
          int Y, U, V;
          yuv(x, y, Y, U, V);
          out[y * hs + x] = static_cast<unsigned char>(Y);
          // The V, U pairs follow the padded luma plane, one row for two picture rows. Pixel (7,
          // 5) uses chroma row 2 at byte 6, the same pair as its neighbour (6, 5). The last pixel
          // written in each 2 x 2 block sets the pair; nothing is averaged.
          size_t vu = hs * vs + (y / 2) * hs + (x & ~1);
          // The size check above covers luma only, so a buffer without room for the chroma still
          // gets its grey picture.
          if (vu + 1 < out.size()) {
            out[vu] = static_cast<unsigned char>(V);
            out[vu + 1] = static_cast<unsigned char>(U);
          }
        }
    } else if (r == 0 && c.format == MPP_FMT_YUV422_UYVY) {
      if (out.size() < hs * vs * 2) r = -1;
      for (int y = 0; r == 0 && y < h; ++y)
        for (int x = 0; x < w; ++x) {
          int Y, U, V;
          yuv(x, y, Y, U, V);
          unsigned char* q = &out[y * hs * 2 + x * 2];
          // Even pixels store U and odd ones V, each followed by its own luma, which gives the
          // byte order U, Y, V, Y for two pixels.
          q[0] = static_cast<unsigned char>((x & 1) ? V : U);
          q[1] = static_cast<unsigned char>(Y);
        }
    } else if (r == 0) {
      r = -1;
    }
  }
  tjDestroy(tj);
  return r < 0 ? -1 : 0;
}

// The input port is ready while the caller does not hold the task, the output port once a decoded
// picture waits.
MPP_RET api_poll(MppCtx c, int port, int timeout) {
  note("poll");
  (void)timeout;
  Context* x = ctx_of(c);
  if (!x || failing("dequeue")) return -1;
  // Never blocks: a port with nothing to hand out is an error instead.
  if (port == MPP_PORT_INPUT) return x->task_out ? -1 : 0;
  return x->out_ready ? 0 : -1;
}

MPP_RET api_dequeue(MppCtx c, int port, MppTask* task) {
  note("dequeue");
  Context* x = ctx_of(c);
  if (!x || !task || failing("dequeue")) return -1;
  if (port == MPP_PORT_INPUT) {
    if (x->task_out) return -1;
    x->task_out = true;
    // Clears what the last round left, so a task enqueued without a new packet cannot decode the
    // old one again.
    x->task.packet = nullptr;
    x->task.frame = nullptr;
    *task = &x->task;
    return 0;
  }
  if (!x->out_ready) return -1;
  // A decoded picture is handed out once; a second dequeue fails until another packet has been
  // decoded.
  x->out_ready = false;
  x->out_held = true;
  *task = &x->task;
  return 0;
}

// Decoding happens inside the input enqueue, so when it returns 0 the frame's buffer is already
// filled and the output port is ready.
MPP_RET api_enqueue(MppCtx c, int port, MppTask task) {
  note("enqueue");
  Context* x = ctx_of(c);
  if (!x || task != &x->task) return -1;
  if (port == MPP_PORT_INPUT) {
    if (!x->task_out) return -1;
    x->task_out = false;
    // A task handed back without a packet only returns to the pool.
    if (!x->task.packet) return 0;
    // The task is already back in the pool here, so after a bad picture the caller can dequeue it
    // again and go on.
    if (decode(*x, x->task) != 0) return -1;
    x->out_ready = true;
    return 0;
  }
  if (!x->out_held) return -1;
  // Only the task is given back; packet, frame and buffer remain the caller's to release.
  x->out_held = false;
  return 0;
}

MPP_RET api_control(MppCtx c, int32_t cmd, void* param) {
  note("control");
  Context* x = ctx_of(c);
  if (!x) return -1;
  switch (cmd) {
    case MPP_DEC_SET_OUTPUT_FORMAT: {
      if (!param) return -1;
      int f = *static_cast<int*>(param);
      // An unsupported format is refused and the earlier one stays in force. An accepted one
      // applies to pictures decoded from then on.
      if (f != MPP_FMT_BGR888 && f != MPP_FMT_YUV420SP_VU && f != MPP_FMT_YUV422_UYVY) return -1;
      x->format = f;
      return 0;
    }
    case MPP_DEC_GET_CFG:
      if (!param) return -1;
      static_cast<DecCfg*>(param)->split_parse = x->split_parse;
      return 0;
    case MPP_DEC_SET_CFG:
      if (!param) return -1;
      x->split_parse = static_cast<DecCfg*>(param)->split_parse;
      return 0;
    default: return -1;
  }
}

}  // namespace

MPP_EXPORT MPP_RET mpp_create(MppCtx* ctx, MppApi** api) {
  note("mpp_create");
  if (!ctx || !api) return -1;
  if (failing("create")) {
    *ctx = nullptr;
    // On this failure the context handle is nulled and the table pointer is left as it was, so
    // callers have to test the return code before using the table.
    return -3;
  }
  Context* c = new Context();
  c->api.size = sizeof(MppApi);
  c->api.poll = api_poll;
  c->api.dequeue = api_dequeue;
  c->api.enqueue = api_enqueue;
  c->api.control = api_control;
  *ctx = c;
  *api = &c->api;
  live(1);
  return 0;
}

MPP_EXPORT MPP_RET mpp_init(MppCtx ctx, int type, int coding) {
  note("mpp_init");
  if (!ctx || type != MPP_CTX_DEC || coding != MPP_VIDEO_CodingMJPEG) return -1;
  ctx_of(ctx)->inited = true;
  return 0;
}

MPP_EXPORT MPP_RET mpp_destroy(MppCtx ctx) {
  note("mpp_destroy");
  if (!ctx) return -1;
  // The function table lives inside the context, so it must not be used after this. Packets,
  // frames and buffers are separate objects with their own release calls.
  delete ctx_of(ctx);
  live(-1);
  return 0;
}

MPP_EXPORT MPP_RET mpp_packet_init(MppPacket* packet, void* data, size_t size) {
  note("mpp_packet_init");
  if (!packet) return -1;
  Packet* p = new Packet();
  p->data = static_cast<unsigned char*>(data);
  p->size = size;
  *packet = p;
  live(1);
  return 0;
}

MPP_EXPORT MPP_RET mpp_packet_init_with_buffer(MppPacket* packet, MppBuffer buffer) {
  note("mpp_packet_init_with_buffer");
  if (!packet || !buffer) return -1;
  Buffer* b = static_cast<Buffer*>(buffer);
  Packet* p = new Packet();
  // The packet covers the whole buffer, not just the part filled with a picture, and it becomes
  // invalid when the buffer is put back.
  p->data = b->mem.data();
  p->size = b->mem.size();
  *packet = p;
  live(1);
  return 0;
}

MPP_EXPORT MPP_RET mpp_packet_deinit(MppPacket* packet) {
  note("mpp_packet_deinit");
  if (!packet || !*packet) return -1;
  delete static_cast<Packet*>(*packet);
  *packet = nullptr;
  live(-1);
  return 0;
}

// Calls to this function are not recorded, so they do not appear in ov_rkmpp_calls.
MPP_EXPORT size_t mpp_packet_get_size(MppPacket packet) { return packet ? static_cast<Packet*>(packet)->size : 0; }

MPP_EXPORT MPP_RET mpp_packet_set_eos(MppPacket packet) {
  note("mpp_packet_set_eos");
  if (!packet) return -1;
  static_cast<Packet*>(packet)->eos = true;
  return 0;
}

MPP_EXPORT MPP_RET mpp_frame_init(MppFrame* frame) {
  note("mpp_frame_init");
  if (!frame) return -1;
  *frame = new Frame();
  live(1);
  return 0;
}

MPP_EXPORT MPP_RET mpp_frame_deinit(MppFrame* frame) {
  note("mpp_frame_deinit");
  if (!frame || !*frame) return -1;
  // An attached buffer is not released with the frame.
  delete static_cast<Frame*>(*frame);
  *frame = nullptr;
  live(-1);
  return 0;
}

MPP_EXPORT MppBuffer mpp_frame_get_buffer(MppFrame frame) {
  note("mpp_frame_get_buffer");
  return frame ? static_cast<Frame*>(frame)->buffer : nullptr;
}

MPP_EXPORT void mpp_frame_set_buffer(MppFrame frame, MppBuffer buffer) {
  note("mpp_frame_set_buffer");
  if (frame) static_cast<Frame*>(frame)->buffer = static_cast<Buffer*>(buffer);
}

MPP_EXPORT void* mpp_osal_calloc(const char* caller, size_t size) {
  (void)caller;
  // Not counted as a live object, since the caller releases it without coming back to this
  // library.
  return std::calloc(1, size);
}

MPP_EXPORT MPP_RET mpp_buffer_group_get(MppBufferGroup* group, int type, int mode, const char* tag,
                                        const char* caller) {
  note("mpp_buffer_group_get");
  (void)mode;
  (void)tag;
  (void)caller;
  if (!group || failing("buffer")) return -1;
  *group = new Group{type};
  live(1);
  return 0;
}

MPP_EXPORT MPP_RET mpp_buffer_group_put(MppBufferGroup group) {
  note("mpp_buffer_group_put");
  if (!group) return -1;
  // Buffers keep no link to their group, so those still in use stay valid and have to be put back
  // one by one.
  delete static_cast<Group*>(group);
  live(-1);
  return 0;
}

MPP_EXPORT MPP_RET mpp_buffer_group_limit_config(MppBufferGroup group, size_t size, int32_t count) {
  (void)size;
  (void)count;
  return group ? 0 : -1;
}

MPP_EXPORT MPP_RET mpp_buffer_get_with_tag(MppBufferGroup group, MppBuffer* buffer, size_t size, const char* tag,
                                           const char* caller) {
  note("mpp_buffer_get_with_tag");
  (void)tag;
  (void)caller;
  if (!group || !buffer || size == 0 || failing("buffer")) return -1;
  Buffer* b = new Buffer();
  // Zero filling gives the padding beyond the picture's edges a defined content.
  b->mem.assign(size, 0);
  *buffer = b;
  live(1);
  return 0;
}

MPP_EXPORT MPP_RET mpp_buffer_import_with_tag(MppBufferGroup group, void* info, MppBuffer* buffer, const char* tag,
                                              const char* caller) {
  (void)group;
  (void)info;
  (void)buffer;
  (void)tag;
  (void)caller;
  return -1;  // imported buffers are not provided
}

MPP_EXPORT void* mpp_buffer_get_ptr_with_caller(MppBuffer buffer, const char* caller) {
  note("mpp_buffer_get_ptr_with_caller");
  (void)caller;
  return buffer ? static_cast<Buffer*>(buffer)->mem.data() : nullptr;
}

MPP_EXPORT MPP_RET mpp_buffer_put_with_caller(MppBuffer buffer, const char* caller) {
  note("mpp_buffer_put_with_caller");
  (void)caller;
  if (!buffer) return -1;
  // No references are counted: a frame or packet still pointing at this buffer is left with an
  // invalid pointer.
  delete static_cast<Buffer*>(buffer);
  live(-1);
  return 0;
}

MPP_EXPORT MPP_RET mpp_task_meta_set_packet(MppTask task, MppMetaKey key, MppPacket packet) {
  note("mpp_task_meta_set_packet");
  // Other keys are refused. A null packet is accepted, and the task then returns to the pool
  // without decoding.
  if (!task || key != KEY_INPUT_PACKET) return -1;
  static_cast<Task*>(task)->packet = static_cast<Packet*>(packet);
  return 0;
}

MPP_EXPORT MPP_RET mpp_task_meta_set_frame(MppTask task, MppMetaKey key, MppFrame frame) {
  note("mpp_task_meta_set_frame");
  if (!task || key != KEY_OUTPUT_FRAME) return -1;
  static_cast<Task*>(task)->frame = static_cast<Frame*>(frame);
  return 0;
}

MPP_EXPORT void mpp_set_log_level(int level) { (void)level; }

MPP_EXPORT MPP_RET mpp_dec_cfg_init(MppDecCfg* cfg) {
  note("mpp_dec_cfg_init");
  if (!cfg) return -1;
  // One configuration object per process, as small as it is.
  static DecCfg shared;
  *cfg = &shared;
  return 0;
}

MPP_EXPORT MPP_RET mpp_dec_cfg_set_u32(MppDecCfg cfg, const char* name, uint32_t value) {
  note("mpp_dec_cfg_set_u32");
  // This is the one setting known here; another name returns an error and changes nothing.
  if (!cfg || !name || std::strcmp(name, "base:split_parse") != 0) return -1;
  static_cast<DecCfg*>(cfg)->split_parse = value;
  return 0;
}

MPP_EXPORT const char* ov_rkmpp_calls(void) {
  std::lock_guard<std::mutex> lk(g_lock);
  static std::string copy;
  // The text is copied under the lock, so later recorded calls do not alter what was returned. The
  // pointer is good until the next call of this function.
  copy = g_calls;
  return copy.c_str();
}

MPP_EXPORT void ov_rkmpp_clear_calls(void) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_calls.clear();
}

// Back at its starting value once each created context, packet, frame, group and buffer has been
// released, which lets a test find leaks.
MPP_EXPORT int ov_rkmpp_live_objects(void) {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_live;
}
