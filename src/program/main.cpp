#include "program/run.hpp"

int main() {
  return kelvaro::run();
}
