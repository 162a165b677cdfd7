// librknnrt stand-in: runs the blob format described in rknn_standin.h.
#include "rknn_standin.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace {

using rknn_standin::InputSpec;
using rknn_standin::ModelSpec;
using rknn_standin::OutputSpec;

// Cursor over the blob, with left counting the readable bytes at p. Each read ends up in u32(),
// which throws before it would pass the end, so parsing code needs no bounds checks of its own;
// rknn_init turns the exception into an error code.
struct Reader {
  const uint8_t* p;
  size_t left;
  uint32_t u32() {
    if (left < 4) throw std::runtime_error("short blob");
    // Built byte by byte, so neither host byte order nor alignment of p matters: 2C 01 00 00 gives
    // 300. The casts come before the shifts because a promoted int shifted by 24 could run into
    // the sign bit.
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    left -= 4;
    return v;
  }
  float f32() {
    uint32_t v = u32();
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }
  // Consumes 16 words whatever n is, since records store a fixed-width row, then keeps the first
  // n. With n = 4 the row 1, 320, 320, 3, 0, ... becomes [1, 320, 320, 3]. The limit on n keeps
  // later copies into 16-entry arrays in range.
  std::vector<uint32_t> dims(uint32_t n) {
    std::vector<uint32_t> d(RKNN_MAX_DIMS);
    for (auto& x : d) x = u32();
    if (n > RKNN_MAX_DIMS) throw std::runtime_error("too many dims");
    d.resize(n);
    return d;
  }
  // Bounded so a corrupt count cannot make us allocate without limit.
  uint32_t count(size_t unit) {
    uint32_t n = u32();
    // Dividing left avoids the overflow that n * unit could have. With 100 bytes left and a unit
    // of 8, up to 12 entries pass.
    if (unit != 0 && n > left / unit) throw std::runtime_error("count past end");
    return n;
  }
};

ModelSpec parseBlob(const void* data, uint32_t size) {
  // The size test must precede memcmp, which reads 8 bytes, and it also keeps the subtraction
  // below from wrapping. 60 is the length of the fixed header.
  if (data == nullptr || size < 60 || std::memcmp(data, "RKNNSTB1", 8) != 0) throw std::runtime_error("bad magic");
  Reader r{static_cast<const uint8_t*>(data) + 8, size - 8u};
  ModelSpec m;
  // 68 bytes is n_dims plus its 16 dims, a lower bound for a record of either sort. It only limits
  // the counts; a blob that is still too short fails in a later read.
  uint32_t ni = r.count(68);
  uint32_t no = r.count(68);
  m.flags = r.u32();
  r.u32();
  for (auto& f : m.faults) f = static_cast<int32_t>(r.u32());
  for (uint32_t i = 0; i < ni; ++i) {
    InputSpec in;
    uint32_t nd = r.u32();
    in.dims = r.dims(nd);
    in.type = r.u32();
    in.fmt = r.u32();
    if (m.flags & rknn_standin::kFlagQuantisedInputs) {
      in.zp = static_cast<int32_t>(r.u32());
      in.scale = r.f32();
      // Written as a negated comparison so that NaN is refused along with zero and negative
      // values. modelValues divides by this scale.
      if (!(in.scale > 0.0f) || !std::isfinite(in.scale)) throw std::runtime_error("bad input scale");
    }
    uint32_t s = r.count(64);
    // Matches the row capacity of rknn_input_range::dyn_range, which rknn_query fills from this
    // table without a further check.
    if (s > RKNN_MAX_DYN_SHAPE_NUM) throw std::runtime_error("too many shapes");
    for (uint32_t k = 0; k < s; ++k) in.shapes.push_back(r.dims(nd));
    m.inputs.push_back(std::move(in));
  }
  for (uint32_t i = 0; i < no; ++i) {
    OutputSpec o;
    uint32_t nd = r.u32();
    o.dims = r.dims(nd);
    o.shortBytes = r.u32();
    uint32_t kind = r.u32();
    if (kind == rknn_standin::kConstant) {
      o.kind = rknn_standin::kConstant;
      o.fill = r.f32();
      uint32_t n = r.count(8);
      for (uint32_t k = 0; k < n; ++k) {
        // Read into a local first because the order in which function arguments are evaluated is
        // unspecified; two reads inside the call could swap index and value.
        uint32_t idx = r.u32();
        o.sparse.emplace_back(idx, r.f32());
      }
    } else if (kind == rknn_standin::kFloatBlob) {
      o.kind = rknn_standin::kFloatBlob;
      uint32_t n = r.count(4);
      o.blob.resize(n);
      for (auto& v : o.blob) v = r.f32();
    } else if (kind == rknn_standin::kEcho) {
      o.kind = rknn_standin::kEcho;
      o.echoMode = r.u32();
    } else {
      // Payload length depends on the kind, so an unknown one cannot be skipped to reach the next
      // record.
      throw std::runtime_error("bad output kind");
    }
    uint32_t d = r.count(64);
    for (uint32_t k = 0; k < d; ++k) o.dynamicDims.push_back(r.dims(nd));
    m.outputs.push_back(std::move(o));
  }
  return m;
}

