// One compiled NPU model and its forward pass on lists of tensors.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rknn_api.h"
#include "zorvu_lite/ShadowTensor.h"

// Buffer of one output kept from the previous pass; it is reused only once
// every tensor handed out with it is gone.
struct OutputSlot {
  std::shared_ptr<float[]> data;
  int64_t count = 0;
};

class PramfelV2 {
 public:
  using Outputs = std::shared_ptr<std::vector<ShadowTensor<float>>>;

  PramfelV2(const std::string& weight, bool debug);
  ~PramfelV2();
  PramfelV2(const PramfelV2&) = delete;
  PramfelV2& operator=(const PramfelV2&) = delete;

  Outputs forward(const std::vector<ShadowTensor<unsigned char>>& inputs);
  Outputs forward(const std::vector<ShadowTensor<float>>& inputs);
  void doInference() const;
  Outputs getResult();

  template <typename T>
  void prepData(const std::vector<ShadowTensor<T>>& inputs);
  template <typename T>
  void updateInputDetails(const std::vector<ShadowTensor<T>>& inputs);
  // True when the shapes equal the recorded ones; records nothing.
  template <typename T>
  bool checkInputDetails(const std::vector<ShadowTensor<T>>& inputs) const;
  template <typename T>
  void setDynamicShape(const std::vector<ShadowTensor<T>>& inputs);

  bool skip() const { return skip_; }
  void setDebug(bool flag) { debug_ = flag; }
  ShadowDtype dtype() const { return dtype_; }
  bool dynamicInput() const { return dynamicInput_; }
  const std::map<int, std::vector<int>>& outputDims() const { return outputDims_; }
  const std::map<int, std::vector<int>>& inputDetails() const { return inputDetails_; }
  const std::vector<std::string>& outputNames() const { return outputNames_; }
  const rknn_input& inputDescriptor(int i) const { return inputs_[i]; }
  int inputCount() const { return nInput_; }
  int outputCount() const { return nOutput_; }

 private:
  template <typename T>
  Outputs forwardAny(const std::vector<ShadowTensor<T>>& inputs);
  void lap(const char* label, std::chrono::steady_clock::time_point& start) const;

  rknn_context ctx_ = 0;
  rknn_input_output_num ioNum_{};
  std::unique_ptr<rknn_input[]> inputs_;
  int32_t nInput_ = 0;
  int32_t nOutput_ = 0;
  bool dynamicInput_ = false;
  std::map<int, std::vector<int>> outputDims_;
  std::map<int, std::vector<int>> inputDetails_;
  std::vector<std::string> outputNames_;
  bool singleModel_ = false;
  bool debug_ = false;
  bool skip_ = false;
  ShadowDtype dtype_ = ShadowUint8;
  std::vector<OutputSlot> outputSlots_;
};

// Stored form of declared dimensions: padded to four with 1s, then the
// second entry moved to the fourth place.
std::vector<int> storedOutputDims(std::vector<int> dims);

// One runtime output (float32, bytes long) as a tensor of the stored
// dimensions; elements the runtime did not deliver are zero.
// With a slot, a buffer of the previous pass that nobody holds any more is
// filled again instead of allocating a new one.
ShadowTensor<float> outputTensor(std::vector<int> stored, const void* buf, size_t bytes, bool singleModel,
                                 OutputSlot* slot = nullptr);
