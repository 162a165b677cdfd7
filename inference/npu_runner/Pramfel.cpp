/*
 * Loads one compiled NPU model from a serialized weight and runs it on lists of tensors through
 * the RKNN runtime. The constructor reads the JSON settings, creates the context and allocates the
 * input descriptors. A forward pass then checks the input count, sets the inputs, runs the model
 * and copies the outputs into float tensors, in that order. A fixed model takes its output
 * dimensions from the weight, a dynamic one asks the runtime for them when the input shapes
 * change. Context, recorded shapes and kept output buffers are shared between passes without a
 * lock, so passes on one object must not overlap.
 */
#include "Pramfel.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "OS.h"
#include "rkv2.pb.h"

using json = nlohmann::json;

// Turns {1, 85, 80, 80} into {1, 80, 80, 85}. A short list is padded first, so {1, 10} becomes {1,
// 10, 1, 1} and then {1, 1, 1, 10}. outputTensor undoes the move when it fills the tensor's
// dimensions.
std::vector<int> storedOutputDims(std::vector<int> dims) {
  while (dims.size() < 4) dims.push_back(1);
  const int second = dims[1];
  dims.erase(dims.begin() + 1);
  dims.insert(dims.begin() + 3, second);
  return dims;
}

PramfelV2::PramfelV2(const std::string& weight, bool debug) : debug_(debug) {
  RKV2Weight w;
  // A weight that does not parse keeps what was read; the JSON texts or the
  // runtime then refuse it with their own message.
  (void)w.ParseFromString(weight);
  const std::string model = w.b_model();
  const json names = json::parse(w.out_names());
  const json details = json::parse(w.out_details());

  // skip is the one required key of the settings read here; the optional ones keep the members'
  // defaults when absent, so a weight without input_type expects uint8.
  if (!details.is_object() || !details.contains("skip")) OS::fail("Cannot decode skip in rknn model!");
  skip_ = details["skip"].get<bool>();
  if (details.contains("dynamic_input")) dynamicInput_ = details["dynamic_input"].get<bool>();
  if (details.contains("single_model")) singleModel_ = details["single_model"].get<bool>();
  if (details.contains("input_type")) {
    const std::string type = details["input_type"].get<std::string>();
    if (type == "float")
      dtype_ = ShadowFloat32;
    else if (type == "uint8")
      dtype_ = ShadowUint8;
    else
      OS::fail("Invalid input_type in rknn model!");
  }
  outputNames_ = names.get<std::vector<std::string>>();

  outputDims_.clear();
  // The position of a name in the list is the index of its output. A name without dimensions
  // yields a null JSON value, whose conversion throws before the runtime is started. For a dynamic
  // model the map stays empty until setDynamicShape fills it.
  if (!dynamicInput_) {
    for (size_t k = 0; k < outputNames_.size(); ++k) {
      const json& d = details.contains(outputNames_[k]) ? details[outputNames_[k]] : json();
      outputDims_[static_cast<int>(k)] = storedOutputDims(d.get<std::vector<int>>());
    }
  }

  // rknn_init takes a pointer to mutable bytes, so it gets a copy of the model.
  std::string buffer(model);
  const int ret = rknn_init(&ctx_, buffer.data(), static_cast<uint32_t>(buffer.size()), 0, nullptr);
  if (ret != 0) {
    std::cerr << "rknn_init fail! ret=" << ret << std::endl;
    throw std::runtime_error("rknn_init fail! ret");
  }
  // The destructor does not run for an object whose constructor throws, so the context has to be
  // released here.
  try {
    const int q = rknn_query(ctx_, RKNN_QUERY_IN_OUT_NUM, &ioNum_, sizeof(ioNum_));
    if (q != 0) std::cerr << "rknn_query fail! ret=" << q << std::endl;
    nInput_ = static_cast<int32_t>(ioNum_.n_input);
    nOutput_ = static_cast<int32_t>(ioNum_.n_output);
    inputs_.reset(new rknn_input[std::max(nInput_, 0)]());
  } catch (...) {
    rknn_destroy(ctx_);
    throw;
  }
}

PramfelV2::~PramfelV2() { rknn_destroy(ctx_); }

// Prints the time since start in milliseconds, 2500000 ns as 2.5, and restarts the clock after
// printing so that the output is not charged to the next stage.
void PramfelV2::lap(const char* label, std::chrono::steady_clock::time_point& start) const {
  if (!debug_) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  std::cout << label << static_cast<double>(ns.count()) / 1e6 << " ms" << std::endl;
  start = std::chrono::steady_clock::now();
}

