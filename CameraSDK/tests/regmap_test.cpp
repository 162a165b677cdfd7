// Register log names and the feature-register table.
#include "cam_test_util.h"
#include "device_component.h"

TEST(RegisterMap, LogNames) {
  struct Case {
    uint32_t address;
    const char* name;
  };
  for (Case c : {Case{0x0A00, " CTRL_REG_ADDR(0X00000A00) "}, Case{0x10000088, "OV_INT_CALCULATE_UP(0x10000088)"},
                 Case{0x1007C000, "OV_STRING_CUSTOM_ID(0x1007C000)"}, Case{0x1005C000, " USER_DATA_ADDR(0X1000C000) "},
                 Case{0x0000, " STOP_STREAM_VALUE(0X00000000) "}, Case{0x40002608, "OV_INT_FPGA_REG(0x40002608)"},
                 Case{0x1000200C, " OV_INT_RAW_WIDTH(0x1000200c) "}, Case{0x10007048, "privilege_reg(0x10007048) "}}) {
    EXPECT_STREQ(c.name, ZTAPI::get_regname(c.address)) << std::hex << c.address;
  }
  camtest::LogCapture cap;
  EXPECT_STREQ("unknow address", ZTAPI::get_regname(0x1000C004));
  EXPECT_STREQ("unknow address", ZTAPI::get_regname(0x40002600));
  ASSERT_EQ(2u, cap.Lines().size());
  EXPECT_EQ("warning| not found this regaddr, maybe is user custom addr, regaddr:1000c004", cap.Lines()[0]);
}

TEST(RegisterMap, FeatureRegisters) {
  struct Case {
    int id;
    uint32_t reg;
  };
  for (Case c : {Case{1512, 0x1000200C}, Case{4003, 0x1000000C}, Case{5003, 0x10000008}, Case{2103, 0x10007030},
                 Case{1019, 0x0670}, Case{3106, 0x10002094}, Case{1737, 0x10002094}, Case{1082, 0x10000124},
                 Case{100, 0x1000201C}, Case{2009, 0x10001038}}) {
    auto it = ZTAPI::CUS_REG.find(c.id);
    ASSERT_NE(ZTAPI::CUS_REG.end(), it) << c.id;
    EXPECT_EQ(c.reg, it->second) << c.id;
  }
  EXPECT_EQ(0u, ZTAPI::CUS_REG.count(109));
  EXPECT_EQ(0u, ZTAPI::CUS_REG.count(110));
  // Registers without a log name in the table.
  camtest::LogCapture cap;
  EXPECT_STREQ("unknow address", ZTAPI::get_regname(ZTAPI::CUS_REG.at(1738)));
}
