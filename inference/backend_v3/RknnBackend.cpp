/*
 * Runs an RKNN model held in memory on the RK3588 NPU and returns its outputs as float tensors.
 * createBackend loads the model, reads the tensor layout once and chooses the NPU cores; forward
 * then relies on that stored layout for each image. A run follows a fixed order: set input, run,
 * get outputs, copy them out, release them. No lock is taken here, so callers must keep calls on
 * one object from overlapping.
 */
#include <cstring>
#include <stdexcept>

#include "Backend.h"
#include "rknn_api.h"

namespace zorvu::v3::internal {
namespace {

class RknnBackend final : public Backend {
 public:
  ~RknnBackend() override {
    if (context != 0) rknn_destroy(context);
  }

  std::vector<Tensor> forward(const cv::Mat& image) override {
    // The runtime receives only a pointer and a byte count, so rows with gaps between them, as in
    // a cropped view, would be read as shifted pixels.
    if (!image.isContinuous()) throw std::runtime_error("RKNN input image is not contiguous");
    rknn_input input;
    std::memset(&input, 0, sizeof(input));
    input.index = 0;
    input.buf = image.data;
    input.size = static_cast<uint32_t>(image.total() * image.elemSize());
    // With pass_through at 0 the runtime converts the 8-bit NHWC pixels itself into whatever type
    // and layout the model takes.
    input.pass_through = 0;
    input.type = RKNN_TENSOR_UINT8;
    input.fmt = RKNN_TENSOR_NHWC;
    int ret = rknn_inputs_set(context, 1, &input);
    if (ret != 0) throw std::runtime_error("rknn_inputs_set failed: " + std::to_string(ret));
    ret = rknn_run(context, nullptr);
    if (ret != 0) throw std::runtime_error("rknn_run failed: " + std::to_string(ret));

    std::vector<rknn_output> outputs(ioNum.n_output);
    for (uint32_t i = 0; i < ioNum.n_output; ++i) {
      std::memset(&outputs[i], 0, sizeof(rknn_output));
      // want_float makes the runtime convert quantized outputs to 32-bit floats, which the copy
      // below depends on. With is_prealloc at 0 the runtime owns the buffers, so they must be
      // released.
      outputs[i].want_float = 1;
      outputs[i].is_prealloc = 0;
      outputs[i].index = i;
    }
    ret = rknn_outputs_get(context, ioNum.n_output, outputs.data(), nullptr);
    if (ret != 0) throw std::runtime_error("rknn_outputs_get failed: " + std::to_string(ret));

    // The runtime's buffers go back whatever happens while copying them.
    struct Release {
      rknn_context ctx;
      std::vector<rknn_output>& outs;
      ~Release() { rknn_outputs_release(ctx, static_cast<uint32_t>(outs.size()), outs.data()); }
    } release{context, outputs};

    std::vector<Tensor> tensors;
    tensors.reserve(outputs.size());
    for (uint32_t i = 0; i < ioNum.n_output; ++i) {
      const rknn_output& out = outputs[i];
      if (out.buf == nullptr || out.size % 4 != 0)
        throw std::runtime_error("RKNN did not return an aligned float output buffer");
      const rknn_tensor_attr& attr = outputAttrs[i];
      Tensor t;
      size_t count = 1;
      for (uint32_t d = 0; d < attr.n_dims && d < RKNN_MAX_DIMS; ++d) {
        // Dimensions arrive unsigned; going through int32_t turns a value such as 0xFFFFFFFF into
        // -1, which is then refused instead of becoming a huge size.
        int64_t dim = static_cast<int64_t>(static_cast<int32_t>(attr.dims[d]));
        if (dim < 0) throw std::runtime_error("negative tensor dimension");
        t.shape.push_back(dim);
        count *= static_cast<size_t>(dim);
      }
      // A shape of 1x4x10 needs 40 floats, or 160 bytes. A larger buffer is accepted and its tail
      // ignored; a smaller one would be read past its end.
      if (out.size / 4 < count) throw std::runtime_error("RKNN output buffer is smaller than its tensor shape");
      std::vector<size_t> shape(t.shape.begin(), t.shape.end());
      t.values = xt::xarray<float>::from_shape(shape);
      std::memcpy(t.values.data(), out.buf, count * sizeof(float));
      tensors.push_back(std::move(t));
    }
    return tensors;
  }

  void setDebug(bool flag) override { debug = flag; }
  void setThreads(int) override {}
  std::string name() const override { return "RKNN/RK3588 npu-cores=" + coreMask; }

  // Zero means there is nothing to destroy.
  rknn_context context = 0;
  rknn_input_output_num ioNum{};
  std::vector<rknn_tensor_attr> outputAttrs;
  std::string coreMask = "auto";
  bool debug = false;
};

}  // namespace

std::unique_ptr<Backend> createBackend(const std::string& model, int, int, bool) {
  auto backend = std::make_unique<RknnBackend>();
  int ret =
      rknn_init(&backend->context, const_cast<char*>(model.data()), static_cast<uint32_t>(model.size()), 0, nullptr);
  if (ret != 0) {
    // Keeps the destructor from destroying a context that was never created. After a successful
    // init, a later throw frees it through the unique_ptr.
    backend->context = 0;
    throw std::runtime_error("rknn_init failed: " + std::to_string(ret));
  }
  ret = rknn_query(backend->context, RKNN_QUERY_IN_OUT_NUM, &backend->ioNum, sizeof(backend->ioNum));
  if (ret != 0) throw std::runtime_error("RKNN_QUERY_IN_OUT_NUM failed: " + std::to_string(ret));
  if (backend->ioNum.n_input != 1) throw std::runtime_error("YOLO26 RKNN package must have exactly one input");
  backend->outputAttrs.resize(backend->ioNum.n_output);
  for (uint32_t i = 0; i < backend->ioNum.n_output; ++i) {
    rknn_tensor_attr& attr = backend->outputAttrs[i];
    std::memset(&attr, 0, sizeof(attr));
    // The query reads the index to know which output to describe, so it is set after the memset.
    attr.index = i;
    ret = rknn_query(backend->context, RKNN_QUERY_OUTPUT_ATTR, &attr, sizeof(attr));
    if (ret != 0) throw std::runtime_error("RKNN_QUERY_OUTPUT_ATTR failed: " + std::to_string(ret));
  }
  // Using all cores is optional: on refusal the choice goes back to the runtime and loading
  // continues.
  if (rknn_set_core_mask(backend->context, RKNN_NPU_CORE_ALL) == 0) {
    backend->coreMask = "all";
  } else {
    rknn_set_core_mask(backend->context, RKNN_NPU_CORE_AUTO);
    backend->coreMask = "auto";
  }
  return backend;
}

}  // namespace zorvu::v3::internal