template <typename T>
PramfelV2::Outputs PramfelV2::forwardAny(const std::vector<ShadowTensor<T>>& inputs) {
  const int given = static_cast<int>(inputs.size());
  // prepData and setDynamicShape index the inputs up to nInput_, so the count has to be settled
  // before either runs.
  if (given != nInput_) {
    std::ostringstream text;
    text << "Assertion failed!RKV2 input count not match, expect " << nInput_ << " got " << given;
    OS::fail(text.str());
  }
  auto start = std::chrono::steady_clock::now();
  prepData(inputs);
  lap("RKV2 Prep took: ", start);
  doInference();
  lap("RKV2 Inference took: ", start);
  Outputs out = getResult();
  lap("RKV2 get result took: ", start);
  return out;
}

PramfelV2::Outputs PramfelV2::forward(const std::vector<ShadowTensor<unsigned char>>& inputs) {
  return forwardAny(inputs);
}
PramfelV2::Outputs PramfelV2::forward(const std::vector<ShadowTensor<float>>& inputs) { return forwardAny(inputs); }

void PramfelV2::doInference() const {
  if (rknn_run(ctx_, nullptr) != 0) OS::fail("rknn_run fail");
}

// Stored dimensions {1, 80, 80, 85} become dim0 to dim3 = 1, 85, 80, 80, the order in which the
// weight declared them. Only the dimensions are rearranged; the elements are copied in the order
// the runtime delivers.
ShadowTensor<float> outputTensor(std::vector<int> d, const void* buf, size_t bytes, bool singleModel,
                                 OutputSlot* slot) {
  for (int& v : d)
    if (v == 0) v = 1;
  while (d.size() < 4) d.push_back(1);
  ShadowTensor<float> t(nullptr, 0, 0, 0, 0, ShadowFloat32);
  t.dim0 = d[0];
  t.dim1 = d[3];
  t.dim2 = d[1];
  t.dim3 = d[2];
  const int64_t n = t.count();
  // A use count of 1 means the slot is the only owner. The element count must match too, since a
  // dynamic model can change its output size between passes.
  if (slot != nullptr && slot->data && slot->data.use_count() == 1 && slot->count == n) {
    // The caller let go of the previous pass's buffer: reuse its warm pages.
    t.data = slot->data;
  } else {
    t = ShadowTensor<float>(nullptr, d[0], d[3], d[1], d[2], ShadowFloat32);
    if (slot != nullptr) *slot = OutputSlot{t.data, n};
  }
  // Never read past what the runtime handed out; the rest stays zero.
  const size_t want = static_cast<size_t>(n) * sizeof(float);
  const size_t have = buf == nullptr ? 0 : std::min(want, bytes);
  if (have > 0) std::memcpy(t.data.get(), buf, have);
  // With 4 elements wanted and 10 bytes delivered, 10 bytes are copied and the last 6 of 16 are
  // zeroed. A reused buffer would otherwise show values of the previous pass there.
  if (have < want) std::memset(reinterpret_cast<char*>(t.data.get()) + have, 0, want - have);
  if (!singleModel) t.name = "RKF";
  return t;
}

namespace {

// Hands the runtime's output buffers back however getResult leaves.
struct OutputRelease {
  rknn_context ctx;
  std::vector<rknn_output>& outs;
  ~OutputRelease() { rknn_outputs_release(ctx, static_cast<uint32_t>(outs.size()), outs.data()); }
};

}  // namespace

PramfelV2::Outputs PramfelV2::getResult() {
  auto result = std::make_shared<std::vector<ShadowTensor<float>>>();
  if (nOutput_ <= 0) return result;  // nothing to fetch
  std::vector<rknn_output> outs(static_cast<size_t>(std::max(nOutput_, 0)));
  for (size_t i = 0; i < outs.size(); ++i) {
    std::memset(&outs[i], 0, sizeof(rknn_output));
    outs[i].want_float = 1;
    outs[i].index = static_cast<uint32_t>(i);
  }
  // Declared after outs, so it is destroyed first, while outs still exists. On the normal path
  // outputTensor has copied the buffers by then.
  OutputRelease release{ctx_, outs};
  if (rknn_outputs_get(ctx_, static_cast<uint32_t>(outs.size()), outs.data(), nullptr) != 0)
    OS::fail("rknn_outputs_get fail");

  result->reserve(outs.size());
  outputSlots_.resize(outs.size());
  for (int i = 0; i < nOutput_; ++i)
    result->push_back(outputTensor(outputDims_[i], outs[i].buf, outs[i].buf == nullptr ? 0 : outs[i].size, singleModel_,
                                   &outputSlots_[i]));
  return result;
}

