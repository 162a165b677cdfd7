// Symbol visibility of the point-cloud geometry library.
#pragma once
#define SELVATRIX_API __attribute__((visibility("default")))
