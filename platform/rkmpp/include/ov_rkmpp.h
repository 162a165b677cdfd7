// Our own small stand-in for the Rockchip MPP decoder interface: the types,
// codes and entry points the camera library's JPEG front calls, with the
// meaning it gives them. Only the MJPEG decode path through the task queues
// is provided.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t MPP_RET;  // 0 = success, negative = failure
// The handles are all untyped pointers, so the compiler accepts a frame where a packet is due;
// callers have to keep them apart.
typedef void* MppCtx;
typedef void* MppFrame;
typedef void* MppPacket;
typedef void* MppBuffer;
typedef void* MppBufferGroup;
typedef void* MppTask;
typedef void* MppDecCfg;

typedef enum { MPP_PORT_INPUT = 0, MPP_PORT_OUTPUT = 1 } MppPortType;
typedef enum { MPP_POLL_BLOCK = -1, MPP_POLL_NON_BLOCK = 0 } MppPollType;
typedef enum { MPP_CTX_DEC = 0, MPP_CTX_ENC = 1 } MppCtxType;
typedef enum { MPP_VIDEO_CodingMJPEG = 8 } MppCodingType;
typedef enum { MPP_BUFFER_TYPE_ION = 1 } MppBufferType;
typedef enum { MPP_BUFFER_INTERNAL = 0 } MppBufferMode;

// Output formats.
enum {
  MPP_FMT_YUV420SP_VU = 5,
  MPP_FMT_YUV422_UYVY = 10,
  MPP_FMT_BGR888 = 0x10007,
};

// Control commands of the interface table.
enum {
  MPP_DEC_SET_OUTPUT_FORMAT = 0x31000A,
  MPP_DEC_SET_CFG = 0x310201,
  MPP_DEC_GET_CFG = 0x310202,
};

// Task meta keys (four-character codes).
#define OV_MPP_FOURCC(a, b, c, d) \
  ((int32_t)(((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d)))
// The first letter goes into the top byte, so this key is 0x69706B74.
#define KEY_INPUT_PACKET OV_MPP_FOURCC('i', 'p', 'k', 't')
#define KEY_OUTPUT_FRAME OV_MPP_FOURCC('o', 'f', 'r', 'm')
typedef int32_t MppMetaKey;

// Filled in by mpp_create. One picture takes a round trip: dequeue on the input port, attach
// packet and frame to the task, enqueue it, then dequeue and enqueue on the output port.
typedef struct MppApi {
  uint32_t size;
  MPP_RET (*poll)(MppCtx ctx, int port, int timeout);
  MPP_RET (*dequeue)(MppCtx ctx, int port, MppTask* task);
  MPP_RET (*enqueue)(MppCtx ctx, int port, MppTask task);
  // The type behind param depends on cmd: an int for the output format, an MppDecCfg handle for
  // the two configuration commands.
  MPP_RET (*control)(MppCtx ctx, int32_t cmd, void* param);
} MppApi;

// Entry points (the names the run-time loader binds).
MPP_RET mpp_create(MppCtx* ctx, MppApi** api);
MPP_RET mpp_init(MppCtx ctx, int type, int coding);
MPP_RET mpp_destroy(MppCtx ctx);
// The packet refers to data without copying it, so the bytes have to stay valid until decoding is
// done.
MPP_RET mpp_packet_init(MppPacket* packet, void* data, size_t size);
MPP_RET mpp_packet_init_with_buffer(MppPacket* packet, MppBuffer buffer);
// Takes the address of the handle and sets the handle to null, unlike mpp_destroy, which leaves
// the caller's copy as it was.
MPP_RET mpp_packet_deinit(MppPacket* packet);
size_t mpp_packet_get_size(MppPacket packet);
MPP_RET mpp_packet_set_eos(MppPacket packet);
MPP_RET mpp_frame_init(MppFrame* frame);
MPP_RET mpp_frame_deinit(MppFrame* frame);
MppBuffer mpp_frame_get_buffer(MppFrame frame);
// The frame does not take ownership; the buffer still needs its own put call.
void mpp_frame_set_buffer(MppFrame frame, MppBuffer buffer);
// Returns zeroed memory from calloc, to be released with free.
void* mpp_osal_calloc(const char* caller, size_t size);
MPP_RET mpp_buffer_group_get(MppBufferGroup* group, int type, int mode, const char* tag, const char* caller);
MPP_RET mpp_buffer_group_put(MppBufferGroup group);
MPP_RET mpp_buffer_group_limit_config(MppBufferGroup group, size_t size, int32_t count);
MPP_RET mpp_buffer_get_with_tag(MppBufferGroup group, MppBuffer* buffer, size_t size, const char* tag,
                                const char* caller);
MPP_RET mpp_buffer_import_with_tag(MppBufferGroup group, void* info, MppBuffer* buffer, const char* tag,
                                   const char* caller);
void* mpp_buffer_get_ptr_with_caller(MppBuffer buffer, const char* caller);
// Frees the buffer at once, as no references are counted; pointers obtained from it are invalid
// afterwards.
MPP_RET mpp_buffer_put_with_caller(MppBuffer buffer, const char* caller);
MPP_RET mpp_task_meta_set_packet(MppTask task, MppMetaKey key, MppPacket packet);
MPP_RET mpp_task_meta_set_frame(MppTask task, MppMetaKey key, MppFrame frame);
void mpp_set_log_level(int level);
// Hands out one shared object, so it must not be freed and its values carry over between calls.
MPP_RET mpp_dec_cfg_init(MppDecCfg* cfg);
MPP_RET mpp_dec_cfg_set_u32(MppDecCfg cfg, const char* name, uint32_t value);

#ifdef __cplusplus
}
#endif