namespace {

// Takes only the first rank entries of the four dimensions. For a rank outside 1 to 4 it returns
// false and leaves shape as it was.
template <typename T>
bool shapeOf(const ShadowTensor<T>& t, std::vector<int>& shape) {
  if (t.rank < 1 || t.rank > 4) return false;
  const int all[4] = {t.dim0, t.dim1, t.dim2, t.dim3};
  shape.assign(all, all + t.rank);
  return true;
}

template <typename T>
[[noreturn]] void unsupportedRank(size_t i, const ShadowTensor<T>& t) {
  OS::errorMessage("input[" + std::to_string(i) + "] shape is not supported! ndim=" + std::to_string(t.rank));
}

}  // namespace

template <typename T>
void PramfelV2::prepData(const std::vector<ShadowTensor<T>>& inputs) {
  for (const auto& t : inputs) {
    if (t.dtype != dtype_) {
      std::cerr << "RKV2 module expect dtype: " << static_cast<int>(dtype_) << ", got: " << static_cast<int>(t.dtype)
                << std::endl;
      throw std::runtime_error("RKV2 module dtype error");
    }
  }
  if (dynamicInput_) {
    // The runtime is switched only when a shape differs from the last recorded pass; on the first
    // pass nothing is recorded yet, so the switch happens then too.
    if (!checkInputDetails(inputs)) {
      std::vector<int> shape;
      for (size_t i = 0; i < inputs.size(); ++i)
        if (!shapeOf(inputs[i], shape)) unsupportedRank(i, inputs[i]);
      // Shapes are recorded only once the runtime has switched to them, so
      // a failed switch is tried again on the next pass.
      setDynamicShape(inputs);
      updateInputDetails(inputs);
    }
  } else if (inputDetails_.empty()) {
    updateInputDetails(inputs);
  }

  const bool u8 = dtype_ == ShadowUint8;
  for (int i = 0; i < nInput_; ++i) {
    const ShadowTensor<T>& t = inputs[static_cast<size_t>(i)];
    rknn_input& in = inputs_[i];
    in.index = static_cast<uint32_t>(i);
    in.buf = t.data.get();
    // Widened first so that the product is not computed in int. All four dimensions count whatever
    // the rank: 1 x 640 x 640 x 3 gives 1228800 bytes as uint8 and 4915200 as float.
    const int64_t count = int64_t(t.dim0) * t.dim1 * t.dim2 * t.dim3;
    in.size = static_cast<uint32_t>(count * (u8 ? 1 : 4));
    in.pass_through = 0;
    in.type = u8 ? RKNN_TENSOR_UINT8 : RKNN_TENSOR_FLOAT32;
    in.fmt = t.rank == 4 ? RKNN_TENSOR_NHWC : RKNN_TENSOR_UNDEFINED;
  }
  if (rknn_inputs_set(ctx_, static_cast<uint32_t>(nInput_), inputs_.get()) != 0) OS::fail("rknn set input fail");
}

template <typename T>
void PramfelV2::updateInputDetails(const std::vector<ShadowTensor<T>>& inputs) {
  inputDetails_.clear();
  std::vector<int> shape;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!shapeOf(inputs[i], shape)) unsupportedRank(i, inputs[i]);
    inputDetails_[static_cast<int>(i)] = shape;
  }
}

template <typename T>
bool PramfelV2::checkInputDetails(const std::vector<ShadowTensor<T>>& inputs) const {
  // This test comes first because the stored indices are used on inputs; updateInputDetails
  // numbers them from 0 to size - 1.
  if (inputDetails_.size() != inputs.size()) return false;
  std::vector<int> shape;
  for (const auto& [i, stored] : inputDetails_) {
    if (!shapeOf(inputs[static_cast<size_t>(i)], shape) || shape != stored) return false;
  }
  return true;
}

