#include "lib/run.hpp"

int main() {
  return kelvaro::run();
}
