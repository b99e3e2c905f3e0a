#include <malloc.h>

#include "lib/program.hpp"

int main() {
  // Large blocks (screen images, PNG encodings) go straight back to the system when freed. By
  // default glibc raises this threshold after each such free, and the next images then stay in
  // the heap for good: a program that rests in the tray all day would keep its largest capture.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return brimlow::lib::program_main();
}
