// OpenCL runtime pieces that need no device: cache names, the line-break
// pass, the run-time loader, and everything with the GPU path off.
#include <gtest/gtest.h>

#include <bits/functional_hash.h>

#include <cstring>
#include <string>

#include "ov_common_inside.h"

TEST(ProgramCacheName, MurmurHash64AMatchesLibstdcxxStringHash) {
  // libstdc++'s std::hash<std::string> is MurmurHash64A with seed 0xc70f6907
  // on 64-bit targets: an independent implementation of the same hash.
  static_assert(sizeof(size_t) == 8, "64-bit target");
  std::string text;
  for (int len = 0; len <= 40; ++len) {
    EXPECT_EQ(MurmurHash64A(text.data(), text.size(), 0xc70f6907ULL), std::hash<std::string>{}(text)) << len;
    text.push_back(static_cast<char>(0x21 + (len * 37) % 200));
  }
  const std::string samples[] = {"", "a", "abcdefgh", "abcdefghi", "__kernel void k(){}", std::string(1000, 'x')};
  for (const auto& s : samples) {
    for (uint64_t seed : {0ULL, 1ULL, 0xc70f6907ULL, 0xdeadbeefcafeULL})
      EXPECT_EQ(MurmurHash64A(s.data(), s.size(), seed), std::_Hash_bytes(s.data(), s.size(), seed));
  }
  const std::string src = "__kernel void f(__global T* p){}";
  const std::string opt = " -D T=float";
  EXPECT_EQ(ProgramCacheName(src, opt), std::to_string(std::hash<std::string>{}(src + opt)));
  EXPECT_NE(ProgramCacheName(src, opt), ProgramCacheName(src, " -D T=uchar"));
}

TEST(ProgramCacheName, MurmurHash64AMatchesSmhasherVerificationValue) {
  // SMHasher's published check: hash keys 0..255 bytes long (key[i] = i,
  // seed 256 - length), then hash the concatenated results with seed 0.
  uint8_t key[256];
  uint8_t hashes[256 * 8];
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    const uint64_t h = MurmurHash64A(key, static_cast<size_t>(i), static_cast<uint64_t>(256 - i));
    std::memcpy(&hashes[i * 8], &h, 8);
  }
  const uint64_t final_hash = MurmurHash64A(hashes, sizeof(hashes), 0);
  EXPECT_EQ(static_cast<uint32_t>(final_hash), 0x1F0D3804u);
}

TEST(ProgramText, LineBreakPassTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"#define A 1 #define B(x) x##x __kernel void f(){} __kernel void g(){}",
       "#define A 1 \n#define B(x) x##x \n__kernel void f(){}\n \n__kernel void g(){}\n"},
      {"__kernel void k(){}", "__kernel void k(){}\n"},  // position 0 is never looked at
      {"x#", "x\n#"},
      {"a ## b", "a ## b"},
      {"", ""},
      {"}", "}"},
      {" }}", " }\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcessLineBreaks(c.first), c.second) << c.first;
}

TEST(ClLoader, FindsSystemRuntimeAndResolvesByName) {
  EXPECT_EQ(initOpenCLAndLoad(nullptr), nullptr);
  EXPECT_NE(initOpenCLAndLoad("clGetPlatformIDs"), nullptr);
  EXPECT_EQ(initOpenCLAndLoad("clNoSuchEntryPoint"), nullptr);
  EXPECT_EQ(initOpenCLAndLoad(nullptr), nullptr);
}

TEST(GpuOff, EverythingStaysOnTheCpu) {
  EXPECT_FALSE(GetGpuEnable());
  EXPECT_EQ(IsGpuEnable(), 0);
  Kernel_Param k;
  EXPECT_FALSE(k.usable);
  EXPECT_EQ(k.impl, nullptr);
  std::string src = "__kernel void f(){}";
  EXPECT_EQ(k.Init(src, "f", "", ""), -1);
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  EXPECT_FALSE(ctx->init_tried);
  EXPECT_EQ(ctx->context(), nullptr);
  EXPECT_EQ(ctx->addNewKernel("f", "", src, ""), -1);
  std::string empty;
  EXPECT_EQ(ctx->addNewKernel("f", "", empty, ""), -1);  // the switch is tested first
  EXPECT_EQ(ctx->getKernel("f", "", ""), nullptr);
  cl_program p = reinterpret_cast<cl_program>(0x10);
  CreateProgram(src, p, "");
  EXPECT_EQ(p, reinterpret_cast<cl_program>(0x10));
  EXPECT_FALSE(CreateProgramFromCache("x", p, ""));
  cv::Mat m(4, 4, CV_8UC1);
  EXPECT_EQ(GetSVMBlock(m), nullptr);
  EXPECT_EQ(ctx->MapToCPUMem(m), 0);
  EXPECT_EQ(ctx->MapToGPUMem(m), -1);
}