// State behind one handle, used under gMutex once registered. The input vectors are indexed by
// input number and the output vectors by output number. inputDims and outputDims start as the
// model's own dims and change in rknn_set_input_shapes.
struct Context {
  ModelSpec model;
  std::vector<std::vector<uint32_t>> inputDims;
  std::vector<std::vector<uint32_t>> outputDims;
  // Borrowed from the caller, who must keep the bytes alive until rknn_run has read them. Null
  // means that the input was never set.
  std::vector<const uint8_t*> inputBufs;
  std::vector<uint32_t> inputSizes;
  std::vector<rknn_input> inputDescs;
  std::vector<std::vector<float>> inputValues;
  std::vector<std::vector<float>> results;
  // Set once a run reaches its end. Until then results may be empty, and rknn_outputs_get would
  // index past it.
  bool ran = false;
};

// Guards gContexts, gOutstanding and gNextId. The counters are atomic, so they are updated and
// read without it. rknn_run holds it for the whole computation, so runs on different contexts take
// turns.
std::mutex gMutex;
std::map<rknn_context, std::unique_ptr<Context>> gContexts;
// Output buffers handed out and not yet released, for all contexts together. rknn_outputs_release
// frees only pointers found here.
std::set<void*> gOutstanding;
rknn_context gNextId = 1;
std::atomic<long> gRuns{0};
std::atomic<long> gCalls[rknn_standin::kCallCount];

void countCall(rknn_standin::Call call) { ++gCalls[call]; }

int fault(const Context& c, rknn_standin::Call call) { return c.model.faults[call]; }

// Call with gMutex held and keep holding it while using the result: rknn_destroy deletes the
// Context under the same lock.
Context* find(rknn_context id) {
  auto it = gContexts.find(id);
  return it == gContexts.end() ? nullptr : it->second.get();
}

// An empty shape counts as one element, like a scalar, and a zero dimension makes the result 0.
size_t elements(const std::vector<uint32_t>& d) {
  size_t n = 1;
  for (uint32_t x : d) n *= x;
  return n;
}

// Bytes per element; 0 for types the stand-in does not model (float16 and unknown codes).
size_t typeSize(uint32_t type) {
  switch (type) {
    case RKNN_TENSOR_UINT8:
    case RKNN_TENSOR_INT8: return 1;
    case RKNN_TENSOR_FLOAT32: return 4;
    default: return 0;
  }
}

bool is8Bit(uint32_t type) { return type == RKNN_TENSOR_UINT8 || type == RKNN_TENSOR_INT8; }