// Row k of the shape tables belongs together across the inputs. An input marked dynamic whose
// shape equals row k of its own table selects that row for all inputs, so a match at row 2 gives
// each of them its row 2. The search goes on after a match, so with several matches the last one
// stays in force.
template <typename T>
void PramfelV2::setDynamicShape(const std::vector<ShadowTensor<T>>& inputs) {
  const size_t n = static_cast<size_t>(std::max(nInput_, 0));
  std::vector<rknn_tensor_attr> attrs(n);
  std::memset(attrs.data(), 0, n * sizeof(rknn_tensor_attr));
  for (size_t i = 0; i < n; ++i) {
    attrs[i].index = static_cast<uint32_t>(i);
    // Fills the fields that are not set below, since rknn_set_input_shapes receives whole
    // attributes.
    rknn_query(ctx_, RKNN_QUERY_INPUT_ATTR, &attrs[i], sizeof(rknn_tensor_attr));
  }
  std::vector<rknn_input_range> ranges(n);
  std::memset(static_cast<void*>(ranges.data()), 0, n * sizeof(rknn_input_range));
  for (size_t i = 0; i < n; ++i) {
    ranges[i].index = static_cast<uint32_t>(i);
    rknn_query(ctx_, RKNN_QUERY_INPUT_DYNAMIC_RANGE, &ranges[i], sizeof(rknn_input_range));
  }

  bool matched = false;
  std::vector<int> shape;
  for (size_t t = 0; t < inputs.size() && t < n; ++t) {
    if (!inputs[t].dynamic || !shapeOf(inputs[t], shape)) continue;
    const uint32_t rows = std::min<uint32_t>(ranges[t].shape_number, RKNN_MAX_DYN_SHAPE_NUM);
    for (uint32_t k = 0; k < rows; ++k) {
      bool same = true;
      for (size_t j = 0; j < shape.size() && same; ++j) same = uint32_t(shape[j]) == ranges[t].dyn_range[k][j];
      if (!same) continue;
      for (size_t i = 0; i < n; ++i) {
        const int rank = std::clamp(inputs[i].rank, 0, RKNN_MAX_DIMS);
        attrs[i].index = static_cast<uint32_t>(i);
        attrs[i].n_dims = static_cast<uint32_t>(rank);
        for (int j = 0; j < rank; ++j) attrs[i].dims[j] = ranges[i].dyn_range[k][j];
        attrs[i].fmt = rank == 4 ? RKNN_TENSOR_NHWC : RKNN_TENSOR_UNDEFINED;
      }
      const int ret = rknn_set_input_shapes(ctx_, static_cast<uint32_t>(n), attrs.data());
      if (ret != 0) OS::errorMessage("rknn_set_input_shapes fail! ret=" + std::to_string(ret));
      const size_t no = static_cast<size_t>(std::max(nOutput_, 0));
      std::vector<rknn_tensor_attr> outAttrs(no);
      std::memset(outAttrs.data(), 0, no * sizeof(rknn_tensor_attr));
      // The output sizes follow from the input shapes, so the old ones are dropped and asked for
      // again once the switch has succeeded.
      outputDims_.clear();
      for (size_t o = 0; o < no; ++o) {
        outAttrs[o].index = static_cast<uint32_t>(o);
        rknn_query(ctx_, RKNN_QUERY_CURRENT_OUTPUT_ATTR, &outAttrs[o], sizeof(rknn_tensor_attr));
        const uint32_t nd = std::min<uint32_t>(outAttrs[o].n_dims, RKNN_MAX_DIMS);
        std::vector<int> dims(outAttrs[o].dims, outAttrs[o].dims + nd);
        if (dims.size() == 4) dims = storedOutputDims(dims);
        outputDims_[static_cast<int>(o)] = dims;
      }
      matched = true;
    }
  }
  if (!matched) OS::errorMessage("Dynamic Shape not supported!!!!!!");
}

// The header only declares these templates, so the two element types that other files can link
// against are instantiated here.
template void PramfelV2::prepData(const std::vector<ShadowTensor<unsigned char>>&);
template void PramfelV2::prepData(const std::vector<ShadowTensor<float>>&);
template void PramfelV2::updateInputDetails(const std::vector<ShadowTensor<unsigned char>>&);
template void PramfelV2::updateInputDetails(const std::vector<ShadowTensor<float>>&);
template bool PramfelV2::checkInputDetails(const std::vector<ShadowTensor<unsigned char>>&) const;
template bool PramfelV2::checkInputDetails(const std::vector<ShadowTensor<float>>&) const;
template void PramfelV2::setDynamicShape(const std::vector<ShadowTensor<unsigned char>>&);
template void PramfelV2::setDynamicShape(const std::vector<ShadowTensor<float>>&);
