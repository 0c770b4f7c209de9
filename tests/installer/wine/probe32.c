/* Runs only where the kernel and wine can run 32-bit code; the wine tests choose the 32-bit
   plug-in when it prints its line, the x86-64 build of the same sources otherwise. */
#include <stdio.h>

int main(void) {
  puts("probe32 ok");
  return 0;
}