// Treats each type other than the two 8-bit ones as a 4-byte float, so checkInput must have ruled
// out unsupported types first. The byte 0xFF reads as 255 for uint8 and as -1 for int8.
float readElement(const uint8_t* p, uint32_t type) {
  if (type == RKNN_TENSOR_UINT8) return static_cast<float>(*p);
  if (type == RKNN_TENSOR_INT8) return static_cast<float>(static_cast<int8_t>(*p));
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

// 4-D NHWC <-> NCHW; dims are in the model's layout.
void toModelLayout(const std::vector<float>& given, uint32_t modelFmt, const std::vector<uint32_t>& dims,
                   std::vector<float>& out) {
  const bool modelNchw = modelFmt == RKNN_TENSOR_NCHW;
  const size_t N = dims[0], C = modelNchw ? dims[1] : dims[3], H = modelNchw ? dims[2] : dims[1],
               W = modelNchw ? dims[3] : dims[2];
  out.resize(given.size());
  for (size_t n = 0; n < N; ++n)
    for (size_t c = 0; c < C; ++c)
      for (size_t y = 0; y < H; ++y)
        for (size_t x = 0; x < W; ++x) {
          // Both are flat positions of the same element. For N = 1, H = 2, W = 3, C = 3 and y = 1,
          // x = 2, c = 1, nhwc is (1 * 3 + 2) * 3 + 1 = 16 and nchw is (1 * 2 + 1) * 3 + 2 = 11.
          const size_t nhwc = ((n * H + y) * W + x) * C + c, nchw = ((n * C + c) * H + y) * W + x;
          out[modelNchw ? nchw : nhwc] = given[modelNchw ? nhwc : nchw];
        }
}

bool isLayout4(uint32_t fmt) { return fmt == RKNN_TENSOR_NHWC || fmt == RKNN_TENSOR_NCHW; }

// Whether a buffer of `size` bytes described by `desc` can be converted to the model's input.
int checkInput(const InputSpec& spec, const std::vector<uint32_t>& dims, uint32_t size, const rknn_input& desc) {
  const bool raw = desc.pass_through != 0;
  const uint32_t type = raw ? spec.type : static_cast<uint32_t>(desc.type);
  const uint32_t fmt = raw ? spec.fmt : static_cast<uint32_t>(desc.fmt);
  const size_t bytes = typeSize(type);
  // The native type has to be supported too, so a float16 model input is refused even when the
  // caller offers float32.
  if (bytes == 0 || typeSize(spec.type) == 0) return RKNN_ERR_INPUT_INVALID;
  // Checking after each factor keeps need within 32 bits before the next multiplication, so the
  // 64-bit product cannot wrap. A uint8 input [1, 320, 320, 3] goes 1, 320, 102400, 307200 and
  // needs at least that last size.
  size_t need = bytes;
  for (uint32_t d : dims) {
    need *= d;
    if (need > size) return RKNN_ERR_INPUT_INVALID;
  }
  // An undefined layout on either side means the order is taken as it is. With pass_through the
  // two layouts are equal by construction, so no conversion is asked for.
  const bool convert = fmt != spec.fmt && fmt != RKNN_TENSOR_UNDEFINED && spec.fmt != RKNN_TENSOR_UNDEFINED;
  if (convert && (dims.size() != 4 || !isLayout4(fmt) || !isLayout4(spec.fmt))) return RKNN_ERR_INPUT_INVALID;
  return RKNN_SUCC;
}

// The values the model sees for one input, as the runtime converts its buffer.
int modelValues(const InputSpec& spec, const std::vector<uint32_t>& dims, const uint8_t* buf, uint32_t size,
                const rknn_input& desc, std::vector<float>& out) {
  // Repeated here although rknn_inputs_set checked already: rknn_set_input_shapes may have chosen
  // a larger shape since then, and the loop below would read past the buffer.
  if (int ret = checkInput(spec, dims, size, desc)) return ret;
  const bool raw = desc.pass_through != 0;
  const uint32_t type = raw ? spec.type : static_cast<uint32_t>(desc.type);
  const uint32_t fmt = raw ? spec.fmt : static_cast<uint32_t>(desc.fmt);
  const size_t n = elements(dims), bytes = typeSize(type);
  std::vector<float> given(n);
  for (size_t i = 0; i < n; ++i) given[i] = readElement(buf + i * bytes, type);
  if (raw) {
    if (is8Bit(type))
      for (float& v : given) v = (v - static_cast<float>(spec.zp)) * spec.scale;
    out = std::move(given);
    return RKNN_SUCC;
  }
  if (fmt != spec.fmt && fmt != RKNN_TENSOR_UNDEFINED && spec.fmt != RKNN_TENSOR_UNDEFINED) {
    toModelLayout(given, spec.fmt, dims, out);
  } else {
    out = std::move(given);
  }
  if (is8Bit(spec.type)) {
    const float lo = spec.type == RKNN_TENSOR_INT8 ? -128.0f : 0.0f, hi = lo + 255.0f;
    const float zp = static_cast<float>(spec.zp);
    // Quantises and converts straight back, so rounding and saturation show up in the values. For
    // int8 with zp = -128 and scale = 0.5, 3.3 becomes code -121 and returns as 3.5, while 200 is
    // clamped to code 127 and returns as 127.5.
    for (float& v : out) v = (std::min(hi, std::max(lo, std::nearbyint(v / spec.scale) + zp)) - zp) * spec.scale;
  }
  return RKNN_SUCC;
}

void fillAttr(rknn_tensor_attr* a, uint32_t index, const std::vector<uint32_t>& dims, const char* prefix, uint32_t type,
              uint32_t fmt) {
  // Wipes the whole record, including the index the caller put there, so callers copy that out
  // first. Input quantisation must be written after this call, because zp and scale are reset to 0
  // and 1 here.
  std::memset(a, 0, sizeof(*a));
  a->index = index;
  a->n_dims = static_cast<uint32_t>(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) a->dims[i] = dims[i];
  std::snprintf(a->name, sizeof(a->name), "%s%u", prefix, index);
  a->n_elems = static_cast<uint32_t>(elements(dims));
  // typeSize gives 0 for float16, so its two bytes are supplied here; other unknown types count as
  // one byte per element. A model with such an input can thus be queried although its data would
  // be refused.
  a->size = a->n_elems * static_cast<uint32_t>(type == RKNN_TENSOR_FLOAT16 ? 2 : std::max<size_t>(typeSize(type), 1));
  a->fmt = static_cast<rknn_tensor_format>(fmt);
  a->type = static_cast<rknn_tensor_type>(type);
  a->scale = 1.0f;
  a->size_with_stride = a->size;
}

}  // namespace

