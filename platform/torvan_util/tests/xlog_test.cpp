/*
 * Checks sink capture, level filtering, the standard-error format and the containment of sink
 * exceptions. Sink and level are process-wide, so tests that change them put the defaults back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "torvan_util/xlog.h"

TEST(Xlog, CaptureSinkReceivesEveryLineAndLevelFilterDrops) {
  std::vector<std::string> lines;
  torvan_util::SetLogSink([&](int m, int l, const std::string& t) {
    lines.push_back(std::to_string(m) + ":" + std::to_string(l) + ":" + t);
  });
  XLOG_INIT_Log(1, 0, "debug");
  XLOG_INIT_Log(1, 4, "箱体 summary");
  torvan_util::SetLogLevel(2);
  XLOG_INIT_Log(1, 1, "dropped");
  XLOG_INIT_Log(1, 3, "kept");
  torvan_util::SetLogLevel(0);
  // The sink refers to the local lines vector, so it must be removed before the test ends.
  torvan_util::SetLogSink(nullptr);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("1:0:debug", lines[0]);
  EXPECT_EQ("1:4:箱体 summary", lines[1]);
  EXPECT_EQ("1:3:kept", lines[2]);
}

TEST(Xlog, DefaultWritesOneLineToStandardError) {
  std::fflush(stderr);
  // Keeps the real standard error so that descriptor 2 can be pointed at the file and restored
  // afterwards.
  int saved = dup(2);
  FILE* f = std::fopen("err.txt", "w");
  ASSERT_NE(nullptr, f);
  dup2(fileno(f), 2);
  XLOG_INIT_Log(1, 3, "Parse updatePara Error!");
  // Flushed before descriptor 2 is switched back, so buffered text lands in the file.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(f);
  std::ifstream in("err.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ("[XLOG m1 L3] Parse updatePara Error!\n", ss.str());
}

TEST(Xlog, ThrowingSinkNeverReachesTheCaller) {
  torvan_util::SetLogSink([](int, int, const std::string&) { throw std::runtime_error("x"); });
  EXPECT_NO_THROW(XLOG_INIT_Log(1, 1, "line"));
  torvan_util::SetLogSink(nullptr);
}
