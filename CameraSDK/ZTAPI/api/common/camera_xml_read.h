// Small readers of camera.xml and calibration elements shared by the Pav
// and Nok loaders.
#pragma once
#include <Eigen/Core>
#include <cstdint>
#include <string>

namespace pugi {
class xml_node;
}

namespace ZTAPI {
namespace camxml {

// Value of a hexadecimal digit; any other character counts 0.
int hexDigit(char ch);
// True when the first n characters are hexadecimal digits.
bool isHexDigits(const std::string& text, size_t n);
// Text of the first child element of that name; empty when there is none.
std::string text(const pugi::xml_node& e, const char* name);
// Leading decimal integer of a text (0 when none), held inside int32.
int32_t decimal(const std::string& s);
bool hasRoom(const Eigen::MatrixXd& m, Eigen::Index rows, Eigen::Index cols);

}  // namespace camxml
}  // namespace ZTAPI
