// NPU runtime interface (librknnrt) as the inference libraries call it.
//
// This machine has no NPU, so librknnrt here is our own stand-in: it offers
// the calls and records below with the byte layouts of the 64-bit runtime
// (callers pass record sizes explicitly, so every size is asserted), and it
// "runs" a model blob of its own format that describes how each output is
// produced. The blob format and the test hooks are in rknn_standin.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RKNN_API __attribute__((visibility("default")))

typedef uint64_t rknn_context;

#define RKNN_SUCC 0
#define RKNN_ERR_FAIL -1
#define RKNN_ERR_TIMEOUT -2
#define RKNN_ERR_DEVICE_UNAVAILABLE -3
#define RKNN_ERR_MALLOC_FAIL -4
#define RKNN_ERR_PARAM_INVALID -5
#define RKNN_ERR_MODEL_INVALID -6
#define RKNN_ERR_CTX_INVALID -7
#define RKNN_ERR_INPUT_INVALID -8
#define RKNN_ERR_OUTPUT_INVALID -9

#define RKNN_MAX_DIMS 16
#define RKNN_MAX_NAME_LEN 256
#define RKNN_MAX_DYN_SHAPE_NUM 512

typedef enum _rknn_query_cmd {
  RKNN_QUERY_IN_OUT_NUM = 0,
  RKNN_QUERY_INPUT_ATTR = 1,
  RKNN_QUERY_OUTPUT_ATTR = 2,
  RKNN_QUERY_INPUT_DYNAMIC_RANGE = 13,
  // Reports the shape last chosen through rknn_set_input_shapes, while RKNN_QUERY_INPUT_ATTR keeps
  // reporting the one stored in the model. The two agree until a shape is set.
  RKNN_QUERY_CURRENT_INPUT_ATTR = 14,
  RKNN_QUERY_CURRENT_OUTPUT_ATTR = 15,
} rknn_query_cmd;

typedef enum _rknn_tensor_type {
  RKNN_TENSOR_FLOAT32 = 0,
  RKNN_TENSOR_FLOAT16 = 1,
  RKNN_TENSOR_INT8 = 2,
  RKNN_TENSOR_UINT8 = 3,
} rknn_tensor_type;

typedef enum _rknn_tensor_format {
  RKNN_TENSOR_NCHW = 0,
  RKNN_TENSOR_NHWC = 1,
  RKNN_TENSOR_NC1HWC2 = 2,
  RKNN_TENSOR_UNDEFINED = 3,
} rknn_tensor_format;

typedef enum _rknn_tensor_qnt_type {
  RKNN_TENSOR_QNT_NONE = 0,
} rknn_tensor_qnt_type;

typedef enum _rknn_core_mask {
  RKNN_NPU_CORE_AUTO = 0,
  RKNN_NPU_CORE_0 = 1,
  RKNN_NPU_CORE_1 = 2,
  RKNN_NPU_CORE_2 = 4,
  RKNN_NPU_CORE_ALL = 0xffff,
} rknn_core_mask;

typedef struct _rknn_input_output_num {
  uint32_t n_input;
  uint32_t n_output;
} rknn_input_output_num;

// Both request and answer: the caller sets index before an attribute query, and the rest is filled
// in. In rknn_set_input_shapes only n_dims and dims are read, and the position in the array
// selects the input, not index.
typedef struct _rknn_tensor_attr {
  uint32_t index;
  uint32_t n_dims;
  uint32_t dims[RKNN_MAX_DIMS];
  char name[RKNN_MAX_NAME_LEN];
  uint32_t n_elems;
  uint32_t size;
  rknn_tensor_format fmt;
  rknn_tensor_type type;
  rknn_tensor_qnt_type qnt_type;
  // Three padding bytes follow this field so that zp stays 4-byte aligned; pass_through below is
  // padded in the same way. Both gaps are part of the asserted 376 bytes.
  int8_t fl;
  int32_t zp;
  float scale;
  uint32_t w_stride;
  uint32_t size_with_stride;
  uint8_t pass_through;
  uint32_t h_stride;
} rknn_tensor_attr;

// The table dominates the size: 512 rows x 16 dims x 4 bytes = 32768, plus 268 bytes before it and
// 4 after it gives 33040. Keep that in mind before placing one on a small stack.
typedef struct _rknn_input_range {
  uint32_t index;
  uint32_t shape_number;
  rknn_tensor_format fmt;
  char name[RKNN_MAX_NAME_LEN];
  uint32_t dyn_range[RKNN_MAX_DYN_SHAPE_NUM][RKNN_MAX_DIMS];
  uint32_t n_dims;
} rknn_input_range;

typedef struct _rknn_input {
  uint32_t index;
  void* buf;
  uint32_t size;
  uint8_t pass_through;
  rknn_tensor_type type;
  rknn_tensor_format fmt;
} rknn_input;

typedef struct _rknn_output {
  uint8_t want_float;
  uint8_t is_prealloc;
  uint32_t index;
  void* buf;
  uint32_t size;
} rknn_output;

typedef struct _rknn_init_extend rknn_init_extend;
typedef struct _rknn_run_extend rknn_run_extend;
typedef struct _rknn_output_extend rknn_output_extend;

RKNN_API int rknn_init(rknn_context* context, void* model, uint32_t size, uint32_t flag, rknn_init_extend* extend);
RKNN_API int rknn_destroy(rknn_context context);
RKNN_API int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size);
RKNN_API int rknn_set_core_mask(rknn_context context, rknn_core_mask core_mask);
RKNN_API int rknn_set_input_shapes(rknn_context context, uint32_t n_inputs, rknn_tensor_attr attr[]);
RKNN_API int rknn_inputs_set(rknn_context context, uint32_t n_inputs, rknn_input inputs[]);
RKNN_API int rknn_run(rknn_context context, rknn_run_extend* extend);
RKNN_API int rknn_outputs_get(rknn_context context, uint32_t n_outputs, rknn_output outputs[],
                              rknn_output_extend* extend);
RKNN_API int rknn_outputs_release(rknn_context context, uint32_t n_outputs, rknn_output outputs[]);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(rknn_context) == 8, "rknn_context is 64-bit");
static_assert(sizeof(rknn_input_output_num) == 8, "rknn_input_output_num layout");
static_assert(sizeof(rknn_tensor_attr) == 376, "rknn_tensor_attr layout");
static_assert(sizeof(rknn_input_range) == 33040, "rknn_input_range layout");
static_assert(sizeof(rknn_input) == 32, "rknn_input layout");
static_assert(sizeof(rknn_output) == 24, "rknn_output layout");
// A total size cannot reveal swapped fields: exchanging type and fmt in rknn_input would still
// give 32 bytes. The offset checks pin the fields after the padding as well.
static_assert(offsetof(rknn_output, buf) == 8 && offsetof(rknn_output, size) == 16, "rknn_output layout");
static_assert(offsetof(rknn_input, buf) == 8 && offsetof(rknn_input, fmt) == 28, "rknn_input layout");
#endif
