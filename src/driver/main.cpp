// main.cpp - entry point of kasslint.

#include "driver/driver.h"

int main(int argc, char** argv) {
  return static_cast<int>(kasslint::runKasslint(argc, argv));
}