extern "C" {

int rknn_init(rknn_context* context, void* model, uint32_t size, uint32_t, rknn_init_extend*) {
  countCall(rknn_standin::kInit);
  if (context == nullptr) return RKNN_ERR_PARAM_INVALID;
  auto ctx = std::make_unique<Context>();
  try {
    // The blob is parsed into vectors owned by the context, so the caller's model memory is not
    // needed after this call. No exception may cross the C interface, hence the catch-all.
    ctx->model = parseBlob(model, size);
  } catch (...) {
    return RKNN_ERR_MODEL_INVALID;
  }
  // Tested before the context enters gContexts, so a requested failure simply drops the local
  // object.
  if (int f = fault(*ctx, rknn_standin::kInit)) return f;
  for (const auto& in : ctx->model.inputs) ctx->inputDims.push_back(in.dims);
  for (const auto& o : ctx->model.outputs) ctx->outputDims.push_back(o.dims);
  ctx->inputBufs.assign(ctx->model.inputs.size(), nullptr);
  ctx->inputSizes.assign(ctx->model.inputs.size(), 0);
  ctx->inputDescs.assign(ctx->model.inputs.size(), rknn_input{});
  // Taken only now because the work above touches nothing but a local object; parsing a large blob
  // does not hold up other threads.
  std::lock_guard<std::mutex> lock(gMutex);
  rknn_context id = gNextId++;
  gContexts[id] = std::move(ctx);
  *context = id;
  return RKNN_SUCC;
}

int rknn_destroy(rknn_context context) {
  countCall(rknn_standin::kDestroy);
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gContexts.find(context);
  if (it == gContexts.end()) return RKNN_ERR_CTX_INVALID;
  // Must be read before the erase, which destroys the model holding the code.
  int f = fault(*it->second, rknn_standin::kDestroy);
  gContexts.erase(it);
  return f;
}

int rknn_query(rknn_context context, rknn_query_cmd cmd, void* info, uint32_t size) {
  countCall(rknn_standin::kQuery);
  std::lock_guard<std::mutex> lock(gMutex);
  Context* c = find(context);
  if (c == nullptr) return RKNN_ERR_CTX_INVALID;
  if (info == nullptr) return RKNN_ERR_PARAM_INVALID;
  if (int f = fault(*c, rknn_standin::kQuery)) return f;
  const auto& m = c->model;
  switch (cmd) {
    case RKNN_QUERY_IN_OUT_NUM: {
      if (size != sizeof(rknn_input_output_num)) return RKNN_ERR_PARAM_INVALID;
      auto* n = static_cast<rknn_input_output_num*>(info);
      n->n_input = static_cast<uint32_t>(m.inputs.size());
      n->n_output = static_cast<uint32_t>(m.outputs.size());
      return RKNN_SUCC;
    }
    case RKNN_QUERY_INPUT_ATTR:
    case RKNN_QUERY_CURRENT_INPUT_ATTR: {
      if (size != sizeof(rknn_tensor_attr)) return RKNN_ERR_PARAM_INVALID;
      auto* a = static_cast<rknn_tensor_attr*>(info);
      // Saved before fillAttr clears the record it comes from.
      uint32_t i = a->index;
      if (i >= m.inputs.size()) return RKNN_ERR_PARAM_INVALID;
      const auto& dims = cmd == RKNN_QUERY_INPUT_ATTR ? m.inputs[i].dims : c->inputDims[i];
      fillAttr(a, i, dims, "input", m.inputs[i].type, m.inputs[i].fmt);
      a->zp = m.inputs[i].zp;
      a->scale = m.inputs[i].scale;
      return RKNN_SUCC;
    }
    case RKNN_QUERY_OUTPUT_ATTR:
    case RKNN_QUERY_CURRENT_OUTPUT_ATTR: {
      if (size != sizeof(rknn_tensor_attr)) return RKNN_ERR_PARAM_INVALID;
      auto* a = static_cast<rknn_tensor_attr*>(info);
      uint32_t i = a->index;
      if (i >= m.outputs.size()) return RKNN_ERR_PARAM_INVALID;
      const auto& dims = cmd == RKNN_QUERY_OUTPUT_ATTR ? m.outputs[i].dims : c->outputDims[i];
      fillAttr(a, i, dims, "output", RKNN_TENSOR_FLOAT32, RKNN_TENSOR_UNDEFINED);
      return RKNN_SUCC;
    }
    case RKNN_QUERY_INPUT_DYNAMIC_RANGE: {
      if (size != sizeof(rknn_input_range)) return RKNN_ERR_PARAM_INVALID;
      auto* r = static_cast<rknn_input_range*>(info);
      uint32_t i = r->index;
      if (i >= m.inputs.size()) return RKNN_ERR_PARAM_INVALID;
      std::memset(r, 0, sizeof(*r));
      r->index = i;
      r->shape_number = static_cast<uint32_t>(m.inputs[i].shapes.size());
      r->fmt = static_cast<rknn_tensor_format>(m.inputs[i].fmt);
      std::snprintf(r->name, sizeof(r->name), "input%u", i);
      r->n_dims = static_cast<uint32_t>(m.inputs[i].dims.size());
      for (size_t k = 0; k < m.inputs[i].shapes.size(); ++k)
        for (size_t j = 0; j < m.inputs[i].shapes[k].size(); ++j) r->dyn_range[k][j] = m.inputs[i].shapes[k][j];
      return RKNN_SUCC;
    }
  }
  return RKNN_ERR_PARAM_INVALID;
}

int rknn_set_core_mask(rknn_context context, rknn_core_mask mask) {
  countCall(rknn_standin::kSetCoreMask);
  std::lock_guard<std::mutex> lock(gMutex);
  Context* c = find(context);
  if (c == nullptr) return RKNN_ERR_CTX_INVALID;
  if (int f = fault(*c, rknn_standin::kSetCoreMask)) return f;
  if (mask == RKNN_NPU_CORE_ALL && (c->model.flags & rknn_standin::kFlagRefuseAllCores)) return RKNN_ERR_PARAM_INVALID;
  return RKNN_SUCC;
}

int rknn_set_input_shapes(rknn_context context, uint32_t n_inputs, rknn_tensor_attr attr[]) {
  countCall(rknn_standin::kSetInputShapes);
  std::lock_guard<std::mutex> lock(gMutex);
  Context* c = find(context);
  if (c == nullptr) return RKNN_ERR_CTX_INVALID;
  if (int f = fault(*c, rknn_standin::kSetInputShapes)) return f;
  const auto& m = c->model;
  // The test for an empty model protects the access to inputs[0] below.
  if (attr == nullptr || n_inputs != m.inputs.size() || m.inputs.empty()) return RKNN_ERR_PARAM_INVALID;
  // The shapes must form one row of the tables, the same row for every input.
  const auto& table = m.inputs[0].shapes;
  // The first row that fits wins. If the rows are [1, 320, 320, 3] and [1, 384, 640, 3], asking
  // for the second gives k = 1, which then also selects row 1 of each output's dynamicDims. A
  // model with fixed shapes has no rows and ends in RKNN_ERR_INPUT_INVALID.
  for (size_t k = 0; k < table.size(); ++k) {
    bool match = true;
    for (uint32_t i = 0; i < n_inputs && match; ++i) {
      const auto& row = m.inputs[i].shapes;
      if (k >= row.size() || attr[i].n_dims != row[k].size()) match = false;
      // match is tested first, so row[k] is not touched when this input's table has no row k.
      for (size_t j = 0; match && j < row[k].size(); ++j) match = attr[i].dims[j] == row[k][j];
    }
    if (!match) continue;
    // Dims change only after all inputs have matched, so a refused request leaves the current
    // shapes as they were.
    for (uint32_t i = 0; i < n_inputs; ++i) c->inputDims[i] = m.inputs[i].shapes[k];
    for (size_t o = 0; o < m.outputs.size(); ++o)
      if (k < m.outputs[o].dynamicDims.size()) c->outputDims[o] = m.outputs[o].dynamicDims[k];
    return RKNN_SUCC;
  }
  return RKNN_ERR_INPUT_INVALID;
}

int rknn_inputs_set(rknn_context context, uint32_t n_inputs, rknn_input inputs[]) {
  countCall(rknn_standin::kInputsSet);
  std::lock_guard<std::mutex> lock(gMutex);
  Context* c = find(context);
  if (c == nullptr) return RKNN_ERR_CTX_INVALID;
  if (int f = fault(*c, rknn_standin::kInputsSet)) return f;
  if (inputs == nullptr || n_inputs != c->model.inputs.size()) return RKNN_ERR_PARAM_INVALID;
  for (uint32_t i = 0; i < n_inputs; ++i) {
    // The entry's own index selects the slot, so the array may list the inputs in a different
    // order from the model.
    uint32_t idx = inputs[i].index;
    if (idx >= n_inputs || inputs[i].buf == nullptr) return RKNN_ERR_INPUT_INVALID;
    // Measured against the current shape, so rknn_set_input_shapes belongs before this call when
    // the new shape needs a different buffer size.
    if (int ret = checkInput(c->model.inputs[idx], c->inputDims[idx], inputs[i].size, inputs[i])) return ret;
    c->inputBufs[idx] = static_cast<const uint8_t*>(inputs[i].buf);
    c->inputSizes[idx] = inputs[i].size;
    c->inputDescs[idx] = inputs[i];
  }
  return RKNN_SUCC;
}

int rknn_run(rknn_context context, rknn_run_extend*) {
  countCall(rknn_standin::kRun);
  std::lock_guard<std::mutex> lock(gMutex);
  Context* c = find(context);
  if (c == nullptr) return RKNN_ERR_CTX_INVALID;
  // Counts runs on a valid handle, including those that then fail; the per-call counter above also
  // includes calls with an unknown handle.
  ++gRuns;
  if (int f = fault(*c, rknn_standin::kRun)) return f;
  const auto& m = c->model;
  c->inputValues.assign(m.inputs.size(), {});
  for (size_t i = 0; i < m.inputs.size(); ++i) {
    if (c->inputBufs[i] == nullptr) return RKNN_ERR_INPUT_INVALID;
    int ret = modelValues(m.inputs[i], c->inputDims[i], c->inputBufs[i], c->inputSizes[i], c->inputDescs[i],
                          c->inputValues[i]);
    if (ret != RKNN_SUCC) return ret;
  }
  c->results.assign(m.outputs.size(), {});
  for (size_t o = 0; o < m.outputs.size(); ++o) {
    const OutputSpec& spec = m.outputs[o];
    const auto& dims = c->outputDims[o];
    std::vector<float>& out = c->results[o];
    out.assign(elements(dims), 0.0f);
    if (spec.kind == rknn_standin::kConstant) {
      std::fill(out.begin(), out.end(), spec.fill);
      // Applied in blob order over the fill, so the last value wins for a repeated index. Indices
      // past the current shape are ignored, which lets one list serve output shapes of different
      // sizes.
      for (const auto& [idx, v] : spec.sparse)
        if (idx < out.size()) out[idx] = v;
    } else if (spec.kind == rknn_standin::kFloatBlob) {
      // Copies no more than both sides hold: surplus values are dropped and missing ones stay 0
      // from the assign above.
      std::copy_n(spec.blob.begin(), std::min(spec.blob.size(), out.size()), out.begin());
    } else {
      if (m.inputs.empty()) return RKNN_ERR_INPUT_INVALID;
      const std::vector<float>& in = c->inputValues[0];
      const size_t inCount = in.size();
      if (spec.echoMode == 1) {
        const auto& id = c->inputDims[0];
        // The loops below take their limits from the input but write into out, so the output must
        // be the same shape rearranged: input [1, 320, 320, 3] requires output [1, 3, 320, 320].
        if (id.size() != 4 || dims.size() != 4 || dims[1] != id[3] || dims[2] != id[1] || dims[3] != id[2])
          return RKNN_ERR_OUTPUT_INVALID;
        size_t H = id[1], W = id[2], C = id[3];
        for (size_t ch = 0; ch < C; ++ch)
          for (size_t y = 0; y < H; ++y)
            for (size_t x = 0; x < W; ++x) out[(ch * H + y) * W + x] = in[(y * W + x) * C + ch];
      } else {
        for (size_t i = 0; i < out.size() && i < inCount; ++i) out[i] = in[i];
      }
    }
  }
  c->ran = true;
  return RKNN_SUCC;
}

int rknn_outputs_get(rknn_context context, uint32_t n_outputs, rknn_output outputs[], rknn_output_extend*) {
  countCall(rknn_standin::kOutputsGet);
  std::lock_guard<std::mutex> lock(gMutex);
  Context* c = find(context);
  if (c == nullptr) return RKNN_ERR_CTX_INVALID;
  if (int f = fault(*c, rknn_standin::kOutputsGet)) return f;
  if (!c->ran) return RKNN_ERR_FAIL;
  if (outputs == nullptr || n_outputs != c->model.outputs.size()) return RKNN_ERR_PARAM_INVALID;
  // All requests are checked before the first allocation, so a refused call hands out no buffers.
  for (uint32_t i = 0; i < n_outputs; ++i)
    if (!outputs[i].want_float || outputs[i].is_prealloc || outputs[i].index >= n_outputs)
      return RKNN_ERR_PARAM_INVALID;
  for (uint32_t i = 0; i < n_outputs; ++i) {
    const auto& res = c->results[outputs[i].index];
    uint32_t shortBytes = c->model.outputs[outputs[i].index].shortBytes;
    if (shortBytes == rknn_standin::kNullBuffer) {
      outputs[i].buf = nullptr;
      outputs[i].size = 0;
      continue;
    }
    size_t bytes = res.size() * sizeof(float);
    // Clamped at zero because the subtraction is unsigned. Four floats are 16 bytes: cutting 6
    // leaves 10, which ends inside a float, and cutting 20 leaves 0.
    bytes = shortBytes >= bytes ? 0 : bytes - shortBytes;
    // malloc(0) may return null, which would look like a failed allocation. One byte gives an
    // empty output a real pointer that can be released.
    void* buf = std::malloc(bytes == 0 ? 1 : bytes);
    if (buf == nullptr) return RKNN_ERR_MALLOC_FAIL;
    std::memcpy(buf, res.data(), bytes);
    outputs[i].buf = buf;
    outputs[i].size = static_cast<uint32_t>(bytes);
    gOutstanding.insert(buf);
  }
  return RKNN_SUCC;
}

int rknn_outputs_release(rknn_context context, uint32_t n_outputs, rknn_output outputs[]) {
  countCall(rknn_standin::kOutputsRelease);
  std::lock_guard<std::mutex> lock(gMutex);
  Context* c = find(context);
  if (c == nullptr) return RKNN_ERR_CTX_INVALID;
  if (outputs == nullptr) return RKNN_ERR_PARAM_INVALID;
  for (uint32_t i = 0; i < n_outputs; ++i) {
    // Null or unknown pointers are skipped, and a pointer listed twice is freed once because the
    // first hit removes it from the set.
    auto it = gOutstanding.find(outputs[i].buf);
    if (it != gOutstanding.end()) {
      std::free(*it);
      gOutstanding.erase(it);
    }
    outputs[i].buf = nullptr;
  }
  // Reported only after the buffers are freed, so a requested failure does not leave them counted
  // as unreleased.
  return fault(*c, rknn_standin::kOutputsRelease);
}

int rknn_standin_live_contexts(void) {
  std::lock_guard<std::mutex> lock(gMutex);
  return static_cast<int>(gContexts.size());
}

int rknn_standin_unreleased_outputs(void) {
  std::lock_guard<std::mutex> lock(gMutex);
  return static_cast<int>(gOutstanding.size());
}

long rknn_standin_run_count(void) { return gRuns.load(); }

long rknn_standin_call_count(int call) {
  // Keeps the index inside gCalls; -1 cannot be mistaken for a count.
  if (call < 0 || call >= rknn_standin::kCallCount) return -1;
  return gCalls[call].load();
}

}  // extern "C"
